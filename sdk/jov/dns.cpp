#include "sdk/jov/dns.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/clock.hpp"
#include "base/run_blocking.hpp"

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

HostAddresses system_host_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found);
  if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  std::vector<asio::ip::address> addrs;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      addrs.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      addrs.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  return addrs;
}

asio::awaitable<HostAddresses> resolve_host_addrs(std::string host, asio::any_io_executor blocking,
                                                  HostLookup lookup) {
  auto job = [&host, &lookup]() noexcept -> HostAddresses {
    try {
      return lookup(host);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  auto looked_up = co_await base::run_blocking(std::move(blocking), job);
  if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));
  std::vector<asio::ip::address> addrs = std::move(*looked_up);
  const std::uint64_t previous = g_lookup_count.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t seed = lookup_seed(host, addrs, previous);
  co_return shuffle_addresses(std::move(addrs), seed);
}

}  // namespace qoz::jov
