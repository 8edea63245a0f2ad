#include "sdk/qoz/dns_cache.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "sdk/qoz/logging.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kDnsModule = "qv_qoz_sdk::asynchronous::dns";

std::mt19937_64& rng() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// "localhost" and every name under it are the loopback host and never asked of DNS (as curl and
// the stub resolvers do); this is how a bucket's virtual host reaches a service on this machine.
bool is_loopback_name(std::string_view host) noexcept {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kLocal = "localhost";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (host.size() < kLocal.size()) return false;
  const std::string_view tail = host.substr(host.size() - kLocal.size());
  if (!std::ranges::equal(tail, kLocal, {}, lower)) return false;
  return host.size() == kLocal.size() || host[host.size() - kLocal.size() - 1] == '.';
}

class SystemResolver final : public HostResolver {
 public:
  explicit SystemResolver(asio::any_io_executor ex) : executor_(std::move(ex)) {}

  asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> lookup(
      std::string host) override {
    if (is_loopback_name(host)) {
      co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback(),
                                               asio::ip::address_v6::loopback()};
    }
    tcp::resolver resolver(executor_);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    std::vector<asio::ip::address> out;
    for (const auto& r : results) out.push_back(r.endpoint().address());
    co_return out;
  }

 private:
  asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<HostResolver> make_system_resolver(asio::any_io_executor executor) {
  return std::make_shared<SystemResolver>(std::move(executor));
}

DnsCache::DnsCache(std::int64_t dns_cache_minutes, std::uint16_t port,
                   std::shared_ptr<HostResolver> resolver, asio::any_io_executor executor)
    : minutes_(std::max<std::int64_t>(dns_cache_minutes, 1)),
      port_(port),
      resolver_(std::move(resolver)),
      miss_lock_(std::move(executor), 1) {}

DnsCache::~DnsCache() = default;

bool DnsCache::usable(const DnsCacheEntry& e, base::SystemTime now) noexcept {
  return !e.addrs.empty() && (e.expire_at >= now || e.refresh_failed);
}

std::shared_ptr<const DnsCacheEntry> DnsCache::make_entry(std::string host,
                                                          const std::vector<asio::ip::address>& addrs,
                                                          base::SystemTime now) const {
  auto e = std::make_shared<DnsCacheEntry>();
  e->host = std::move(host);
  e->addrs.reserve(addrs.size());
  for (const auto& a : addrs) e->addrs.emplace_back(a, port_);
  const std::int64_t jitter = std::uniform_int_distribution<std::int64_t>(0, 4)(rng());
  // Saturate instead of overflowing for absurd cache times.
  const std::int64_t max_minutes = std::chrono::duration_cast<std::chrono::minutes>(
                                       base::SystemTime::max() - now).count() - 1;
  const std::int64_t minutes = std::min(minutes_ + jitter, std::max<std::int64_t>(max_minutes, 0));
  e->expire_at = now + std::chrono::minutes(minutes);
  e->resolved_at = now;
  return e;
}

std::shared_ptr<const DnsCacheEntry> DnsCache::entry(const std::string& host) const {
  std::shared_lock lock(map_mutex_);
  auto it = entries_.find(host);
  return it == entries_.end() ? nullptr : it->second->load();
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> DnsCache::resolve(
    std::string host) {
  auto self = shared_from_this();
  auto lookup_usable = [&]() -> std::optional<std::vector<tcp::endpoint>> {
    std::shared_lock lock(map_mutex_);
    auto it = entries_.find(host);
    if (it == entries_.end()) return std::nullopt;
    auto e = it->second->load();
    if (!e || !usable(*e, base::system_now())) return std::nullopt;
    auto copy = e->addrs;
    for (std::size_t i = copy.size(); i > 1; --i) {
      std::swap(copy[i - 1], copy[std::uniform_int_distribution<std::size_t>(0, i - 1)(rng())]);
    }
    return copy;
  };
  if (auto hit = lookup_usable()) co_return std::move(*hit);

  boost::system::error_code ec;
  co_await miss_lock_.async_send(boost::system::error_code{}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(fmt::format("resolve from {} is failed, {}", host, ec.message()));
  struct Unlock {
    DnsCache* cache;
    ~Unlock() { cache->miss_lock_.try_receive([](boost::system::error_code) {}); }
  } unlock{this};
  if (auto hit = lookup_usable()) co_return std::move(*hit);

  auto lookup = resolver_->lookup(host);
  auto answer = co_await std::move(lookup);
  if (!answer) co_return std::unexpected(fmt::format("resolve from {} is failed, {}", host, answer.error()));
  if (answer->empty()) co_return std::unexpected(fmt::format("resolve from {} is empty", host));
  auto e = make_entry(host, *answer, base::system_now());
  std::vector<tcp::endpoint> result = e->addrs;
  {
    std::unique_lock lock(map_mutex_);
    entries_.insert_or_assign(host, std::make_shared<Cell>(std::move(e)));
  }
  co_return result;
}

asio::awaitable<void> DnsCache::refresh_pass() {
  std::vector<std::shared_ptr<Cell>> snapshot;
  {
    std::shared_lock lock(map_mutex_);
    snapshot.reserve(entries_.size());
    for (const auto& [host, cell] : entries_) snapshot.push_back(cell);
  }
  for (const auto& cell : snapshot) {
    auto old = cell->load();
    const auto now = base::system_now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - old->resolved_at).count() <= 1000) {
      continue;
    }
    auto lookup = resolver_->lookup(old->host);
    auto answer = co_await std::move(lookup);
    const auto after = base::system_now();
    if (answer && !answer->empty()) {
      cell->store(make_entry(old->host, *answer, after));
      continue;
    }
    if (!answer) {
      QLOG(warn, sdk_log_target(), fmt::format("async resolve from {} is failed, {}", old->host, answer.error()),
           base::log::kv("module", kDnsModule));
    } else {
      QLOG(warn, sdk_log_target(), fmt::format("async resolve from {} is empty", old->host),
           base::log::kv("module", kDnsModule));
    }
    auto failed = std::make_shared<DnsCacheEntry>(*old);
    failed->refresh_failed = true;
    cell->store(std::move(failed));
  }
}

NewDnsCache new_dns_cache(std::int64_t dns_cache_minutes, bool async_refresh, std::uint16_t port,
                          asio::any_io_executor executor, std::shared_ptr<std::atomic<bool>> closed,
                          std::shared_ptr<StopSignal> stop, std::shared_ptr<HostResolver> resolver) {
  if (!resolver) resolver = make_system_resolver(executor);
  NewDnsCache out;
  out.cache = std::make_shared<DnsCache>(dns_cache_minutes, port, std::move(resolver), executor);
  if (async_refresh) {
    out.task = spawn_background_loop(
        executor, BackgroundLoop{.interval = std::chrono::seconds(30),
                                 .closed = std::move(closed),
                                 .stop = std::move(stop),
                                 .pass = [cache = out.cache] { return cache->refresh_pass(); }});
  }
  return out;
}

}  // namespace qoz::sdk
