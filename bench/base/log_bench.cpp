// Cost of the logging facade: the filter check that guards every event (it must stay a few
// nanoseconds, filtered-out events cost nothing else), and a full event with fields and a span
// written to a file through the program's log writer (the SDK's per-target files and their
// background threads, as a mount sets them up).
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "base/log_filter.hpp"
#include "base/log_sink.hpp"
#include "base/log_span.hpp"
#include "base/uuid.hpp"
#include "sdk/qoz/logging.hpp"

namespace {

namespace qlog = qoz::base::log;

// Voluntary and forced context switches of the whole process so far (the writer thread's
// wake-ups show up here; the benchmark thread itself never sleeps).
double context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_nvcsw + usage.ru_nivcsw);
}

// CPU time of every thread of the process so far, in nanoseconds.
double process_cpu_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& t) { return double(t.tv_sec) * 1e9 + double(t.tv_usec) * 1e3; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Keeps the calling thread busy for about `gap` without sleeping: lines that come this far apart
// let the writer thread go idle between them, as in a mount logging one line per request.
void busy_for(std::chrono::microseconds gap) {
  const auto until = std::chrono::steady_clock::now() + gap;
  while (std::chrono::steady_clock::now() < until) {
  }
}

void BM_FilteredOutEvent(benchmark::State& state) {
  const auto filter = qlog::LevelFilter::parse(
      state.range(0) == 0 ? "info" : "info,qoz_sdk=debug,audit=warn,qoz_fuse_lite::core=trace");
  if (!filter) {
    state.SkipWithError(filter.error().c_str());
    return;
  }
  qlog::set_filter(*filter);
  int value = 0;
  for (auto _ : state) {
    QLOG(debug, "qoz_fuse_lite::fuse_dispatcher::core_sync", "not written", qlog::kv("v", ++value));
    benchmark::ClobberMemory();
  }
  state.SetLabel(state.range(0) == 0 ? "level only" : "with target directives");
}

void BM_EventToFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("qoz-log-bench-" + qoz::base::uuid_v4());
  {
    // A full queue drops lines rather than wait: this measures the caller's side, not the disk.
    auto guards = qoz::sdk::init_sdk_logging({"common", "info"}, {}, dir, 256ULL << 20, true, 2);
    if (!guards) {
      state.SkipWithError(guards.error().c_str());
      return;
    }
    const qlog::Span span(qlog::Level::info, "common", "winfsp_request", {qlog::kv("req_id", 42), qlog::kv("callback", "Read")});
    std::int64_t offset = 0;
    const std::chrono::microseconds gap(state.range(0));
    const double switches_before = context_switches();
    const double cpu_before = process_cpu_ns();
    for (auto _ : state) {
      if (gap.count() > 0) {
        state.PauseTiming();
        busy_for(gap);
        state.ResumeTiming();
      }
      QLOG_IN(span, info, "common", "[read_stream] chunk delivered",
              qlog::kv("offset", offset), qlog::kv("len", 1 << 20));
      offset += 1 << 20;
    }
    // Everything the process spent apart from the caller's busy gaps: caller and writer together.
    state.counters["cpu_ns_per_line"] =
        (process_cpu_ns() - cpu_before) / double(std::max<std::int64_t>(state.iterations(), 1)) -
        double(gap.count()) * 1e3;
    state.counters["ctx_switches_per_line"] =
        (context_switches() - switches_before) / double(std::max<std::int64_t>(state.iterations(), 1));
  }
  qlog::replace_sinks({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_FilteredOutEvent)->Arg(0)->Arg(1);
// Arg: microseconds between lines (0: back to back).
BENCHMARK(BM_EventToFile)->Arg(0)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
