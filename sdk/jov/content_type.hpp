// Content type of an upload guessed from the extension of the remote file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qoz::jov {

std::optional<std::string> content_type_by_extension(std::string_view path);

}  // namespace qoz::jov
