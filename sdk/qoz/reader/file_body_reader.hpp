// FileBodyReader: the body of the from-file uploads. Opens the file, checks the start offset and
// hands out its bytes in chunks of at most 64 KiB up to the length known when it was opened (or
// the body's limit, when that is smaller); a file that ends before its size at opening fails the
// body with "premature end, expected {}, actual {}" (that size less the offset), and one that grew
// meanwhile is read only up to that length. The open and every read run on the blocking
// executor, so a slow disk never stalls a runtime worker. Both settings of the client's
// `file_open_mode` take this path: the platform offers no asynchronous file reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sdk/qoz/error.hpp"
#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

inline constexpr std::size_t kFileBodyChunk = 65'536;

// The whole file from `offset` (`limit` >= 0 caps the length), as a file request body whose length
// is the expected length (-1 when the size could not be read).
boost::asio::awaitable<QozResult<RequestBody>> open_file_body_at(std::string path, std::int64_t offset,
                                                                 std::int64_t limit,
                                                                 boost::asio::any_io_executor blocking);
boost::asio::awaitable<QozResult<RequestBody>> open_file_body(std::string path,
                                                              boost::asio::any_io_executor blocking);

// The synchronous translation step only names the file; open_translated_file_body opens it before
// the request is sent. With `set_content_length`, the opened length becomes Content-Length.
RequestBody unopened_file_body(std::string path, std::int64_t offset, std::int64_t limit,
                               bool set_content_length);

// Opens an unopened file body of `request` on `blocking`, in place; any other body is left alone.
// The errors are those of open_file_body_at.
boost::asio::awaitable<QozResult<void>> open_translated_file_body(std::optional<RequestBody>& body,
                                                                  QozRequest& request,
                                                                  boost::asio::any_io_executor blocking);

}  // namespace qoz::sdk
