// Finishing with a response body the caller no longer needs: when at most `limit` bytes (1 MiB by
// default) are left unread, they are read and dropped so that the connection can be reused; when
// more are left (or more was read than expected), the body is dropped unread. At most limit plus
// one chunk is read. A read error ends the draining with a debug line; nothing is reported.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

inline constexpr std::uint64_t kDrainLimit = 1024 * 1024;

boost::asio::awaitable<void> consume_to_eof(UniBody body, std::uint64_t consumed, std::uint64_t expected,
                                            std::optional<std::uint64_t> limit = std::nullopt);

}  // namespace qoz::nc
