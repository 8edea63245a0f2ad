// Helpers of the directory-service SDK tests: running coroutines on a runtime while a virtual
// clock is advanced, and draining body sources.
#pragma once

#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "base/virtual_clock.hpp"
#include "http/http_client.hpp"

namespace qoz::jov::testing {

// Runs `body` on the runtime; whenever it sleeps on the virtual clock, time jumps to the deadline.
template <class T>
T run_advancing(base::Runtime& runtime, base::VirtualClock& clock, boost::asio::awaitable<T> body) {
  auto handle = runtime.spawn(std::move(body));
  while (!handle.is_finished()) {
    if (auto deadline = clock.next_deadline()) {
      clock.advance(*deadline - clock.steady_now());
    } else {
      std::this_thread::yield();
    }
  }
  auto result = handle.join_blocking();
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
