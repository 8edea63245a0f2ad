#include "emulator/http_types.hpp"

#include "emulator/text_util.hpp"

namespace qoz::emulator {

const std::string* Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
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
    if (iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace qoz::emulator
