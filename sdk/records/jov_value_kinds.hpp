// Value kinds of the directory-service records beyond those of the JSON reader: optional texts,
// optional integers and optional nested records, each taking JSON null as absent.
#pragma once

#include <optional>
#include <string>

#include "sdk/records/json_reader.hpp"

namespace qoz::sdk::records::jov {

inline Status read_optional_text(JsonReader& reader, std::optional<std::string>& out) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  std::string value;
  if (auto s = reader.read_text(value); !s) return s;
  out = std::move(value);
  return {};
}

inline Status read_optional_u64(JsonReader& reader, std::optional<std::uint64_t>& out) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  std::uint64_t value = 0;
  if (auto s = reader.read_u64(value); !s) return s;
  out = value;
  return {};
}

template <class R, class F>
Status read_optional_record(JsonReader& reader, std::optional<R>& out, F&& decode) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  R value{};
  if (auto s = decode(reader, value); !s) return s;
  out = std::move(value);
  return {};
}

}  // namespace qoz::sdk::records::jov
