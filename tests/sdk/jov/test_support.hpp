// Helpers of the directory-service SDK tests: running coroutines on a runtime while a virtual
// clock is advanced, and draining body sources.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/virtual_clock.hpp"
#include "http/http_client.hpp"
#include "sdk/jov/types.hpp"

namespace qoz::jov::testing {

// An upload body of bytes in memory.
inline JovRequestBody bytes_body(std::string data) { return BytesBody{http::Chunk::from_string(std::move(data))}; }

namespace detail {
// Runs `body` and then, on every way out, raises `finished` and wakes the clock's watchers.
template <class T>
boost::asio::awaitable<T> signal_when_done(boost::asio::awaitable<T> body, std::atomic<bool>& finished,
                                           base::VirtualClock& clock) {
  struct Signal {
    std::atomic<bool>& finished;
    base::VirtualClock& clock;
    ~Signal() {
      finished.store(true);
      clock.wake_watchers();
    }
  } signal{finished, clock};
  co_return co_await std::move(body);
}
}  // namespace detail

// Runs `body` on the runtime; whenever it sleeps on the virtual clock, time jumps to the deadline.
// The test thread parks between steps: it wakes when a sleeper arrives or the body is done.
template <class T>
T run_advancing(base::Runtime& runtime, base::VirtualClock& clock, boost::asio::awaitable<T> body) {
  std::atomic<bool> finished{false};
  auto handle = runtime.spawn(detail::signal_when_done(std::move(body), finished, clock));
  for (;;) {
    const bool woke =
        clock.wait_until([&](std::size_t sleepers) { return finished.load() || sleepers > 0; }, std::chrono::minutes(1));
    if (!woke) {
      ADD_FAILURE() << "the body neither finished nor slept within a minute";
      handle.abort();
      break;
    }
    if (finished.load()) break;
    if (auto deadline = clock.next_deadline()) clock.advance(*deadline - clock.steady_now());
  }
  auto result = handle.join_blocking();
  if (!result) throw std::runtime_error("run_advancing: the body did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct Drained {
  std::vector<std::size_t> pieces;
  std::string bytes;
  std::string error;
};

inline boost::asio::awaitable<Drained> drain(http::BodySource& source) {
  Drained out;
  for (;;) {
    auto item = co_await source.next();
    if (!item) {
      out.error = item.error();
      co_return out;
    }
    if (!*item) co_return out;
    out.pieces.push_back((*item)->bytes.size());
    out.bytes.append((*item)->as_string_view());
  }
}

}  // namespace qoz::jov::testing
