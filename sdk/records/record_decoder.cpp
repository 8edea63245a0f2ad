#include "sdk/records/record_decoder.hpp"

#include <fmt/format.h>

namespace qoz::sdk::records {

namespace {

bool is_required(const RecordShape& shape, std::size_t index) {
  return index < 64 && ((shape.required >> index) & 1U) != 0;
}

}  // namespace

Status decode_record_members(JsonReader& reader, const RecordShape& shape, FieldDecoder field, std::uint64_t seen,
                             bool first) {
  const std::size_t fields = shape.keys.size();
  std::string_view key;
  std::string scratch;
  for (;;) {
    auto more = reader.next_key_view(first, key, scratch);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const std::size_t index = shape.field_index(key);
    if (index >= fields) {
      if (auto s = reader.member_colon(); !s) return s;
      if (auto s = reader.skip_value(); !s) return s;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) {
      return std::unexpected(
          reader.error_consumed(fmt::format("duplicate field `{}`", shape.keys[index])));
    }
    seen |= bit;
    if (auto s = reader.member_colon(); !s) return s;
    if (auto s = field(index, reader); !s) return s;
  }
  for (std::size_t i = 0; i < fields; ++i) {
    if (is_required(shape, i) && (seen & (std::uint64_t{1} << i)) == 0) {
      return std::unexpected(
          reader.error_consumed(fmt::format("missing field `{}`", shape.keys[i])));
    }
  }
  return reader.end_object();
}

namespace {

Status decode_object_form(JsonReader& reader, const RecordShape& shape, FieldDecoder field) {
  if (auto s = reader.begin_object(); !s) return s;
  return decode_record_members(reader, shape, field, 0, true);
}

Status decode_array_form(JsonReader& reader, const RecordShape& shape, FieldDecoder field) {
  if (auto s = reader.begin_array(); !s) return s;
  const std::size_t fields = shape.keys.size();
  bool first = true;
  for (std::size_t index = 0; index < fields; ++index) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      for (std::size_t rest = index; rest < fields; ++rest) {
        if (is_required(shape, rest)) {
          return std::unexpected(reader.error_consumed(
              fmt::format("invalid length {}, expected {}", rest, shape.array_form)));
        }
      }
      break;
    }
    if (auto s = field(index, reader); !s) return s;
  }
  return reader.end_array();
}

}  // namespace

Status decode_record(JsonReader& reader, const RecordShape& shape, FieldDecoder field) {
  switch (reader.peek_value_start()) {
    case '{': return decode_object_form(reader, shape, field);
    case '[': return decode_array_form(reader, shape, field);
    case '\0': return std::unexpected(reader.error_here("EOF while parsing a value"));
    default: return std::unexpected(reader.invalid_type(shape.name));
  }
}

Status read_list(JsonReader& reader, FunctionRef<Status(JsonReader&)> element) {
  const char c = reader.peek_value_start();
  if (c == '\0') return std::unexpected(reader.error_here("EOF while parsing a value"));
  if (c != '[') return std::unexpected(reader.invalid_type("a sequence"));
  if (auto s = reader.begin_array(); !s) return s;
  bool first = true;
  for (;;) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = element(reader); !s) return s;
  }
  return reader.end_array();
}

DecodeError unknown_variant(const JsonReader& reader, std::string_view got,
                            std::span<const std::string_view> variants) {
  std::string expected;
  if (variants.empty()) {
    return reader.error_consumed(fmt::format("unknown variant `{}`, there are no variants", got));
  }
  if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i != 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return reader.error_consumed(fmt::format("unknown variant `{}`, expected {}", got, expected));
}

}  // namespace qoz::sdk::records
