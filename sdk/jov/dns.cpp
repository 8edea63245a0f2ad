#include "sdk/jov/dns.hpp"

#include <atomic>
#include <random>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"

namespace qoz::jov {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> g_lookup_count{0};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
  std::uint64_t state = h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
  return splitmix64_next(state);
}

std::uint64_t next_thread_key() {
  thread_local std::uint64_t key = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return splitmix64_next(key);
}

}  // namespace

std::uint64_t splitmix64_next(std::uint64_t& state) noexcept {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::vector<asio::ip::address> shuffle_addresses(std::vector<asio::ip::address> addrs, std::uint64_t seed) {
  if (addrs.size() < 2) return addrs;
  std::vector<asio::ip::address> v4, v6;
  for (const auto& a : addrs) (a.is_v4() ? v4 : v6).push_back(a);
  std::uint64_t state = seed;
  auto shuffle = [&state](std::vector<asio::ip::address>& list) {
    if (list.size() < 2) return;
    for (std::size_t i = list.size() - 1; i >= 1; --i) {
      const std::size_t j = static_cast<std::size_t>(splitmix64_next(state) % (i + 1));
      std::swap(list[i], list[j]);
    }
  };
  shuffle(v4);
  shuffle(v6);
  std::size_t i4 = 0, i6 = 0;
  for (auto& a : addrs) a = a.is_v4() ? v4[i4++] : v6[i6++];
  return addrs;
}

std::uint64_t lookup_seed(const std::string& host, const std::vector<asio::ip::address>& addrs,
                          std::uint64_t lookup_count) {
  std::uint64_t h = next_thread_key();
  for (unsigned char ch : host) h = mix(h, ch);
  h = mix(h, 0xFF);
  h = mix(h, addrs.size());
  for (const auto& a : addrs) {
    h = mix(h, a.is_v4() ? 4 : 6);
    if (a.is_v4()) {
      h = mix(h, a.to_v4().to_uint());
    } else {
      for (unsigned char b : a.to_v6().to_bytes()) h = mix(h, b);
    }
  }
  h = mix(h, lookup_count);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      base::system_now().time_since_epoch())
                      .count();
  h = mix(h, static_cast<std::uint64_t>(ns));
  return h;
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> resolve_host_addrs(std::string host) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, "0", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  std::vector<asio::ip::address> addrs;
  for (const auto& entry : results) addrs.push_back(entry.endpoint().address());
  const std::uint64_t previous = g_lookup_count.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t seed = lookup_seed(host, addrs, previous);
  co_return shuffle_addresses(std::move(addrs), seed);
}

}  // namespace qoz::jov
