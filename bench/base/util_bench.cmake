qoz_bench(qoz_bench_checksum SOURCES checksum_bench.cpp DEPS qoz_base LibLZMA::LibLZMA)
qoz_bench(qoz_bench_log SOURCES log_bench.cpp DEPS qoz_base)
