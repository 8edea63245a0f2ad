// Cost of the logging facade: the filter check that guards every event (it must stay a few
// nanoseconds, filtered-out events cost nothing else), and a full event with fields and a span
// written to a file through the background writer.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "base/log_setup.hpp"
#include "base/log_span.hpp"
#include "base/uuid.hpp"

namespace {

namespace qlog = qoz::base::log;

void BM_FilteredOutEvent(benchmark::State& state) {
  const auto set = qlog::set_directives(
      state.range(0) == 0 ? "info" : "info,qoz_sdk=debug,audit=warn,qoz_fuse_lite::core=trace");
  if (!set) state.SkipWithError(set.error().c_str());
  int value = 0;
  for (auto _ : state) {
    QLOG(debug, "qoz_fuse_lite::fuse_dispatcher::core_sync", "not written", qlog::kv("v", ++value));
    benchmark::ClobberMemory();
  }
  state.SetLabel(state.range(0) == 0 ? "level only" : "with target directives");
}

void BM_EventToFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("qoz-log-bench-" + qoz::base::uuid_v4());
  qlog::LogOptions options;
  options.directives = "info";
  options.to_stderr = false;
  options.files.emplace_back();
  options.files.back().path = dir / "bench.log";
  options.files.back().max_bytes = 256ULL << 20;
  options.files.back().max_files = 2;
  options.queue_capacity = 1 << 16;
  options.drop_when_full = true;  // measures the caller's side, not the disk
  {
    auto guard = qlog::init_logging(options);
    if (!guard) {
      state.SkipWithError(guard.error().c_str());
      return;
    }
    const qlog::Span span("winfsp_request", {qlog::kv("req_id", 42), qlog::kv("callback", "Read")});
    std::int64_t offset = 0;
    for (auto _ : state) {
      QLOG_IN(span, info, "qoz_nc::read_stream", "[read_stream] chunk delivered",
              qlog::kv("offset", offset), qlog::kv("len", 1 << 20));
      offset += 1 << 20;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_FilteredOutEvent)->Arg(0)->Arg(1);
BENCHMARK(BM_EventToFile);

}  // namespace

BENCHMARK_MAIN();
