// Pull reader for the JSON bodies the services answer with. Response records are decoded straight
// from the body in one pass (no document tree), with exact error texts that carry the line and
// column at which the reader found the fault. The record mechanism on top of it is in
// record_decoder.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qoz::sdk::records {

struct DecodeError {
  std::string message;    // e.g. "duplicate field `Code`"
  std::uint32_t line = 0;   // 1-based
  std::uint32_t column = 0; // bytes into the line up to the fault

  // "<message> at line <line> column <column>"
  std::string to_string() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;
using Status = std::expected<void, DecodeError>;

// Text map kind: a key repeated inside the object keeps its last value.
using TextMap = std::map<std::string, std::string, std::less<>>;

// Arrays and objects may nest this deep; one level more fails.
inline constexpr std::size_t kMaxNesting = 128;

class JsonReader {
 public:
  explicit JsonReader(std::string_view document) noexcept : doc_(document) {}

  // ---- value kinds ------------------------------------------------------------------------
  // Each reads one whole value after optional whitespace; a value of another JSON type fails
  // with "invalid type: <what was found>, expected <kind>".
  Status read_text(std::string& out);
  Status read_i32(std::int32_t& out);
  Status read_i64(std::int64_t& out);
  Status read_u32(std::uint32_t& out);
  Status read_u64(std::uint64_t& out);
  Status read_bool(bool& out);
  Status read_optional_u32(std::optional<std::uint32_t>& out);  // null gives nullopt
  Status read_text_map(TextMap& out);                            // null gives an empty map
  // Skips one well-formed value of any type.
  Status skip_value();
  // Consumes a JSON null if one comes next; true when it did.
  Decoded<bool> take_null();

  // ---- structure, for record and list decoders ---------------------------------------------
  // What comes next after whitespace: one of '{', '[', '"', 'n', 't', 'f', '-', a digit, or
  // another byte; '\0' at the end of input.
  char peek_value_start() {
    const int c = peek_ws();
    return c < 0 ? '\0' : static_cast<char>(c);
  }
  // Consumes '{' or '[' (counting nesting).
  Status begin_object();
  Status begin_array();
  // Object members: true with the key read when a member follows, false when '}' is next
  // (not consumed). `first` must be true for the first call of an object.
  Decoded<bool> next_key(bool& first, std::string& key);
  Status member_colon() {
    if (peek_ws() == ':') [[likely]] {
      ++pos_;
      return {};
    }
    return member_colon_failure();
  }
  Status end_object();
  // Array elements: true when an element follows, false when ']' is next (not consumed).
  Decoded<bool> next_element(bool& first);
  // Consumes ']'; anything else is "trailing characters" (or "trailing comma" when only a
  // comma precedes the bracket).
  Status end_array();
  // After the top-level value: only whitespace may follow.
  Status finish();

  // ---- errors -------------------------------------------------------------------------------
  // An error at the byte about to be read.
  DecodeError error_here(std::string message) const;
  // An error at the end of what has been consumed.
  DecodeError error_consumed(std::string message) const;
  // Reads the next value far enough to describe it and returns
  // "invalid type: <description>, expected <expected>" (or the syntax error met on the way).
  DecodeError invalid_type(std::string_view expected);

  std::size_t offset() const noexcept { return pos_; }

 private:
  struct Number;
  // The next byte after whitespace, or -1 at the end of input. Whitespace bytes are all at or
  // below the space, so any byte above it is answered straight away.
  int peek_ws() {
    if (pos_ < doc_.size() && static_cast<unsigned char>(doc_[pos_]) > ' ') [[likely]] {
      return static_cast<unsigned char>(doc_[pos_]);
    }
    return skip_ws();
  }
  int skip_ws();
  Status member_colon_failure();
  // The separator step shared by objects and arrays: false when `close` is next (not consumed),
  // true with the comma consumed (after the first item) when another item follows.
  Decoded<bool> next_item(bool& first, char close, std::string_view eof_message, std::string_view expected_separator);
  DecodeError error_at(std::size_t pos, std::string message) const;
  Status parse_ident(std::string_view rest);
  Status parse_string(std::string* out, bool check_utf8);
  [[gnu::noinline]] Status parse_string_general(std::string* out, bool check_utf8);
  Decoded<Number> parse_number();
  Status skip_nested();
  template <class T>
  Status read_integer(T& out, std::string_view name);
  Decoded<std::string> describe_value();

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// The Rust-style debug form of a text in error messages: quoted, with \" \\ \n \r \t escaped.
std::string quoted_for_message(std::string_view text);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace qoz::sdk::records
