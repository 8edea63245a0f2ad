// FileBodyReader: the body of the from-file uploads. Opens the file, checks the start offset and
// hands out its bytes in chunks of at most 64 KiB up to the length known when it was opened; a
// file that ends sooner fails the body with "premature end, expected {}, actual {}", and one that
// grew meanwhile is read only up to that length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/qoz/error.hpp"
#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

inline constexpr std::size_t kFileBodyChunk = 65'536;

// The whole file from `offset` (`limit` >= 0 caps the length), as a file request body whose length
// is the expected length (-1 when the size could not be read).
QozResult<RequestBody> open_file_body_at(const std::string& path, std::int64_t offset,
                                         std::int64_t limit = -1);
inline QozResult<RequestBody> open_file_body(const std::string& path) {
  return open_file_body_at(path, 0);
}

}  // namespace qoz::sdk
