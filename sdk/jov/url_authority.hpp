// Checks of a request URL's host and port by the rules of the URL standard, with its reasons.
#pragma once

#include <optional>
#include <string_view>

namespace qoz::jov {

// The URL standard's reason for refusing the authority of an absolute http(s) URL text ("empty
// host", "invalid domain character", "invalid IPv4 address", "invalid IPv6 address", "invalid port
// number"), or nothing when the host and port pass. Hosts outside ASCII are left to the caller.
std::optional<std::string_view> url_authority_error(std::string_view url);

}  // namespace qoz::jov
