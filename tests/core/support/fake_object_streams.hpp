// Stream openers over the bridge fake's object store, for the data operations' tests: a read
// stream is bound to the object version it was opened on (a replaced object answers 412, a
// deleted one 404), a sequential write stream commits its bytes as the object at close, a random
// read-write stream starts from the object's content and commits at flush and close. Every opened
// stream is kept so that tests can look at it or script its failures.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/notify.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "tests/core/support/fake_bridge.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs::testing {

inline bridge::StreamError server_error(std::int64_t status) {
  bridge::StreamError e;
  e.kind = bridge::StreamError::Kind::server;
  e.status_code = status;
  e.message = "status " + std::to_string(status);
  e.error = FsError::errno_value(status == 404 ? err::enoent : status == 412 ? err::estale : err::eio);
  return e;
}

// Stores `bytes` as the object at `key`; the new etag.
inline std::string commit_object(FakeBridge& bridge, const std::string& key, std::string bytes,
                                 const std::map<std::string, std::string>& meta) {
  std::lock_guard lock(bridge.mutex);
  auto& stored = bridge.objects[key];
  stored = FakeBridge::StoredObject{std::move(bytes), "etag-" + std::to_string(bridge.next_etag++), meta};
  return stored.etag;
}

struct VersionedReadStream : bridge::ReadStream {
  ~VersionedReadStream() override;  // defined in fakes.cpp: its vtable and overrides compile once
  FakeBridge& store;
  std::string key;
  std::optional<std::string> etag;
  ScriptedOp close;
  std::atomic<int> reads{0};
  std::size_t overreport = 0;  // answers this many bytes more than it copied (a faulty stream)
  std::optional<bridge::StreamError> fail_next;
  // The size the stream was opened with, when it answers the end from it without asking (as a
  // stream of an object known to be empty does).
  std::optional<std::uint64_t> known_size;

  // When set, the next read tells `parked` and waits here until the test wakes it (set before the
  // read starts; reads running at once take it under `park_mutex`).
  std::shared_ptr<base::Notify> park, parked;
  std::mutex park_mutex;
  std::atomic<bool> closed{false};

  VersionedReadStream(FakeBridge& b, std::string k, std::optional<std::string> e)
      : store(b), key(std::move(k)), etag(std::move(e)) {}

  // As the native client's stream, a closed stream reads nothing more.
  boost::asio::awaitable<bridge::StreamValue<std::size_t>> async_read_into(std::uint64_t offset,
                                                                           std::span<std::byte> dest) override {
    ++reads;
    if (auto gate = [&] {
          std::lock_guard lock(park_mutex);
          return std::exchange(park, nullptr);
        }()) {
      auto woken = gate->notified();
      parked->notify_one();
      co_await std::move(woken);
    }
    if (closed.load()) co_return std::unexpected(bridge::StreamError::client("read on closed object fetcher"));
    std::lock_guard lock(store.mutex);
    if (auto failure = std::exchange(fail_next, std::nullopt)) co_return std::unexpected(*failure);
    if (known_size && offset >= *known_size) co_return std::size_t{0};
    auto it = store.objects.find(key);
    if (it == store.objects.end()) co_return std::unexpected(server_error(404));
    if (etag && it->second.etag != *etag) co_return std::unexpected(server_error(412));
    const std::string& bytes = it->second.content;
    if (offset >= bytes.size()) co_return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(dest.size(), bytes.size() - offset);
    if (n != 0) std::memcpy(dest.data(), bytes.data() + offset, n);
    co_return n + overreport;
  }
  boost::asio::awaitable<bridge::StreamResult> async_close() override {
    closed.store(true);
    return close.run();
  }
};

struct ObjectWriteStream : FakeWriteStream {
  ~ObjectWriteStream() override;  // defined in fakes.cpp: its vtable and overrides compile once
  FakeBridge& store;
  std::string key;
  std::map<std::string, std::string> meta;
  ObjectWriteStream(FakeBridge& b, std::string k, std::map<std::string, std::string> m, std::string initial)
      : store(b), key(std::move(k)), meta(std::move(m)) {
    content.bytes = std::move(initial);
  }
  boost::asio::awaitable<bridge::FlushResult> async_flush() override {
    auto result = co_await flush.op.run();
    if (!result) co_return std::unexpected(flush.failure(result.error()));
    const std::string etag = commit_object(store, key, content.bytes, meta);
    co_return bridge::FlushedObject{etag, content.size()};
  }
  boost::asio::awaitable<bridge::StreamResult> async_close() override {
    auto result = co_await close.run();
    if (result) commit_object(store, key, content.bytes, meta);
    co_return result;
  }
};

struct ObjectRwStream : FakeRwStream {
  ~ObjectRwStream() override;  // defined in fakes.cpp: its vtable and overrides compile once
  FakeBridge& store;
  std::string key;
  ObjectRwStream(FakeBridge& b, std::string k, std::map<std::string, std::string> m, std::string initial)
      : store(b), key(std::move(k)) {
    content.bytes = std::move(initial);
    meta = std::move(m);
  }
  boost::asio::awaitable<bridge::FlushResult> async_flush() override {
    auto result = co_await flush.op.run();
    if (!result) co_return std::unexpected(flush.failure(result.error()));
    const std::string etag = commit();
    co_return bridge::FlushedObject{etag, content.size()};
  }
  // A close commits what the last commit did not store; a stream with nothing new since its last
  // flush uploads nothing (as the native client's stream does).
  boost::asio::awaitable<bridge::StreamValue<void>> async_close() override {
    auto result = co_await close.run();
    if (result && !unchanged_since_commit()) commit();
    co_return result;
  }

 private:
  std::optional<std::pair<std::string, bridge::UserMeta>> last_commit;
  std::pair<std::string, bridge::UserMeta> current() const {
    std::lock_guard lock(content.mutex);
    return {content.bytes, meta.value_or(bridge::UserMeta{})};
  }
  bool unchanged_since_commit() const { return last_commit && *last_commit == current(); }
  // Stores the object and, as the native client's stream does, reports it as the object the
  // stream materialized.
  std::string commit() {
    auto now = current();
    const auto size = static_cast<std::int64_t>(now.first.size());
    const std::string etag = commit_object(store, key, now.first, now.second);
    last_commit = std::move(now);
    written = bridge::MaterializedObject{key, etag, size, std::nullopt};
    return etag;
  }
};

struct FakeObjectStreams {
  explicit FakeObjectStreams(std::shared_ptr<FakeBridge> b) : store(std::move(b)) {}

  std::shared_ptr<FakeBridge> store;
  std::mutex mutex;
  std::vector<std::shared_ptr<VersionedReadStream>> readers;
  std::vector<std::shared_ptr<ObjectWriteStream>> writers;
  std::vector<std::shared_ptr<ObjectRwStream>> randoms;
  std::vector<WriteStreamOpen> write_opens;
  std::optional<FsError> fail_next_open;
  std::function<void()> on_open;  // runs inside each open (to make a concurrent change land)
  bool readers_know_size = false;  // read streams answer the end from their opening size
  // When set, the next read open tells `open_parked` and waits here until the test wakes it (set
  // before the open starts; opens running at once take it under `mutex`).
  std::shared_ptr<base::Notify> open_gate, open_parked;
  std::shared_ptr<base::Notify> take_open_gate() {
    std::lock_guard lock(mutex);
    return std::exchange(open_gate, nullptr);
  }

  std::optional<FsError> take_failure() {
    std::lock_guard lock(mutex);
    return std::exchange(fail_next_open, std::nullopt);
  }
  std::string content_of(const std::string& key) {
    std::lock_guard lock(store->mutex);
    auto it = store->objects.find(key);
    return it == store->objects.end() ? std::string{} : it->second.content;
  }

  std::shared_ptr<const StreamOpeners> openers() {
    auto out = std::make_shared<StreamOpeners>();
    out->read = [this](ReadStreamOpen r) -> StreamOpening<bridge::ReadStream> {
      if (on_open) on_open();
      if (auto gate = take_open_gate()) {
        auto woken = gate->notified();
        open_parked->notify_one();
        co_await std::move(woken);
      }
      if (auto f = take_failure()) co_return std::unexpected(*f);
      auto s = std::make_shared<VersionedReadStream>(*store, r.key, r.etag);
      if (readers_know_size) s->known_size = r.size;
      std::lock_guard lock(mutex);
      readers.push_back(s);
      co_return s;
    };
    out->write = [this](WriteStreamOpen w) -> StreamOpening<bridge::WriteStream> {
      if (on_open) on_open();
      if (auto f = take_failure()) co_return std::unexpected(*f);
      std::string initial = w.continue_from ? content_of(w.key) : std::string{};
      auto s = std::make_shared<ObjectWriteStream>(*store, w.key, w.metadata, std::move(initial));
      std::lock_guard lock(mutex);
      write_opens.push_back(w);
      writers.push_back(s);
      co_return s;
    };
    out->random = [this](RandomStreamOpen r) -> StreamOpening<bridge::RandomReadWriteStream> {
      if (on_open) on_open();
      if (auto f = take_failure()) co_return std::unexpected(*f);
      auto s = std::make_shared<ObjectRwStream>(*store, r.key, r.metadata, r.fresh ? std::string{} : content_of(r.key));
      std::lock_guard lock(mutex);
      randoms.push_back(s);
      co_return s;
    };
    return out;
  }
};

}  // namespace qoz::fs::testing
