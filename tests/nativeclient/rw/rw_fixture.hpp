// Random read-write streams against qoz-emulator over real HTTP: the object back end (with the
// SDK's own retries, so that injected one-off faults are absorbed the way they are in use), a
// ClientCore and a staging folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "base/notify.hpp"
#include "base/runtime.hpp"
#include "emulator/emulator.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/rw/random_write_stream_context.hpp"
#include "nativeclient/services/staging.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "tests/support/qoz_emulator_backend.hpp"
#include "tests/support/qoz_emulator_client.hpp"

namespace qoz::nc::rw::testing {

namespace fs = std::filesystem;

// The part size of the cases that write a few small parts.
inline constexpr std::int64_t kSmallPart = 64;

// n letters a..z over and over, from `first` on: a read shows where its bytes came from.
inline std::string letters(std::size_t n, char first = 'a') {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first + i % 26);
  return out;
}

inline std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Keeps a temp-file quota full for the operations that give way: hold() takes all the room left,
// and the back-off's sleep (installed by install()) records each pause asked for and gives the
// room back in pause number `free_at` (0: never).
struct HeldRoom {
  std::size_t free_at = 0;
  std::vector<int> pauses;
  std::shared_ptr<QuotaLimiter> quota;
  std::uint64_t held = 0;

  void install(ContextSettings& settings) {
    settings.backoff_sleep = [this](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
      pauses.push_back(static_cast<int>(pause.count()));
      if (pauses.size() == free_at) give_back();
      co_return;
    };
  }
  bool hold(std::shared_ptr<QuotaLimiter> limiter) {
    quota = std::move(limiter);
    held = quota->limit() - quota->used();
    return quota->try_acquire(held);
  }
  void give_back() { quota->release(std::exchange(held, 0)); }
};

class RwStreamTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto emu = test_support::start_qoz_emulator({"bkt"});
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    auto client = test_support::new_qoz_emulator_backend(*emu_, runtime_.executor(), 3);
    ASSERT_TRUE(client) << client.error().to_string();
    backend_ = *client;
    temp_ = fs::temp_directory_path() /
            fmt::format("nc-rw-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(temp_);
    fs::create_directories(temp_);
  }
  void TearDown() override {
    if (backend_) (void)runtime_.block_on(backend_->close());
    fs::remove_all(temp_);
  }

  ClientCoreRef core() {
    auto c = std::make_shared<ClientCore>();
    c->backend = backend_;
    c->metrics = std::make_shared<NoopMetrics>();
    c->executor = runtime_.executor();
    c->blocking = runtime_.blocking_executor();
    return c;
  }

  ContextSettings context_settings(std::int64_t part_size, std::uint64_t quota = 0) {
    ContextSettings s;
    s.client = core();
    s.staging_root = (temp_ / "read_write_stream").string();
    s.part_size = part_size;
    s.temp_file_quota = quota;
    s.request_concurrency = 4;
    s.flush_interval = std::chrono::milliseconds(0);
    s.recycle_interval = std::chrono::milliseconds(0);
    // Conditional uploads: a change of the object behind the stream's back is refused.
    s.remote_write_policy = true;
    return s;
  }

  // Settings of kSmallPart parts whose client reports its metrics to `sink` (a gate that holds
  // requests there, or a recorder of failure counters).
  ContextSettings settings_reporting_to(std::shared_ptr<MetricsSink> sink) {
    auto settings = context_settings(kSmallPart);
    auto client = std::make_shared<ClientCore>(*settings.client);
    client->metrics = std::move(sink);
    settings.client = client;
    return settings;
  }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    auto done = runtime_.block_on(std::move(body));
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }

  // The open the file system makes of a file it has looked up: on the version the service stores
  // now, or for a new object when there is none.
  OpenMode on_stored(const std::string& key) {
    OpenMode mode;
    if (auto found = run(timed::head_object(core(), "bkt", key, std::nullopt, std::nullopt))) {
      mode.base = ObjectBase{key, found->object.etag, found->object.content_length, found->object.hash_crc64ecma};
    }
    return mode;
  }
  RandomReadWriteStreamRef open(RandomWriteStreamContext& ctx, const std::string& key) {
    auto opened = run(ctx.open_stream_with("bkt", key, 0, on_stored(key)));
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? opened->stream : nullptr;
  }
  UniResult<void> write(const RandomReadWriteStreamRef& s, std::int64_t at, std::string_view data) {
    return run(s->async_write(at, bytes_of(data)));
  }
  std::string read(const RandomReadWriteStreamRef& s, std::int64_t at, std::int64_t n) {
    auto got = run(s->async_read(at, n));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : std::string();
  }
  std::optional<std::string> stored(const std::string& key) const { return emu_->object_data("bkt", key); }
  // Every later request of `operation` is answered with `status` (until the faults are cleared).
  void refuse_all(const char* operation, int status) {
    emulator::FaultRule r;
    r.operation = operation;
    r.status = status;
    r.count = -1;
    emu_->faults().add(r);
  }
  // Opens a multipart upload for the stream, as a flush pass or a forced part upload leaves one.
  void open_upload(const RandomReadWriteStreamRef& s) {
    auto created = run(timed::create_multipart_upload(core(), "bkt", s->write_context()->key(), UniWriteOptions{},
                                                      std::nullopt));
    ASSERT_TRUE(created) << created.error().to_string();
    s->write_context()->set_upload_id(created->upload_id);
  }
  std::size_t count(std::string_view operation) const {
    std::size_t n = 0;
    for (const auto& r : emu_->requests()) n += r.operation == operation && r.status / 100 == 2;
    return n;
  }
  std::size_t open_uploads() {
    auto listed = runtime_.block_on(backend_->list_multipart_uploads("bkt", "", "", "", 1000)).value();
    EXPECT_TRUE(listed) << listed.error().to_string();
    return listed ? listed->uploads.size() : 0;
  }
  std::size_t staged_files() const {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(temp_)) n += entry.is_regular_file();
    return n;
  }

  base::Runtime runtime_{{.worker_threads = 3, .name = "nc-rw"}};
  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<QozUniClient> backend_;
  fs::path temp_;
};

// A metrics sink that parks the first `most` tasks reporting a successful request of one action
// until the test lets them go (later ones pass): the parked tasks are that action's requests in
// flight at once.
class ParkedRequests final : public MetricsSink {
 public:
  explicit ParkedRequests(std::string action, std::size_t most = SIZE_MAX) : action_(std::move(action)), most_(most) {}
  boost::asio::awaitable<void> counter(std::string_view name, std::uint64_t, MetricLabels labels) override {
    const bool parks = name == "uniclient.req.succeed" && std::ranges::any_of(labels, [&](const MetricLabel& l) {
                         return l.first == "action" && l.second == action_;
                       });
    if (!parks) co_return;
    auto released = release_.notified();
    {
      std::lock_guard lock(mutex_);
      if (released_ || parked_ == most_) co_return;
      ++parked_;
      ++waiting_;
    }
    changed_.notify_all();
    // Counted out however the wait ends: released, or its task cancelled.
    struct Leave {
      ParkedRequests& gate;
      ~Leave() {
        std::lock_guard lock(gate.mutex_);
        --gate.waiting_;
      }
    } leave{*this};
    co_await std::move(released);
  }
  boost::asio::awaitable<void> histogram(std::string_view, std::int64_t, MetricLabels) override { co_return; }
  boost::asio::awaitable<void> gauge(std::string_view, std::string_view, MetricLabels) override { co_return; }

  // Parks the test until `n` requests were parked (false after a minute).
  bool wait_parked(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return parked_ >= n; });
  }
  std::size_t parked() {
    std::lock_guard lock(mutex_);
    return parked_;
  }
  // Parked and not gone on yet.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Lets the parked requests go on; later ones are not parked.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
  }

 private:
  const std::string action_;
  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t parked_ = 0;
  std::size_t waiting_ = 0;
  bool released_ = false;
  base::Notify release_;
};

// Requests of the operations that change an object, sent for `key`.
inline std::size_t object_changes_sent(const emulator::Emulator& emu, std::string_view key) {
  std::size_t n = 0;
  for (const auto& r : emu.requests()) {
    for (const char* op : {"PutObject", "CopyObject", "SetObjectMeta", "CreateMultipartUpload", "UploadPart",
                           "UploadPartCopy", "CompleteMultipartUpload"}) {
      n += r.operation == op && r.key == key;
    }
  }
  return n;
}

}  // namespace qoz::nc::rw::testing
