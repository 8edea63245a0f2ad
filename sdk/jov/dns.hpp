// Host resolution of the directory-service client: every new connection looks the endpoint up
// afresh and the addresses of each family are shuffled, so connections spread over all of them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "sdk/jov/error.hpp"

namespace qoz::jov {

// One SplitMix64 step: advances `state` and returns the mixed draw.
std::uint64_t splitmix64_next(std::uint64_t& state) noexcept;

// Permutes addresses within each family; the sequence of families stays as given.
std::vector<boost::asio::ip::address> shuffle_addresses(std::vector<boost::asio::ip::address> addrs,
                                                        std::uint64_t seed);

// Seed over the host, the addresses, the process-wide lookup count, the wall clock and a random
// per-thread key that advances with each use.
std::uint64_t lookup_seed(const std::string& host, const std::vector<boost::asio::ip::address>& addrs,
                          std::uint64_t lookup_count);

using HostAddresses = std::expected<std::vector<boost::asio::ip::address>, std::string>;
// A blocking lookup of a host: every address in the order it gives them, or its error text.
using HostLookup = std::function<HostAddresses(const std::string& host)>;

// The system's lookup of (host, port 0) (getaddrinfo); blocks the calling thread.
HostAddresses system_host_lookup(const std::string& host);

// Runs `lookup` on `blocking`, the pool for blocking work, so that a slow lookup holds neither a
// worker nor the other lookups; then the shuffle. The client passes system_host_lookup; tests
// pass their own. A request served on the host thread that receives it (base::BlockingInPlace)
// looks up on that thread instead: it sleeps until the answer anyway and is never a runtime
// worker, so no worker is held either way.
boost::asio::awaitable<HostAddresses> resolve_host_addrs(std::string host, boost::asio::any_io_executor blocking,
                                                         HostLookup lookup = system_host_lookup);

}  // namespace qoz::jov
