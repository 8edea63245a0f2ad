#include "core/bridge/xattr_meta.hpp"

#include <vector>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace qoz::fs::bridge {
namespace {

// Items split at commas outside double quotes.
std::vector<std::string_view> split_items(std::string_view body) {
  std::vector<std::string_view> items;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '"') quoted = !quoted;
    if (body[i] == ',' && !quoted) {
      items.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(body.substr(start));
  return items;
}

}  // namespace

std::string unquote_meta_text(std::string_view text) {
  const auto trimmed = base::trim_unicode_space(text);
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    return std::string(trimmed.substr(1, trimmed.size() - 2));
  }
  return std::string(trimmed);
}

std::map<std::string, std::string> parse_xattr_meta(const std::map<std::string, std::string>& user_meta) {
  std::map<std::string, std::string> out;
  const auto stored = user_meta.find("xattr");
  if (stored == user_meta.end()) return out;
  std::string decoded = base::percent_decode(stored->second);
  if (!base::is_valid_utf8(decoded)) decoded = stored->second;
  const auto text = base::trim_unicode_space(decoded);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return out;
  const auto body = base::trim_unicode_space(text.substr(1, text.size() - 2));
  if (body.empty()) return out;
  for (const auto raw : split_items(body)) {
    const auto item = base::trim_unicode_space(raw);
    if (item.empty()) continue;
    const auto colon = item.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string name = unquote_meta_text(item.substr(0, colon));
    if (name.empty()) continue;
    std::string value = unquote_meta_text(item.substr(colon + 1));
    auto bytes = base::base64_decode(value);
    out.insert_or_assign(std::move(name), bytes ? std::move(*bytes) : std::move(value));
  }
  return out;
}

}  // namespace qoz::fs::bridge
