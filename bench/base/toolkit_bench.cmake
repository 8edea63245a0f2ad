qoz_bench(qoz_bench_toolkit SOURCES toolkit_bench.cpp DEPS qoz_base)
