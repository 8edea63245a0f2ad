// The response step of every operation and the in-memory body readers: RequestInfo and user
// metadata from the headers, statuses up to 299 to the operation's output reader, the others to a
// QozServerError built from the JSON error body where one can be read.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "http/http_client.hpp"
#include "sdk/qoz/error.hpp"
#include "sdk/qoz/request.hpp"
#include "sdk/records/error_response.hpp"

namespace qoz::sdk {

inline constexpr std::size_t kMaxResponseBodySize = 52'428'800;

using UserMeta = std::map<std::string, std::string, std::less<>>;

struct ResponseHeaderWalk {
  RequestInfo info;
  UserMeta meta;
  std::string ec;
};

ResponseHeaderWalk walk_response_headers(const http::Response& response);

// The whole body, at most 50 MiB: a larger announced length fails before reading, and so does an
// unannounced body once it passes the cap; a body ending short of its announced length fails
// with "stream read error".
boost::asio::awaitable<QozResult<std::vector<std::byte>>> read_response_body(http::Response response);
// The same body with the same limits and errors, as the HTTP client handed it over (no copy).
boost::asio::awaitable<QozResult<std::vector<http::Chunk>>> read_response_chunks(http::Response response);
boost::asio::awaitable<QozResult<records::ErrorResponse>> read_error_response(http::Response response);

// The error for a status of 300 or more: from the error body (not for HEAD), else from the status.
boost::asio::awaitable<QozError> server_error_from_response(HttpMethod method, http::Response response,
                                                            ResponseHeaderWalk walk);

// Output readers: (QozRequest, http::Response, RequestInfo, UserMeta) -> awaitable<QozResult<T>>.
template <class Reader>
auto execute_request(QozRequest request, http::Response response, Reader reader)
    -> decltype(reader(std::move(request), std::move(response), RequestInfo{}, UserMeta{})) {
  ResponseHeaderWalk walk = walk_response_headers(response);
  if (response.status <= 299) {
    // Named awaitables: GCC 12 mishandles temporaries spanning a co_await.
    auto read = reader(std::move(request), std::move(response), std::move(walk.info),
                       std::move(walk.meta));
    co_return co_await std::move(read);
  }
  auto build = server_error_from_response(request.method, std::move(response), std::move(walk));
  QozError error = co_await std::move(build);
  co_return std::unexpected(std::move(error));
}

}  // namespace qoz::sdk
