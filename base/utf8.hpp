// UTF-8 well-formedness (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <string_view>

namespace qoz::base {

bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace qoz::base
