#include "sdk/records/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qoz::sdk::records {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string DecodeError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string quoted_for_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// A parsed JSON number: an unsigned or negative integer that fits 64 bits, or anything else
// (fraction, exponent, or an integer too large), kept as its text.
struct JsonReader::Number {
  enum class Kind { unsigned_int, negative_int, other } kind;
  std::uint64_t magnitude = 0;  // unsigned_int: value; negative_int: -value
  std::string_view text;
};

DecodeError JsonReader::error_at(std::size_t pos, std::string message) const {
  pos = std::min(pos, doc_.size());
  const std::string_view before = doc_.substr(0, pos);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  return DecodeError{std::move(message), static_cast<std::uint32_t>(line),
                     static_cast<std::uint32_t>(pos - line_start)};
}

DecodeError JsonReader::error_here(std::string message) const {
  return error_at(pos_ + 1, std::move(message));
}

DecodeError JsonReader::error_consumed(std::string message) const {
  return error_at(pos_, std::move(message));
}

int JsonReader::skip_ws() {
  while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
  return pos_ < doc_.size() ? static_cast<unsigned char>(doc_[pos_]) : -1;
}

Status JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= doc_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    if (doc_[pos_] != expected) return std::unexpected(error_here("expected ident"));
    ++pos_;
  }
  return {};
}

Status JsonReader::parse_string(std::string* out, bool check_utf8) {
  // pos_ is just past the opening quote. Most texts are plain ASCII up to their closing quote:
  // they are taken in one piece here, and everything else goes the general way.
  const std::size_t run = plain_text_end(doc_, pos_);
  if (run < doc_.size() && doc_[run] == '"') [[likely]] {
    if (out) out->append(doc_.data() + pos_, run - pos_);
    pos_ = run + 1;
    return {};
  }
  return parse_string_general(out, check_utf8);
}

Status JsonReader::parse_string_general(std::string* out, bool check_utf8) {
  // Texts with escapes are mostly short quoted tags ("\"<32 hex digits>\""): room for them at
  // once instead of growing twice.
  if (out != nullptr && out->capacity() < 64) out->reserve(64);
  for (;;) {
    std::size_t run = plain_text_end(doc_, pos_);
    while (run < doc_.size()) {
      // Only a byte that ends the run or starts a multi-byte sequence stops the skip.
      const auto c = static_cast<unsigned char>(doc_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (!check_utf8) {
        run = plain_text_end(doc_, run + 1);
        continue;
      }
      char32_t cp;
      const std::size_t len = base::decode_utf8(doc_, run, cp);
      if (len == 0) {
        pos_ = run;
        return std::unexpected(error_here("invalid unicode code point"));
      }
      run = plain_text_end(doc_, run + len);
    }
    if (out) out->append(doc_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= doc_.size()) return std::unexpected(error_consumed(std::string(kEofString)));
    const char c = doc_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') {
      return std::unexpected(
          error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++pos_;
    if (pos_ >= doc_.size()) return std::unexpected(error_consumed(std::string(kEofString)));
    const char esc = doc_[pos_++];
    char simple = 0;
    switch (esc) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default:
        --pos_;
        return std::unexpected(error_here("invalid escape"));
    }
    if (simple != 0) {
      if (out) out->push_back(simple);
      continue;
    }
    auto read_hex4 = [this]() -> Decoded<std::uint32_t> {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        if (pos_ >= doc_.size()) return std::unexpected(error_consumed(std::string(kEofString)));
        const int h = base::hex_digit_value(doc_[pos_]);
        if (h < 0) return std::unexpected(error_here("invalid escape"));
        v = (v << 4) | static_cast<std::uint32_t>(h);
        ++pos_;
      }
      return v;
    };
    auto first = read_hex4();
    if (!first) return std::unexpected(std::move(first.error()));
    std::uint32_t cp = *first;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(error_consumed("lone leading surrogate in hex escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 1 >= doc_.size() || doc_[pos_] != '\\' || doc_[pos_ + 1] != 'u') {
        if (pos_ >= doc_.size() || (pos_ + 1 >= doc_.size() && doc_[pos_] == '\\')) {
          return std::unexpected(error_consumed(std::string(kEofString)));
        }
        return std::unexpected(error_consumed("unexpected end of hex escape"));
      }
      pos_ += 2;
      auto second = read_hex4();
      if (!second) return std::unexpected(std::move(second.error()));
      if (*second < 0xDC00 || *second > 0xDFFF) {
        return std::unexpected(error_consumed("lone leading surrogate in hex escape"));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    if (out) base::append_utf8(*out, cp);
  }
}

Decoded<JsonReader::Number> JsonReader::parse_number() {
  const std::size_t start = pos_;
  Number n{Number::Kind::unsigned_int, 0, {}};
  bool negative = false;
  if (doc_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= doc_.size()) return std::unexpected(error_consumed(std::string(kEofValue)));
  }
  if (!is_digit(doc_[pos_])) return std::unexpected(error_here("invalid number"));
  bool overflow = false;
  if (doc_[pos_] == '0') {
    ++pos_;
    if (pos_ < doc_.size() && is_digit(doc_[pos_])) {
      return std::unexpected(error_here("invalid number"));
    }
  } else {
    while (pos_ < doc_.size() && is_digit(doc_[pos_])) {
      const auto d = static_cast<std::uint64_t>(doc_[pos_] - '0');
      if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) n.magnitude = n.magnitude * 10 + d;
      ++pos_;
    }
  }
  bool fractional = false;
  if (pos_ < doc_.size() && doc_[pos_] == '.') {
    fractional = true;
    ++pos_;
    if (pos_ >= doc_.size()) return std::unexpected(error_consumed(std::string(kEofValue)));
    if (!is_digit(doc_[pos_])) return std::unexpected(error_here("invalid number"));
    while (pos_ < doc_.size() && is_digit(doc_[pos_])) ++pos_;
  }
  if (pos_ < doc_.size() && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
    fractional = true;
    ++pos_;
    if (pos_ < doc_.size() && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
    if (pos_ >= doc_.size()) return std::unexpected(error_consumed(std::string(kEofValue)));
    if (!is_digit(doc_[pos_])) return std::unexpected(error_here("invalid number"));
    while (pos_ < doc_.size() && is_digit(doc_[pos_])) ++pos_;
  }
  n.text = doc_.substr(start, pos_ - start);
  if (fractional || overflow) {
    const std::string text(n.text);
    const double value = std::strtod(text.c_str(), nullptr);
    if (std::isinf(value)) return std::unexpected(error_consumed("number out of range"));
    n.kind = Number::Kind::other;
  } else if (negative) {
    if (n.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::Kind::other;
    } else {
      n.kind = n.magnitude == 0 ? Number::Kind::unsigned_int : Number::Kind::negative_int;
    }
  }
  return n;
}

std::string JsonReader::worded(std::string_view kind, std::string_view text) const {
  if (wording_ == ValueWording::kind_only) return std::string(kind);
  return fmt::format("{} {}", kind, text);
}

Decoded<std::string> JsonReader::describe_value() {
  const int c = peek_ws();
  if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
  switch (c) {
    case 'n':
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
      return std::string("null");
    case 't':
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return std::unexpected(std::move(s.error()));
      return worded("boolean", "`true`");
    case 'f':
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return std::unexpected(std::move(s.error()));
      return worded("boolean", "`false`");
    case '"': {
      ++pos_;
      std::string text;
      if (auto s = parse_string(&text, true); !s) return std::unexpected(std::move(s.error()));
      if (wording_ == ValueWording::kind_only) return std::string("string");
      return "string " + quoted_for_message(text);
    }
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default:
      break;
  }
  if (c == '-' || is_digit(static_cast<char>(c))) {
    auto n = parse_number();
    if (!n) return std::unexpected(std::move(n.error()));
    const std::string text = fmt::format("`{}`", n->text);
    return worded(n->kind == Number::Kind::other ? "floating point" : "integer", text);
  }
  return std::unexpected(error_here("expected value"));
}

DecodeError JsonReader::invalid_type(std::string_view expected) {
  auto what = describe_value();
  if (!what) return std::move(what.error());
  return error_consumed(fmt::format("invalid type: {}, expected {}", *what, expected));
}

Status JsonReader::read_text_general(std::string& out) {
  const int c = peek_ws();
  if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
  if (c != '"') return std::unexpected(invalid_type("a string"));
  ++pos_;
  out.clear();
  return parse_string(&out, true);
}

template <class T>
Status JsonReader::read_integer(T& out, std::string_view name) {
  const int c = peek_ws();
  if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
  if (c != '-' && !is_digit(static_cast<char>(c))) return std::unexpected(invalid_type(name));
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::other:
      return std::unexpected(
          error_consumed(fmt::format("invalid type: {}, expected {}",
                                     worded("floating point", fmt::format("`{}`", n->text)), name)));
    case Number::Kind::unsigned_int:
      if (n->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(n->magnitude);
        return {};
      }
      break;
    case Number::Kind::negative_int:
      if constexpr (std::is_signed_v<T>) {
        if (n->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1) {
          out = static_cast<T>(-static_cast<std::int64_t>(n->magnitude - 1) - 1);
          return {};
        }
      }
      break;
  }
  return std::unexpected(
      error_consumed(fmt::format("invalid value: {}, expected {}", worded("integer", fmt::format("`{}`", n->text)),
                                 name)));
}

Status JsonReader::read_i32(std::int32_t& out) { return read_integer(out, "i32"); }
Status JsonReader::read_i64(std::int64_t& out) { return read_integer(out, "i64"); }
Status JsonReader::read_u32(std::uint32_t& out) { return read_integer(out, "u32"); }
Status JsonReader::read_u64(std::uint64_t& out) { return read_integer(out, "u64"); }

Status JsonReader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
  if (c == 't') {
    ++pos_;
    if (auto s = parse_ident("rue"); !s) return s;
    out = true;
    return {};
  }
  if (c == 'f') {
    ++pos_;
    if (auto s = parse_ident("alse"); !s) return s;
    out = false;
    return {};
  }
  return std::unexpected(invalid_type("a boolean"));
}

Decoded<bool> JsonReader::take_null_ident() {
  ++pos_;
  if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Status JsonReader::read_optional_u32(std::optional<std::uint32_t>& out) {
  auto null = take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  std::uint32_t value = 0;
  if (auto s = read_u32(value); !s) return s;
  out = value;
  return {};
}

Status JsonReader::read_text_map(TextMap& out) {
  out.clear();
  auto null = take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return {};
  if (peek_ws() != '{') {
    if (pos_ >= doc_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    return std::unexpected(invalid_type("a map"));
  }
  if (auto s = begin_object(); !s) return s;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = member_colon(); !s) return s;
    std::string value;
    if (auto s = read_text(value); !s) return s;
    out.insert_or_assign(std::move(key), std::move(value));
    key.clear();
  }
  return end_object();
}

Status JsonReader::begin_object() {
  if (peek_ws() != '{') return std::unexpected(invalid_type("a map"));
  if (depth_ + 1 > kMaxNesting) return std::unexpected(error_here("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

Status JsonReader::begin_array() {
  if (peek_ws() != '[') return std::unexpected(invalid_type("a sequence"));
  if (depth_ + 1 > kMaxNesting) return std::unexpected(error_here("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

Decoded<bool> JsonReader::next_item(bool& first, char close, std::string_view eof_message,
                                    std::string_view expected_separator) {
  int c = peek_ws();
  if (c < 0) return std::unexpected(error_here(std::string(eof_message)));
  if (c == close) return false;
  if (!first) {
    if (c != ',') return std::unexpected(error_here(std::string(expected_separator)));
    ++pos_;
    c = peek_ws();
    if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
    if (c == close) return std::unexpected(error_here("trailing comma"));
  }
  first = false;
  return true;
}

Decoded<bool> JsonReader::next_key(bool& first, std::string& key) {
  auto more = next_item(first, '}', kEofObject, "expected `,` or `}`");
  if (!more || !*more) return more;
  if (peek_ws() != '"') return std::unexpected(error_here("key must be a string"));
  ++pos_;
  key.clear();
  if (auto s = parse_string(&key, true); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Decoded<bool> JsonReader::next_key_view_general(bool& first, std::string_view& key, std::string& scratch) {
  auto more = next_item(first, '}', kEofObject, "expected `,` or `}`");
  if (!more || !*more) return more;
  if (peek_ws() != '"') return std::unexpected(error_here("key must be a string"));
  ++pos_;
  const std::size_t run = plain_text_end(doc_, pos_);
  if (run < doc_.size() && doc_[run] == '"') [[likely]] {
    key = doc_.substr(pos_, run - pos_);
    pos_ = run + 1;
    return true;
  }
  scratch.clear();
  if (auto s = parse_string_general(&scratch, true); !s) return std::unexpected(std::move(s.error()));
  key = scratch;
  return true;
}

Status JsonReader::member_colon_failure() {
  if (peek_ws() < 0) return std::unexpected(error_here(std::string(kEofObject)));
  return std::unexpected(error_here("expected `:`"));
}

Status JsonReader::end_object() {
  const int c = peek_ws();
  if (c < 0) return std::unexpected(error_here(std::string(kEofObject)));
  if (c == '}') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == ',') return std::unexpected(error_here("trailing comma"));
  return std::unexpected(error_here("trailing characters"));
}

Decoded<bool> JsonReader::next_element(bool& first) {
  return next_item(first, ']', kEofList, "expected `,` or `]`");
}

Status JsonReader::end_array() {
  int c = peek_ws();
  if (c < 0) return std::unexpected(error_here(std::string(kEofList)));
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    c = peek_ws();
    if (c == ']') return std::unexpected(error_here("trailing comma"));
  }
  return std::unexpected(error_here("trailing characters"));
}

Status JsonReader::finish() {
  if (peek_ws() >= 0) return std::unexpected(error_here("trailing characters"));
  return {};
}

Status JsonReader::skip_nested(bool check_utf8) {
  const char open = doc_[pos_];
  if (open == '[') {
    if (auto s = begin_array(); !s) return s;
    bool first = true;
    for (;;) {
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto s = skip_value_as(check_utf8); !s) return s;
    }
    return end_array();
  }
  if (auto s = begin_object(); !s) return s;
  bool first = true;
  for (;;) {
    int c = peek_ws();
    if (c < 0) return std::unexpected(error_here(std::string(kEofObject)));
    if (c == '}') break;
    if (!first) {
      if (c != ',') return std::unexpected(error_here("expected `,` or `}`"));
      ++pos_;
      c = peek_ws();
      if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
      if (c == '}') return std::unexpected(error_here("trailing comma"));
    }
    first = false;
    if (c != '"') return std::unexpected(error_here("key must be a string"));
    ++pos_;
    if (auto s = parse_string(nullptr, check_utf8); !s) return s;
    if (auto s = member_colon(); !s) return s;
    if (auto s = skip_value_as(check_utf8); !s) return s;
  }
  return end_object();
}

Status JsonReader::skip_value_as(bool check_utf8) {
  const int c = peek_ws();
  if (c < 0) return std::unexpected(error_here(std::string(kEofValue)));
  switch (c) {
    case 'n': ++pos_; return parse_ident("ull");
    case 't': ++pos_; return parse_ident("rue");
    case 'f': ++pos_; return parse_ident("alse");
    case '"': ++pos_; return parse_string(nullptr, check_utf8);
    case '[':
    case '{': return skip_nested(check_utf8);
    default: break;
  }
  if (c == '-' || is_digit(static_cast<char>(c))) {
    auto n = parse_number();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }
  return std::unexpected(error_here("expected value"));
}

}  // namespace qoz::sdk::records
