// Pull reader for the JSON bodies the services answer with. Response records are decoded straight
// from the body in one pass (no document tree), with exact error texts that carry the line and
// column at which the reader found the fault. The record mechanism on top of it is in
// record_decoder.hpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// How a type or range error describes the value it met: with its text ("integer `5`", "string
// \"x\""), as the services' records are worded, or by its kind alone ("integer", "string"), for
// documents whose values must never reach a message, such as a file holding secrets.
enum class ValueWording { quoted, kind_only };

class JsonReader {
 public:
  explicit JsonReader(std::string_view document, ValueWording wording = ValueWording::quoted) noexcept
      : doc_(document), wording_(wording) {}

  // ---- value kinds ------------------------------------------------------------------------
  // Each reads one whole value after optional whitespace; a value of another JSON type fails
  // with "invalid type: <what was found>, expected <kind>".
  Status read_text(std::string& out) {
    // Most texts are plain ASCII up to their closing quote: taken in one piece here. Anything
    // else goes the general way from the same position (which also words every fault).
    if (pos_ < doc_.size() && doc_[pos_] == '"') [[likely]] {
      const std::size_t end = plain_text_end(doc_, pos_ + 1);
      if (end < doc_.size() && doc_[end] == '"') [[likely]] {
        out.assign(doc_.data() + pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        return {};
      }
      // An entity tag is written as a quoted text, "\"<plain>\"": taken in one piece too.
      if (end + 2 < doc_.size() && end == pos_ + 1 && doc_[end] == '\\' && doc_[end + 1] == '"') {
        const std::size_t inner_end = plain_text_end(doc_, end + 2);
        if (inner_end + 2 < doc_.size() && doc_[inner_end] == '\\' && doc_[inner_end + 1] == '"' &&
            doc_[inner_end + 2] == '"') {
          const std::size_t inner = inner_end - end - 2;
          out.resize(inner + 2);
          out.front() = '"';
          std::memcpy(out.data() + 1, doc_.data() + end + 2, inner);
          out.back() = '"';
          pos_ = inner_end + 3;
          return {};
        }
      }
    }
    return read_text_general(out);
  }
  Status read_i32(std::int32_t& out);
  Status read_i64(std::int64_t& out);
  Status read_u32(std::uint32_t& out);
  Status read_u64(std::uint64_t& out);
  Status read_bool(bool& out);
  Status read_optional_u32(std::optional<std::uint32_t>& out);  // null gives nullopt
  Status read_text_map(TextMap& out);                            // null gives an empty map
  // Skips one well-formed value of any type.
  Status skip_value() { return skip_value_as(false); }
  // Skips one value as a reader that keeps it would read it: well formed, and every text in it,
  // member names included, valid UTF-8 (else "invalid unicode code point").
  Status skip_value_checked() { return skip_value_as(true); }
  // Consumes a JSON null if one comes next; true when it did.
  Decoded<bool> take_null() {
    if (peek_ws() != 'n') return false;
    return take_null_ident();
  }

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
  // The same, with the key seen where it lies in the document when it has no escapes (else
  // decoded into `scratch`); `key` is valid until the next call.
  Decoded<bool> next_key_view(bool& first, std::string_view& key, std::string& scratch) {
    // The usual member start, `"Key"` first or `,"Key"` after, with a plain key: read here;
    // anything else the general way from the same position.
    std::size_t at = pos_;
    if (!first && at < doc_.size() && doc_[at] == ',') ++at;
    else if (!first) at = doc_.size();
    if (at < doc_.size() && doc_[at] == '"') [[likely]] {
      const std::size_t end = plain_text_end(doc_, at + 1);
      if (end < doc_.size() && doc_[end] == '"') [[likely]] {
        key = doc_.substr(at + 1, end - at - 1);
        pos_ = end + 1;
        first = false;
        return true;
      }
    }
    return next_key_view_general(first, key, scratch);
  }
  // ---- the compact form, byte for byte ---------------------------------------------------------
  // A service writes its records without whitespace and its members in one order. These read
  // that form where the document has it exactly, and consume nothing when it does not, so the
  // caller can go on the general way from the same position.
  //
  // Consumes `literal` when the document continues with exactly these bytes.
  bool take_literal(std::string_view literal) noexcept {
    if (doc_.size() - pos_ >= literal.size() && same_bytes(doc_.data() + pos_, literal.data(), literal.size())) {
      pos_ += literal.size();
      return true;
    }
    return false;
  }
  // Opens an object when '{' is the very next byte and the nesting allows one more level.
  bool take_object_start() noexcept {
    if (pos_ < doc_.size() && doc_[pos_] == '{' && depth_ + 1 <= kMaxNesting) {
      ++pos_;
      ++depth_;
      return true;
    }
    return false;
  }
  // Closes an object when '}' is the very next byte.
  bool take_object_end() noexcept {
    if (pos_ < doc_.size() && doc_[pos_] == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    return false;
  }
  // A text without escapes or bytes above ASCII, seen where it lies (valid while the document is).
  bool take_plain_text(std::string_view& out) noexcept {
    if (pos_ < doc_.size() && doc_[pos_] == '"') {
      const std::size_t end = plain_text_end(doc_, pos_ + 1);
      if (end < doc_.size() && doc_[end] == '"') {
        out = doc_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        return true;
      }
    }
    return false;
  }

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
  Status read_text_general(std::string& out);
  Decoded<bool> take_null_ident();
  Decoded<bool> next_key_view_general(bool& first, std::string_view& key, std::string& scratch);
  // The first position at or after `pos` that is not plain ASCII text inside a string (a quote, a
  // backslash, a control character or a byte of 0x80 and above), or the end of `doc`. Eight bytes
  // are tested at a time: the four masks mark such bytes with their high bit. A borrow can only
  // mark a byte above one that really is such a byte, so the lowest marked byte is the answer.
  [[gnu::always_inline]] static std::size_t plain_text_end(std::string_view doc, std::size_t pos) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (pos + 8 <= doc.size()) {
      std::uint64_t word;
      std::memcpy(&word, doc.data() + pos, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      const std::uint64_t stop = zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\')) |
                                 ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs);
      if (stop != 0) return pos + static_cast<std::size_t>(std::countr_zero(stop)) / 8;
      pos += 8;
    }
    while (pos < doc.size()) {
      const auto c = static_cast<unsigned char>(doc[pos]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos;
    }
    return pos;
  }
  // Equality of two short byte ranges (member leads are 5 to 20 bytes) in word loads, the last one
  // overlapping, instead of a library call per member.
  [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    auto load8 = [](const char* p) {
      std::uint64_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    };
    auto load4 = [](const char* p) {
      std::uint32_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    };
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        if (load8(a + i) != load8(b + i)) return false;
      }
      return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  Status member_colon_failure();
  // The separator step shared by objects and arrays: false when `close` is next (not consumed),
  // true with the comma consumed (after the first item) when another item follows.
  Decoded<bool> next_item(bool& first, char close, std::string_view eof_message, std::string_view expected_separator);
  DecodeError error_at(std::size_t pos, std::string message) const;
  Status parse_ident(std::string_view rest);
  Status parse_string(std::string* out, bool check_utf8);
  [[gnu::noinline]] Status parse_string_general(std::string* out, bool check_utf8);
  Decoded<Number> parse_number();
  Status skip_value_as(bool check_utf8);
  Status skip_nested(bool check_utf8);
  template <class T>
  Status read_integer(T& out, std::string_view name);
  Decoded<std::string> describe_value();

  // "<kind> <text>" when values are quoted, "<kind>" alone otherwise.
  std::string worded(std::string_view kind, std::string_view text) const;

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  ValueWording wording_ = ValueWording::quoted;
};

// The Rust-style debug form of a text in error messages: quoted, with \" \\ \n \r \t escaped.
std::string quoted_for_message(std::string_view text);

}  // namespace qoz::sdk::records
