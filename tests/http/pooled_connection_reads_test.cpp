// Back-to-back large GETs on one pooled connection, read by a reader that lags behind the socket so
// that the response window fills and transfers pause between reads. Every time limit of the client
// is set far beyond the suite's ctest TIMEOUT: a transfer whose socket events go missing then hangs
// until ctest kills it, instead of being rescued by a libcurl timer.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "http/http_client.hpp"
#include "scripted_server.hpp"

namespace qoz::http {
namespace {

namespace asio = boost::asio;
using testing::Reply;
using testing::ScriptedServer;
using testing::WireRequest;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kWindow = kMiB;
// Every body is larger than the window, so a reader that falls behind makes its transfer pause.
constexpr std::size_t kSizes[] = {2 * kMiB, 4 * kMiB, 8 * kMiB};
constexpr int kRoundsPerSize = 64;
// Successive bodies start at different offsets of the pattern, so bytes of one response that
// turned up in the next would not compare equal.
constexpr std::size_t kMaxSkew = 64 * 1024;

const std::vector<std::byte>& pattern() {
  static const std::vector<std::byte> bytes = [] {
    std::vector<std::byte> v(kSizes[2] + kMaxSkew);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::byte>(x);
    }
    return v;
  }();
  return bytes;
}

std::size_t query_number(std::string_view target, std::string_view name) {
  auto at = target.find(name);
  if (at == std::string_view::npos) return 0;
  std::size_t value = 0;
  auto digits = target.substr(at + name.size());
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// Serves "/blob?size=N&skew=S": N bytes of the pattern from offset S, written straight from the
// shared pattern rather than from a per-request copy.
Reply blob_reply(const WireRequest& w) {
  const std::size_t size = query_number(w.target, "size=");
  const std::size_t skew = query_number(w.target, "skew=");
  return Reply::streaming(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size),
                          [size, skew](asio::ip::tcp::socket& s) {
                            asio::write(s, asio::buffer(pattern().data() + skew, size));
                          });
}

// How far the reader falls behind, varied from request to request so that pauses land at
// different points of a transfer (before the first read, between reads, around the body's end).
// With busy_runtime the reader itself keeps up, but other work holds the runtime while it waits:
// the client's socket event is served late, bytes pile up in the socket, and that one event hands
// bytes to the waiting reader and fills the window, so the transfer pauses inside the very event
// that handed bytes over.
enum class Lag { none, yield_each_read, late_first_read, yield_and_nap, busy_runtime };

// busy_runtime is the likeliest to meet a lost wake-up on a single worker: every other request.
constexpr Lag kLags[] = {Lag::busy_runtime, Lag::none,           Lag::busy_runtime, Lag::yield_each_read,
                         Lag::busy_runtime, Lag::late_first_read, Lag::busy_runtime, Lag::yield_and_nap};

Lag lag_for(int request) { return kLags[static_cast<std::size_t>(request) % std::size(kLags)]; }

// A slice of computation on the runtime, standing for other tasks' work. It is queued behind one
// more hop, so that it runs after the read that follows has registered its wait: the reader then
// waits on an idle socket while a worker is busy elsewhere.
void queue_busy_work(const asio::any_io_executor& executor) {
  asio::post(executor, [executor] {
    asio::post(executor, [] {
      const auto words = std::span(reinterpret_cast<const std::uint64_t*>(pattern().data()),
                                   std::size_t{4} * kMiB / sizeof(std::uint64_t));
      // A chain of dependent multiplications: about a millisecond that the compiler cannot skip.
      auto step = [](std::uint64_t a, std::uint64_t b) { return (a ^ b) * 3; };
      volatile std::uint64_t sink = std::accumulate(words.begin(), words.end(), std::uint64_t{0}, step);
      (void)sink;
    });
  });
}

asio::awaitable<void> lag_before_read(Lag lag, int read_index) {
  switch (lag) {
    case Lag::none:
      break;
    case Lag::yield_each_read:
      co_await base::yield_now();
      co_await base::yield_now();
      break;
    case Lag::late_first_read:
      if (read_index == 0) co_await base::sleep_for(std::chrono::milliseconds(1));
      break;
    case Lag::yield_and_nap:
      co_await base::yield_now();
      if (read_index % 16 == 0) co_await base::sleep_for(std::chrono::microseconds(200));
      break;
    case Lag::busy_runtime:
      queue_busy_work(co_await asio::this_coro::executor);
      break;
  }
}

// Checks one received run of bytes against the pattern; an error text names the first fault.
std::string check_bytes(std::span<const std::byte> got, std::size_t expected_offset, std::size_t skew,
                        std::size_t size) {
  if (expected_offset + got.size() > size) {
    return fmt::format("{} bytes past the end of a {}-byte body", expected_offset + got.size() - size, size);
  }
  if (std::memcmp(got.data(), pattern().data() + skew + expected_offset, got.size()) != 0) {
    return fmt::format("wrong bytes in [{}, {}) of a {}-byte body", expected_offset,
                       expected_offset + got.size(), size);
  }
  return {};
}

// Sends one GET and reads its body; returns an empty string on success, else what went wrong.
asio::awaitable<std::string> fetch(HttpClient& client, std::string url, std::size_t size, std::size_t skew,
                                   Lag lag) {
  Request req;
  req.url = std::move(url);
  auto r = co_await client.send(std::move(req));
  if (!r) co_return "send: " + r.error().to_string();
  if (r->status != 200) co_return fmt::format("status {}", r->status);
  if (r->body.announced_length() != size) co_return "announced length differs from the body's size";
  std::size_t received = 0;
  for (int read_index = 0;; ++read_index) {
    co_await lag_before_read(lag, read_index);
    auto c = co_await r->body.next_chunk();
    if (!c) co_return "next_chunk: " + c.error().to_string();
    if (!*c) break;
    const std::span<const std::byte> got = (*c)->bytes;
    if (auto fault = check_bytes(got, received, skew, size); !fault.empty()) co_return fault;
    received += got.size();
  }
  if (received != size) co_return fmt::format("body ended after {} of {} bytes", received, size);
  co_return std::string();
}

std::string describe(std::size_t workers) {
  return workers == 1 ? "OneWorker" : fmt::format("{}Workers", workers);
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) { return describe(info.param); }

class PooledConnectionReads : public ::testing::TestWithParam<std::size_t> {};

// A lost socket wake-up stalls a transfer until some libcurl timer runs it again. With those timers
// out of reach, such a stall shows as this test hanging past its ctest TIMEOUT.
TEST_P(PooledConnectionReads, BackToBackLargeGetsOnOneConnectionNeverStall) {
  const std::size_t workers = GetParam();
  ScriptedServer server(blob_reply);
  base::Runtime runtime({.worker_threads = workers, .blocking_threads = 1, .name = "wakeup"});

  ClientConfig config;
  config.connect_timeout = std::chrono::hours(1);
  config.request_timeout = std::nullopt;
  config.idle_timeout = std::chrono::hours(1);
  config.response_window_bytes = kWindow;
  auto created = HttpClient::create(runtime.executor(), config);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  std::shared_ptr<HttpClient> client = std::move(*created);

  auto outcome = runtime.block_on([](std::shared_ptr<HttpClient> client,
                                     std::string base_url) -> asio::awaitable<std::string> {
    int request = 0;
    for (int round = 0; round < kRoundsPerSize; ++round) {
      for (std::size_t size : kSizes) {
        const std::size_t skew = static_cast<std::size_t>(request) * 4099 % kMaxSkew;
        auto url = fmt::format("{}?size={}&skew={}", base_url, size, skew);
        auto fault = co_await fetch(*client, std::move(url), size, skew, lag_for(request));
        if (!fault.empty()) co_return fmt::format("request {} ({} bytes): {}", request, size, fault);
        ++request;
      }
    }
    co_return std::string();
  }(client, server.url("/blob")));

  ASSERT_TRUE(outcome.has_value()) << base::to_string(outcome.error());
  EXPECT_EQ(*outcome, "");
  EXPECT_EQ(server.requests().size(), std::size(kSizes) * kRoundsPerSize);
  EXPECT_EQ(server.connections(), 1) << "every request should have reused the pooled connection";
  client.reset();
  runtime.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Readers, PooledConnectionReads, ::testing::Values(std::size_t{1}, std::size_t{4}),
                         case_name);

}  // namespace
}  // namespace qoz::http
