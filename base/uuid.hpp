// Random identifiers: lower-case hyphenated text, 36 characters.
#pragma once

#include <string>

namespace qoz::base {

std::string uuid_v4();
std::string uuid_v7();  // 48-bit Unix milliseconds, then random bits; sorts by creation time

}  // namespace qoz::base
