#include "emulator/http_types.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "emulator/text_util.hpp"

namespace qoz::emulator {

const std::string* Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::iequals_ascii(n, name)) return &v;
  }
  return nullptr;
}

std::string Request::header_or(std::string_view name, std::string_view fallback) const {
  const auto* v = header(name);
  return v ? *v : std::string(fallback);
}

bool Request::has_query(std::string_view name) const { return query_value(name) != nullptr; }

const std::string* Request::query_value(std::string_view name) const {
  for (const auto& [n, v] : query) {
    if (n == name) return &v;
  }
  return nullptr;
}

void Response::set(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (base::iequals_ascii(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::expected<std::optional<ByteRange>, RangeNotSatisfiable> parse_byte_range(const std::string* header,
                                                                              std::uint64_t size) {
  if (header == nullptr) return std::nullopt;
  std::string_view r = base::trim_ascii_space(*header);
  if (!r.starts_with("bytes=")) return std::nullopt;
  r.remove_prefix(6);
  if (r.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = r.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first_text = base::trim_ascii_space(r.substr(0, dash));
  const auto last_text = base::trim_ascii_space(r.substr(dash + 1));
  if (first_text.empty()) {
    const auto suffix = parse_u64(last_text);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return std::unexpected(RangeNotSatisfiable{});
    return ByteRange{size - std::min(*suffix, size), size - 1};
  }
  const auto first = parse_u64(first_text);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto l = parse_u64(last_text);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= size) return std::unexpected(RangeNotSatisfiable{});
  return ByteRange{*first, last};
}

std::pair<std::uint64_t, std::uint64_t> answer_range(Response& resp, const std::optional<ByteRange>& range,
                                                     std::uint64_t size) {
  std::pair<std::uint64_t, std::uint64_t> slice{0, size};
  if (range) {
    resp.status = 206;
    resp.set("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, size));
    slice = {range->first, range->last - range->first + 1};
  }
  resp.set("Accept-Ranges", "bytes");
  return slice;
}

}  // namespace qoz::emulator
