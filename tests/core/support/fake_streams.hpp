// Fakes of the bridge's stream interfaces: count calls, answer with scripted results, and can hang
// until the caller gives up.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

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

// A flush answers `flushed` unless its scripted result is an error.
struct ScriptedFlush {
  ScriptedOp op;
  bridge::FlushedObject flushed{std::string("etag-flushed"), 0};
  boost::asio::awaitable<bridge::FlushResult> run() {
    auto result = co_await op.run();
    if (!result) co_return std::unexpected(result.error());
    co_return flushed;
  }
};

struct FakeRwStream : bridge::RandomReadWriteStream {
  ScriptedOp close, abort;
  ScriptedFlush flush;
  boost::asio::awaitable<bridge::FlushResult> async_flush() override { return flush.run(); }
  boost::asio::awaitable<bridge::StreamResult> async_close() override { return close.run(); }
  boost::asio::awaitable<bridge::StreamResult> async_abort() override { return abort.run(); }
};

struct FakeReadStream : bridge::ReadStream {
  ScriptedOp close;
  boost::asio::awaitable<bridge::StreamResult> async_close() override { return close.run(); }
};

struct FakeWriteStream : bridge::WriteStream {
  ScriptedOp close, abort;
  ScriptedFlush flush;
  boost::asio::awaitable<bridge::FlushResult> async_flush() override { return flush.run(); }
  std::string abort_reason;
  boost::asio::awaitable<bridge::StreamResult> async_close() override { return close.run(); }
  boost::asio::awaitable<bridge::StreamResult> abort_on_release(std::string_view reason) override {
    abort_reason = std::string(reason);
    return abort.run();
  }
};

struct FakeListStream : bridge::ListStream {
  std::atomic<int> closes{0};
  boost::asio::awaitable<void> close() override {
    ++closes;
    co_return;
  }
};

}  // namespace qoz::fs::testing
