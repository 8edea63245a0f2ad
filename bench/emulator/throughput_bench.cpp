// PUT and GET of one large object against an in-process qoz-emulator over loopback HTTP, with
// libcurl given its largest upload buffer (the curl tool's 64 KiB buffer caps its own uploads
// below what the server takes). Reports bytes per second.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "emulator/emulator.hpp"

namespace {

struct Source {
  const std::string* data;
  std::size_t pos = 0;
};

std::size_t read_body(char* out, std::size_t size, std::size_t n, void* user) {
  auto* src = static_cast<Source*>(user);
  const auto count = std::min(size * n, src->data->size() - src->pos);
  std::memcpy(out, src->data->data() + src->pos, count);
  src->pos += count;
  return count;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

long transfer(CURL* curl, const std::string& url, const std::string* upload) {
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  Source src{upload};
  if (upload) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(curl, CURLOPT_READDATA, &src);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload->size()));
  }
  curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return status;
}

void run(benchmark::State& state, bool on_disk, bool upload) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  qoz::emulator::EmulatorOptions options;
  options.buckets = {"bench"};
  options.record_requests = false;
  const auto dir = std::filesystem::temp_directory_path() / ("qoz-emulator-bench-" + std::to_string(::getpid()));
  if (on_disk) options.data_dir = dir;
  auto emu = qoz::emulator::Emulator::start(options);
  if (!emu) {
    state.SkipWithError(emu.error().c_str());
    return;
  }
  const std::string data(size, 'b');
  CURL* curl = curl_easy_init();
  const auto url = (*emu)->url() + "/bench/object";
  // Warm-up: the first uploads pay for memory the machine has never handed out; once an object
  // has been replaced, each upload reuses the memory (or page cache) of the one it replaces.
  transfer(curl, url, &data);
  transfer(curl, url, &data);
  for (auto _ : state) {
    if (transfer(curl, url, upload ? &data : nullptr) != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  curl_easy_cleanup(curl);
  emu->reset();
  std::filesystem::remove_all(dir);
}

void BM_PutMemory(benchmark::State& s) { run(s, false, true); }
void BM_GetMemory(benchmark::State& s) { run(s, false, false); }
void BM_PutDataFolder(benchmark::State& s) { run(s, true, true); }
void BM_GetDataFolder(benchmark::State& s) { run(s, true, false); }

BENCHMARK(BM_PutMemory)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetMemory)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutDataFolder)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetDataFolder)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
