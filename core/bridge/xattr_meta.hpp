// Extended attributes as objects carry them: one text under the user-metadata key "xattr",
// possibly percent-encoded, of the form {name:value,...}. A name or value may be enclosed in one
// pair of double quotes (no escapes; commas inside quotes do not separate items); the last colon
// of an item separates name and value, so names may hold colons and values may not; a value is
// the attribute's bytes in standard base64 with canonical padding, and a value that is not is
// taken as its own bytes. Nothing here writes the form; a malformed text reads as no attributes.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qoz::fs::bridge {

// Name -> value bytes; empty without an "xattr" key or for a malformed text.
std::map<std::string, std::string> parse_xattr_meta(const std::map<std::string, std::string>& user_meta);
// Trimmed, and without one enclosing pair of double quotes.
std::string unquote_meta_text(std::string_view text);

}  // namespace qoz::fs::bridge
