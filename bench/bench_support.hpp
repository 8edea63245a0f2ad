// Measuring helpers shared by the throughput benchmarks: CPU time of this process or of its
// children, the "cpu_s_per_GiB" counter, the curl tool as the reference client, sparse upload files.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

namespace qoz::bench {

inline constexpr std::uint64_t kGiB = 1ull << 30;

// User + system seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Bytes per iteration and "cpu_s_per_GiB": CPU seconds per GiB moved over all iterations.
inline void report_per_gib(benchmark::State& state, std::uint64_t bytes, double cpu) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["cpu_s_per_GiB"] =
      cpu / (static_cast<double>(bytes) * static_cast<double>(state.iterations()) / kGiB);
}

// Runs "curl -s -f<args>" once per iteration; answers the CPU seconds curl spent over all of them.
inline double run_curl_tool(benchmark::State& state, const std::string& args) {
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    const int rc = std::system(("curl -s -f" + args).c_str());
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
    if (rc != 0) state.SkipWithError("curl failed");
  }
  return cpu;
}

// Runs "curl -s -f -o /dev/null <args>" once per iteration and reports it like our own client.
inline void run_curl_per_gib(benchmark::State& state, const std::string& args, std::uint64_t bytes) {
  report_per_gib(state, bytes, run_curl_tool(state, " -o /dev/null " + args));
}

// A sparse file of `size` bytes: the page cache serves its zeros without touching the disk.
inline bool create_sparse_file(const char* path, std::uint64_t size) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  const bool sized = ftruncate(fileno(f), static_cast<off_t>(size)) == 0;
  std::fclose(f);
  return sized;
}

}  // namespace qoz::bench
