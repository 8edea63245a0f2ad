#include "app/surface/windows_path.hpp"

#include "platform/fsp/wide.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;

platform::fsp::NTSTATUS path_split_status(PathSplitError error) noexcept {
  switch (error) {
    case PathSplitError::invalid_utf16:
    case PathSplitError::invalid_name: return fsp::STATUS_OBJECT_NAME_INVALID;
    case PathSplitError::component_too_long:
    case PathSplitError::path_too_long: return fsp::STATUS_NAME_TOO_LONG;
  }
  return fsp::STATUS_OBJECT_NAME_INVALID;
}

std::expected<std::string, PathSplitError> validate_path_component(std::u16string_view component) {
  if (component.empty()) return std::unexpected(PathSplitError::invalid_name);
  for (char16_t unit : component) {
    if (unit == u'\0' || unit == u'/' || unit == u':') return std::unexpected(PathSplitError::invalid_name);
  }
  if (component.size() > kMaxComponentUnits) return std::unexpected(PathSplitError::component_too_long);
  auto text = fsp::utf16_to_utf8(component);
  if (!text) return std::unexpected(PathSplitError::invalid_utf16);
  if (*text == "." || *text == "..") return std::unexpected(PathSplitError::invalid_name);
  return std::move(*text);
}

std::expected<std::vector<std::string>, PathSplitError> split_windows_path(std::u16string_view path) {
  if (path.size() > kMaxPathUnits) return std::unexpected(PathSplitError::path_too_long);
  std::vector<std::string> components;
  if (path.empty() || path == u"\\") return components;
  if (path.front() != u'\\') return std::unexpected(PathSplitError::invalid_name);
  std::u16string_view rest = path.substr(1);
  while (true) {
    const auto cut = rest.find(u'\\');
    auto component = validate_path_component(rest.substr(0, cut));
    if (!component) return std::unexpected(component.error());
    components.push_back(std::move(*component));
    if (cut == std::u16string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return components;
}

}  // namespace qoz::app::surface
