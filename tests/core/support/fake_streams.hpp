// Fakes of the bridge's stream interfaces: count calls, answer with scripted results, and can hang
// until the caller gives up.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "core/bridge/streams.hpp"

namespace qoz::fs::testing {

struct ScriptedOp {
  std::atomic<int> calls{0};
  bridge::StreamResult result{};
  bool hang = false;  // sleeps for an hour (virtual time) before answering

  boost::asio::awaitable<bridge::StreamResult> run() {
    ++calls;
    if (hang) co_await base::sleep_for(std::chrono::hours(1));
    co_return result;
  }
};

// A flush answers `flushed` unless its scripted result is an error: `error` when set, else a
// client error with the scripted text, numbered EIO.
struct ScriptedFlush {
  ScriptedOp op;
  bridge::FlushedObject flushed{std::string("etag-flushed"), 0};
  std::optional<bridge::StreamError> error;
  bridge::StreamError failure(std::string message) const {
    if (error) return *error;
    bridge::StreamError out;
    out.message = std::move(message);
    return out;
  }
  boost::asio::awaitable<bridge::FlushResult> run() {
    auto result = co_await op.run();
    if (!result) co_return std::unexpected(failure(result.error()));
    co_return flushed;
  }
};

// The close or abort of a random read-write stream: a scripted failure answers `error` when set,
// else a client error with the scripted text, numbered EIO.
struct ScriptedEnd : ScriptedOp {
  std::optional<bridge::StreamError> error;
  boost::asio::awaitable<bridge::StreamValue<void>> run() {
    auto result = co_await ScriptedOp::run();
    if (result) co_return bridge::StreamValue<void>{};
    if (error) co_return std::unexpected(*error);
    bridge::StreamError out;
    out.message = std::move(result.error());
    co_return std::unexpected(std::move(out));
  }
};

// The content of a fake stream: reads copy from it, writes change it; `fail_next` fails the next
// read, write or truncate (once) with its error.
struct FakeContent {
  mutable std::mutex mutex;
  std::string bytes;
  std::optional<bridge::StreamError> fail_next;
  std::atomic<int> reads{0}, writes{0}, truncates{0};

  std::optional<bridge::StreamError> take_failure() {
    std::lock_guard lock(mutex);
    auto failure = std::move(fail_next);
    fail_next.reset();
    return failure;
  }
  bridge::StreamValue<std::size_t> read_into(std::uint64_t offset, std::span<std::byte> dest) {
    ++reads;
    if (auto failure = take_failure()) return std::unexpected(std::move(*failure));
    std::lock_guard lock(mutex);
    if (offset >= bytes.size()) return std::size_t{0};
    const auto n = std::min<std::size_t>(dest.size(), bytes.size() - offset);
    if (n != 0) std::memcpy(dest.data(), bytes.data() + offset, n);
    return n;
  }
  bridge::StreamValue<std::uint64_t> write(std::uint64_t offset, std::span<const std::byte> data) {
    ++writes;
    if (auto failure = take_failure()) return std::unexpected(std::move(*failure));
    std::lock_guard lock(mutex);
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
    if (!data.empty()) std::memcpy(bytes.data() + offset, data.data(), data.size());
    return data.size();
  }
  bridge::StreamValue<void> truncate(std::uint64_t size) {
    ++truncates;
    if (auto failure = take_failure()) return std::unexpected(std::move(*failure));
    std::lock_guard lock(mutex);
    bytes.resize(size, '\0');
    return {};
  }
  std::uint64_t size() const {
    std::lock_guard lock(mutex);
    return bytes.size();
  }
};

struct FakeRwStream : bridge::RandomReadWriteStream {
  ~FakeRwStream() override;  // defined in fakes.cpp: its vtable and overrides compile once
  ScriptedEnd close, abort;
  ScriptedFlush flush;
  FakeContent content;
  std::optional<bridge::UserMeta> meta;
  std::atomic<bool> pending_delete{false};

  boost::asio::awaitable<bridge::StreamValue<std::size_t>> async_read_into(std::uint64_t offset,
                                                                           std::span<std::byte> dest) override {
    co_return content.read_into(offset, dest);
  }
  boost::asio::awaitable<bridge::StreamValue<std::uint64_t>> async_write(std::uint64_t offset,
                                                                         std::span<const std::byte> data) override {
    co_return content.write(offset, data);
  }
  boost::asio::awaitable<bridge::StreamValue<void>> async_truncate(std::uint64_t size) override {
    co_return content.truncate(size);
  }
  std::uint64_t size() const override { return content.size(); }
  boost::asio::awaitable<bridge::StreamValue<void>> async_update_attr(bool replace, bridge::UserMeta update) override {
    std::lock_guard lock(content.mutex);
    if (replace || !meta) meta = bridge::UserMeta{};
    for (auto& [name, value] : update) (*meta)[name] = std::move(value);
    co_return bridge::StreamValue<void>{};
  }
  std::optional<bridge::UserMeta> user_meta() const override {
    std::lock_guard lock(content.mutex);
    return meta;
  }
  boost::asio::awaitable<bridge::StreamValue<void>> async_mark_pending_delete() override {
    if (!pending_delete_result) co_return pending_delete_result;
    pending_delete = true;
    co_return bridge::StreamValue<void>{};
  }
  boost::asio::awaitable<bridge::StreamValue<void>> async_clear_pending_delete() override {
    pending_delete = false;
    co_return bridge::StreamValue<void>{};
  }
  boost::asio::awaitable<bridge::FlushResult> async_flush() override { return flush.run(); }
  boost::asio::awaitable<bridge::StreamValue<void>> async_close() override { return close.run(); }
  boost::asio::awaitable<bridge::StreamValue<void>> async_abort() override { return abort.run(); }

  // Rename and unlink: the object last written, the rebinds received (key, base); scripted
  // refusals of the rebind and of the pending-delete mark.
  std::optional<bridge::MaterializedObject> written;
  std::vector<std::pair<std::string, std::optional<bridge::RebindBase>>> rebinds;
  bridge::StreamValue<void> rebind_result{}, pending_delete_result{}, hold_result{};
  // Holds for a rebind: taken, given back, and whether each rebind came while held.
  std::atomic<int> holds{0}, releases{0};
  std::vector<bool> rebinds_held;
  boost::asio::awaitable<bridge::StreamValue<void>> async_hold_for_rebind() override {
    if (!hold_result) co_return hold_result;
    ++holds;
    co_return bridge::StreamValue<void>{};
  }
  void release_rebind_hold() override { ++releases; }
  std::optional<bridge::MaterializedObject> materialized() const override { return written; }
  boost::asio::awaitable<bridge::StreamValue<void>> async_rebind_key(std::string new_key,
                                                                     std::optional<bridge::RebindBase> base) override {
    if (!rebind_result) co_return rebind_result;
    rebinds.emplace_back(new_key, base);
    rebinds_held.push_back(holds.load() > releases.load());
    co_return bridge::StreamValue<void>{};
  }
};

struct FakeReadStream : bridge::ReadStream {
  ~FakeReadStream() override;  // defined in fakes.cpp: its vtable and overrides compile once
  ScriptedOp close;
  FakeContent content;
  boost::asio::awaitable<bridge::StreamValue<std::size_t>> async_read_into(std::uint64_t offset,
                                                                           std::span<std::byte> dest) override {
    co_return content.read_into(offset, dest);
  }
  boost::asio::awaitable<bridge::StreamResult> async_close() override { return close.run(); }
};

struct FakeWriteStream : bridge::WriteStream {
  ~FakeWriteStream() override;  // defined in fakes.cpp: its vtable and overrides compile once
  ScriptedOp close, abort;
  ScriptedFlush flush;
  FakeContent content;
  // A write away from the end is refused as the native client refuses it.
  boost::asio::awaitable<bridge::StreamValue<std::uint64_t>> async_write(std::uint64_t offset,
                                                                         std::span<const std::byte> data) override {
    if (offset != content.size()) co_return std::unexpected(bridge::StreamError::client("write offset mismatch"));
    co_return content.write(offset, data);
  }
  std::uint64_t size() const override { return content.size(); }
  boost::asio::awaitable<bridge::FlushResult> async_flush() override { return flush.run(); }
  std::string abort_reason;
  boost::asio::awaitable<bridge::StreamResult> async_close() override { return close.run(); }
  boost::asio::awaitable<bridge::StreamResult> abort_on_release(std::string_view reason) override {
    abort_reason = std::string(reason);
    return abort.run();
  }
};

struct FakeListStream : bridge::ListStream {
  ~FakeListStream() override;  // defined in fakes.cpp: its vtable and overrides compile once
  std::atomic<int> closes{0};
  boost::asio::awaitable<void> close() override {
    ++closes;
    co_return;
  }
};

}  // namespace qoz::fs::testing
