// The object SDK client's DNS cache: the HTTP client's resolver, answering from cached host
// entries (shuffled on hits) and re-resolving expired ones; a background task refreshes the cached
// hosts every 30 seconds and keeps serving the last good addresses while refreshes fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/atomic_shared_ptr.hpp"
#include "base/clock.hpp"
#include "http/http_client.hpp"
#include "sdk/qoz/background.hpp"

namespace qoz::sdk {

// Looks a host up (the system resolver by default; tests substitute their own).
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses in the resolver's order, or the resolver's error text.
  virtual boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, std::string>>
  lookup(std::string host) = 0;
};

// getaddrinfo (A and AAAA together) through Asio's resolver; "localhost" and names under it answer
// the loopback addresses without asking.
std::shared_ptr<HostResolver> make_system_resolver(boost::asio::any_io_executor executor);

struct DnsCacheEntry {
  std::string host;
  std::vector<boost::asio::ip::tcp::endpoint> addrs;
  base::SystemTime expire_at;
  base::SystemTime resolved_at;
  bool refresh_failed = false;
};

class DnsCache : public http::Resolver, public std::enable_shared_from_this<DnsCache> {
 public:
  DnsCache(std::int64_t dns_cache_minutes, std::uint16_t port, std::shared_ptr<HostResolver> resolver,
           boost::asio::any_io_executor executor);
  ~DnsCache() override;

  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
  resolve(std::string host) override;

  // One refresh pass over every cached host.
  boost::asio::awaitable<void> refresh_pass();
  // Test seam: the snapshot of one host's current entry.
  std::shared_ptr<const DnsCacheEntry> entry(const std::string& host) const;

 private:
  using Cell = base::AtomicSharedPtr<const DnsCacheEntry>;
  std::shared_ptr<const DnsCacheEntry> make_entry(std::string host,
                                                  const std::vector<boost::asio::ip::address>& addrs,
                                                  base::SystemTime now) const;
  static bool usable(const DnsCacheEntry& e, base::SystemTime now) noexcept;

  const std::int64_t minutes_;
  const std::uint16_t port_;
  std::shared_ptr<HostResolver> resolver_;
  mutable std::shared_mutex map_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Cell>> entries_;
  // Misses resolve one at a time (a one-slot channel used as an asynchronous mutex).
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> miss_lock_;
};

// Builds the cache; with `async_refresh` it also starts the refresh task, which ends when the
// closed flag is set at the top of a pass or the stop signal fires while it waits.
struct NewDnsCache {
  std::shared_ptr<DnsCache> cache;
  std::optional<base::JoinHandle<void>> task;
};
NewDnsCache new_dns_cache(std::int64_t dns_cache_minutes, bool async_refresh, std::uint16_t port,
                          boost::asio::any_io_executor executor,
                          std::shared_ptr<std::atomic<bool>> closed,
                          std::shared_ptr<StopSignal> stop,
                          std::shared_ptr<HostResolver> resolver = nullptr);

}  // namespace qoz::sdk
