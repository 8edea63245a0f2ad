// Host resolution of the directory-service client: every new connection looks the endpoint up
// afresh and the addresses of each family are shuffled, so connections spread over all of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// System lookup on a blocking thread, then the shuffle. The error text is the resolver's.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, std::string>>
resolve_host_addrs(std::string host);

}  // namespace qoz::jov
