// UTF-16 ↔ UTF-8 for names crossing between the kernel (UTF-8 bytes) and the callbacks (UTF-16).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qoz::platform::fsp {

// Absent on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// Absent on bytes that are not UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
// The units before the terminating NUL.
std::u16string_view wide_view(const char16_t* text) noexcept;

}  // namespace qoz::platform::fsp
