// CRC-64 throughput of ours (ISA-L) against liblzma's lzma_crc64 on the same data in the same
// run, CRC-32 for reference, the cost of crc64_combine across part lengths, and of one HMAC-SHA256. After the table
// the program prints the CRC-64 speed-up over liblzma (goal: at least 2.5x).
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lzma.h>

#include "base/crc.hpp"
#include "base/digest.hpp"

namespace {

constexpr std::size_t kLarge = 256ULL << 20;

const std::vector<std::byte>& data() {
  static const std::vector<std::byte> bytes = [] {
    std::vector<std::byte> out(kLarge);
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return bytes;
}

std::span<const std::byte> slice(std::int64_t size) {
  return std::span(data()).first(static_cast<std::size_t>(size));
}

void BM_Crc64(benchmark::State& state) {
  const auto buf = slice(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(qoz::base::crc64(buf));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_LzmaCrc64(benchmark::State& state) {
  const auto buf = slice(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        lzma_crc64(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size(), 0));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Crc32(benchmark::State& state) {
  const auto buf = slice(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(qoz::base::crc32(buf));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Filling part buffers: 1 MiB writes from a source larger than the caches into an 8 MiB part,
// checksummed and copied in two passes, or in one (crc64_copy).
template <bool kFused>
void crc64_and_copy(benchmark::State& state) {
  constexpr std::size_t kWrite = 1 << 20;
  constexpr std::size_t kPart = 8 << 20;
  std::vector<std::byte> part(kPart);
  std::size_t at = 0;
  std::uint64_t crc = 0;
  for (auto _ : state) {
    const auto src = std::span(data()).subspan(at % kLarge, kWrite);
    std::byte* dst = part.data() + at % kPart;
    if constexpr (kFused) {
      crc = qoz::base::crc64_copy(crc, dst, src);
    } else {
      crc = qoz::base::crc64_update(crc, src);
      std::memcpy(dst, src.data(), src.size());
    }
    benchmark::DoNotOptimize(crc);
    at += kWrite;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
}
void BM_Crc64ThenCopy(benchmark::State& state) { crc64_and_copy<false>(state); }
void BM_Crc64Copy(benchmark::State& state) { crc64_and_copy<true>(state); }

void BM_Crc64Combine(benchmark::State& state) {
  const auto len_b = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t crc_a = 0x0123456789ABCDEFULL;
  const std::uint64_t crc_b = 0xFEDCBA9876543210ULL;
  qoz::base::crc64_combine(crc_a, crc_b, len_b);  // builds the shared operator table
  for (auto _ : state) {
    crc_a = qoz::base::crc64_combine(crc_a, crc_b, len_b);
    benchmark::DoNotOptimize(crc_a);
  }
}

// One HMAC-SHA256 of a request-sized text under a short key: five of them sign each request.
void BM_HmacSha256(benchmark::State& state) {
  const std::string key(40, 'k');
  const std::string text(200, 't');
  for (auto _ : state) benchmark::DoNotOptimize(qoz::base::hmac_sha256(key, text));
}

// SHA-256 of a canonical request, once per signed request.
void BM_Sha256Small(benchmark::State& state) {
  const std::string text(300, 'c');
  for (auto _ : state) benchmark::DoNotOptimize(qoz::base::sha256(text));
}

BENCHMARK(BM_HmacSha256);
BENCHMARK(BM_Sha256Small);
BENCHMARK(BM_Sha256Small)->Threads(8)->UseRealTime();
BENCHMARK(BM_HmacSha256)->Threads(8)->UseRealTime();
BENCHMARK(BM_Crc64)->Arg(4 << 10)->Arg(1 << 20)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaCrc64)->Arg(4 << 10)->Arg(1 << 20)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32)->Arg(4 << 10)->Arg(1 << 20)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc64ThenCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Crc64Copy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Crc64Combine)
    ->Arg(1LL << 10)
    ->Arg(64LL << 10)
    ->Arg(1LL << 20)
    ->Arg(8LL << 20)
    ->Arg(64LL << 20)
    ->Arg(1LL << 30)
    ->Arg((5LL << 30) - 1)  // many set bits: the most matrix products below 5 GiB
    ->Arg(5LL << 30)
    ->Unit(benchmark::kNanosecond);

// Keeps the throughput of the 256 MiB runs to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }

  void PrintSummary() const {
    const std::string size = "/" + std::to_string(kLarge);
    const auto ours = rates_.find("BM_Crc64" + size);
    const auto lzma = rates_.find("BM_LzmaCrc64" + size);
    if (ours == rates_.end() || lzma == rates_.end() || lzma->second <= 0) return;
    const double ratio = ours->second / lzma->second;
    std::printf(
        "\nCRC-64 over 256 MiB: ours %.2f GiB/s, lzma_crc64 %.2f GiB/s, speed-up %.2fx "
        "(goal >= 2.5x: %s)\n",
        ours->second / double(1 << 30), lzma->second / double(1 << 30), ratio,
        ratio >= 2.5 ? "met" : "NOT met");
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
