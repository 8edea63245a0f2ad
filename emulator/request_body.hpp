// Reading a small request body (a JSON or XML document) whole, bounded by a limit the operation
// chooses: a declared or received length above it is refused before more is read.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "emulator/http_types.hpp"
#include "emulator/service_error.hpp"

namespace qoz::emulator {

std::expected<std::string, ServiceError> receive_small(const Request& req, BodyReader& body, std::size_t limit);

}  // namespace qoz::emulator
