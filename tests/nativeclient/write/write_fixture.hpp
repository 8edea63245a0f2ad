// A write stream against qoz-emulator over real HTTP: the object back end, a ClientCore, a buffer
// pool and a staging folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "emulator/emulator.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/quota_limiter.hpp"
#include "nativeclient/write/write_stream.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"
#include "tests/support/qoz_emulator_backend.hpp"
#include "tests/support/qoz_emulator_client.hpp"

namespace qoz::nc::write::testing {

namespace fs = std::filesystem;

// The part size of most cases: small enough that a few hundred KiB make several parts.
inline constexpr std::int64_t kPartSize = 64 * 1024;

// Bytes that differ from part to part, so that a misplaced part shows.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

inline std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class WriteStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emu = test_support::start_qoz_emulator({"bkt"}, {"tree"});
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    backend_ = make_backend(0);
    temp_ = fs::temp_directory_path() / fmt::format("nc-write-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(temp_);
    fs::create_directories(temp_);
    pool_ = BufferPool::create(16 * 1024, 1 << 20, QuotaLimiter::create(16 << 20)).value();
  }
  void TearDown() override {
    if (backend_) (void)runtime_.block_on(backend_->close());
    fs::remove_all(temp_);
  }

  std::shared_ptr<QozUniClient> make_backend(int retries) {
    auto client = test_support::new_qoz_emulator_backend(*emu_, runtime_.executor(), retries);
    EXPECT_TRUE(client) << client.error().to_string();
    return *client;
  }

  ClientCoreRef core() {
    auto c = std::make_shared<ClientCore>();
    c->backend = backend_;
    c->metrics = metrics_;
    c->executor = runtime_.executor();
    c->blocking = runtime_.blocking_executor();
    return c;
  }

  WriteStreamParams params(std::string key, std::int64_t part_size, bool disk = false, std::int64_t concurrency = 3,
                           std::string bucket = "bkt") {
    WriteStreamParams p;
    p.bucket = std::move(bucket);
    p.key = std::move(key);
    p.part_size = part_size;
    if (disk) p.staging_folder = temp_.string();
    p.upload_concurrency = concurrency;
    p.crc64_enabled = true;
    p.retry_limit = 2;
    p.write_quota = QuotaLimiter::create(0);
    p.buffer_pool = pool_;
    p.client = core();
    return p;
  }

  UniResult<WriteStreamRef> try_open(WriteStreamParams p) { return runtime_.block_on(new_write_stream(std::move(p))).value(); }
  WriteStreamRef open(WriteStreamParams p) {
    auto opened = try_open(std::move(p));
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? *opened : nullptr;
  }

  // Writes `data` in pieces of `piece` bytes; the first error.
  UniResult<void> write(const WriteStreamRef& s, std::string_view data, std::size_t piece = 7001) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const auto part = data.substr(at, piece);
      auto done = runtime_.block_on(s->async_write(bytes_of(part), s->current_size())).value();
      if (!done) return std::unexpected(done.error());
      EXPECT_EQ(*done, part.size());
    }
    return {};
  }
  UniResult<void> flush(const WriteStreamRef& s) { return runtime_.block_on(s->async_flush()).value(); }
  UniResult<void> close(const WriteStreamRef& s) { return runtime_.block_on(s->async_close()).value(); }

  std::optional<std::string> stored(const std::string& key, const std::string& bucket = "bkt") {
    return emu_->object_data(bucket, key);
  }
  std::size_t count(std::string_view operation) const {
    std::size_t n = 0;
    for (const auto& r : emu_->requests()) n += r.operation == operation && r.status / 100 == 2;
    return n;
  }
  std::size_t open_uploads(const std::string& bucket = "bkt") {
    auto listed = runtime_.block_on(backend_->list_multipart_uploads(bucket, "", "", "", 1000)).value();
    EXPECT_TRUE(listed) << listed.error().to_string();
    return listed ? listed->uploads.size() : 0;
  }
  std::size_t staged_files() const {
    std::size_t n = 0;
    if (!fs::exists(temp_)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(temp_)) n += entry.is_regular_file();
    return n;
  }
  static emulator::FaultRule fault(std::string operation) {
    emulator::FaultRule r;
    r.operation = std::move(operation);
    return r;
  }

  // A fresh loop that the test runs itself, one handler at a time. It lives until the runtime's
  // threads are joined: a request that ends on one of them hands its answer to the loop and may
  // still be waking the loop, or dropping its copy of the loop's strand, when the test has already
  // run that answer and moved on.
  boost::asio::io_context& new_loop() { return loops_.emplace_back(); }

  std::deque<boost::asio::io_context> loops_;  // before the runtime: destroyed after it
  base::Runtime runtime_{{.worker_threads = 3, .name = "nc-write"}};
  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<QozUniClient> backend_;
  std::shared_ptr<nc::testing::RecordingMetrics> metrics_ = std::make_shared<nc::testing::RecordingMetrics>();
  std::shared_ptr<BufferPool> pool_;
  fs::path temp_;
};

}  // namespace qoz::nc::write::testing
