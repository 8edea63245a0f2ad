#include "core/bridge/streams.hpp"

#include <fmt/format.h>

namespace qoz::fs::bridge {

StreamError StreamError::client(std::string message) {
  StreamError out;
  out.kind = Kind::client;
  const std::string_view text = message;
  if (text.find("not supported") != std::string_view::npos || text.find("unimplemented") != std::string_view::npos) {
    out.error = FsError::errno_value(err::enosys);
  } else {
    out.error = FsError::internal(fmt::format("NC client error: {}", text));
  }
  out.message = std::move(message);
  return out;
}

}  // namespace qoz::fs::bridge
