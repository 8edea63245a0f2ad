// send_signed_request: one attempt of an operation. Completes the headers, signs the request,
// builds the URL, wraps an upload body (CRC-64, rate limit, progress) and sends it. Any status is
// a success here; the response step judges it.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"
#include "sdk/qoz/client.hpp"
#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

// Body absent: pass std::nullopt.
boost::asio::awaitable<QozResult<http::Response>> send_signed_request(
    QozSdkClient& client, std::optional<RequestBody> body, QozRequest& request,
    QozRequestContext& context);

// The canonical request with the values of secret headers masked, for the debug log.
std::string mask_canonical_request(std::string_view canonical_request);

}  // namespace qoz::sdk
