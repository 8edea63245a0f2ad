#include "emulator/request_body.hpp"

#include <vector>

namespace qoz::emulator {

std::expected<std::string, ServiceError> receive_small(const Request& req, BodyReader& body, std::size_t limit) {
  if (req.content_length && *req.content_length > limit) {
    return std::unexpected(errors::invalid_argument("the request body is too large"));
  }
  std::string text;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto n = body.read(chunk);
    if (!n) return std::unexpected(errors::incomplete_body("the request body broke off: " + n.error()));
    if (*n == 0) break;
    text.append(chunk.data(), *n);
    if (text.size() > limit) return std::unexpected(errors::invalid_argument("the request body is too large"));
  }
  return text;
}

}  // namespace qoz::emulator
