// The reference a write through the mount is measured against: the object SDK's multipart upload
// of the same bytes to the same emulator, in parts of the mount's part size with a given number of
// parts in flight. The file is read into memory first (not timed), so the figure is the upload
// alone: create, every part, and the completion.
//
//   qoz_mount_multipart_reference --port P --bucket B --key K --file F [--region R]
//                                 [--part-mib 8] [--in-flight 4] [--workers 4]
//
// The keys come from QOZ_BENCH_ACCESS_KEY and QOZ_BENCH_SECRET_KEY (never from the command line,
// where any user of the machine could read them). Prints one line:
//   multipart <bytes> bytes <parts> parts <in_flight> in flight: <seconds> s (parts <s> s, complete <s> s)
// and exits non-zero on any failure.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "sdk/qoz/asynchronous/operations.hpp"
#include "sdk/qoz/client.hpp"
#include "tests/support/loopback.hpp"

namespace {

namespace asio = boost::asio;
using namespace qoz;
using namespace qoz::sdk;

struct Args {
  std::uint16_t port = 0;
  std::string region = "r1";
  std::string bucket;
  std::string key;
  std::string file;
  std::uint64_t part_bytes = 8ull << 20;
  std::size_t in_flight = 4;
  std::size_t workers = 4;
};

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr,
               "%.*s\nusage: qoz_mount_multipart_reference --port P --bucket B --key K --file F [--region R] "
               "[--part-mib N] [--in-flight N] [--workers N]\n",
               static_cast<int>(why.size()), why.data());
  std::exit(2);
}

std::uint64_t number(const char* text, std::string_view name) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v == 0) usage(fmt::format("{} wants a positive number", name));
  return v;
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage(fmt::format("{} wants a value", flag));
    const char* value = argv[++i];
    if (flag == "--port") a.port = static_cast<std::uint16_t>(number(value, flag));
    else if (flag == "--region") a.region = value;
    else if (flag == "--bucket") a.bucket = value;
    else if (flag == "--key") a.key = value;
    else if (flag == "--file") a.file = value;
    else if (flag == "--part-mib") a.part_bytes = number(value, flag) << 20;
    else if (flag == "--in-flight") a.in_flight = number(value, flag);
    else if (flag == "--workers") a.workers = number(value, flag);
    else usage(fmt::format("unknown flag {}", flag));
  }
  if (a.port == 0 || a.bucket.empty() || a.key.empty() || a.file.empty()) usage("missing a required flag");
  return a;
}

// The file cut into parts, each in a buffer of its own.
std::vector<ContentBuffer> read_parts(const std::string& path, std::uint64_t part_bytes, std::uint64_t& total) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) usage(fmt::format("cannot open {}", path));
  std::vector<ContentBuffer> parts;
  total = 0;
  for (;;) {
    std::vector<std::byte> bytes(part_bytes);
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) usage(fmt::format("cannot read {}", path));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) break;
    bytes.resize(got);
    total += got;
    ContentBuffer buffer;
    buffer.append(http::Chunk::from_vector(std::move(bytes)));
    parts.push_back(std::move(buffer));
    if (got < part_bytes) break;
  }
  ::close(fd);
  if (parts.empty()) usage(fmt::format("{} is empty", path));
  return parts;
}

asio::awaitable<QozResult<bool>> part_worker(QozSdkClient& client, const Args& args, std::string upload_id,
                                            const std::vector<ContentBuffer>& parts,
                                            std::shared_ptr<std::atomic<std::size_t>> next,
                                            std::shared_ptr<std::vector<CompletePart>> done) {
  for (std::size_t i = next->fetch_add(1); i < parts.size(); i = next->fetch_add(1)) {
    UploadPartFromBufferInput in;
    in.bucket = args.bucket;
    in.key = args.key;
    in.upload_id = upload_id;
    in.part_number = static_cast<std::int64_t>(i + 1);
    in.content = parts[i];
    auto r = co_await upload_part_from_buffer(client, in);
    if (!r) co_return std::unexpected(std::move(r.error()));
    (*done)[i] = CompletePart{static_cast<std::int64_t>(i + 1), r->etag};
  }
  co_return true;
}

struct Timing {
  double parts_s = 0;
  double complete_s = 0;
};

asio::awaitable<QozResult<Timing>> upload(QozSdkClient& client, const Args& args,
                                          const std::vector<ContentBuffer>& parts) {
  const auto start = std::chrono::steady_clock::now();
  CreateMultipartUploadInput create;
  create.bucket = args.bucket;
  create.key = args.key;
  auto created = co_await create_multipart_upload(client, create);
  if (!created) co_return std::unexpected(std::move(created.error()));

  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto done = std::make_shared<std::vector<CompletePart>>(parts.size());
  auto executor = co_await asio::this_coro::executor;
  std::vector<base::JoinHandle<QozResult<bool>>> workers;
  for (std::size_t i = 0; i < args.in_flight; ++i) {
    workers.push_back(base::spawn(executor, part_worker(client, args, created->upload_id, parts, next, done)));
  }
  std::optional<QozError> failure;
  for (auto& w : workers) {
    auto r = co_await w.join();
    if (!r) failure = client_error("part task failed");
    else if (!*r && !failure) failure = std::move(r->error());
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  const auto parts_end = std::chrono::steady_clock::now();

  CompleteMultipartUploadInput complete;
  complete.bucket = args.bucket;
  complete.key = args.key;
  complete.upload_id = created->upload_id;
  complete.parts = std::move(*done);
  auto completed = co_await complete_multipart_upload(client, complete);
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  const auto end = std::chrono::steady_clock::now();
  co_return Timing{std::chrono::duration<double>(parts_end - start).count(),
                   std::chrono::duration<double>(end - parts_end).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  const char* ak = std::getenv("QOZ_BENCH_ACCESS_KEY");
  const char* sk = std::getenv("QOZ_BENCH_SECRET_KEY");
  if (ak == nullptr || sk == nullptr) usage("set QOZ_BENCH_ACCESS_KEY and QOZ_BENCH_SECRET_KEY");

  std::uint64_t total = 0;
  const std::vector<ContentBuffer> parts = read_parts(args.file, args.part_bytes, total);

  base::Runtime runtime({.worker_threads = args.workers, .blocking_threads = 1, .name = "reference"});
  QozClientOptions o;
  o.access_key_id = ak;
  o.secret_access_key = sk;
  o.region = args.region;
  o.endpoint = fmt::format("http://localhost:{}", args.port);
  o.control_endpoint = o.endpoint;
  o.runtime = runtime.executor();
  o.config.request_timeout_ms = 0;
  o.config.dns_cache_async_refresh = false;
  auto client = build_qoz_sdk_client_with(std::move(o), std::make_shared<test_support::LoopbackResolver>());
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().to_string().c_str());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  auto timing = base::block_on(runtime.executor(), upload(**client, args, parts));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)base::block_on(runtime.executor(), (*client)->close());
  if (!timing || !*timing) {
    std::fprintf(stderr, "upload failed: %s\n",
                 timing ? (*timing).error().to_string().c_str() : "the upload task was dropped");
    return 1;
  }
  std::printf("multipart %llu bytes %zu parts %zu in flight: %.3f s (parts %.3f s, complete %.3f s)\n",
              static_cast<unsigned long long>(total), parts.size(), args.in_flight, seconds, (*timing)->parts_s,
              (*timing)->complete_s);
  return 0;
}
