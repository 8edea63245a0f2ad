#include "core/config/mount_source.hpp"

#include "core/config/apply_config.hpp"

namespace qoz::fs {

std::expected<MountSource, std::string> parse_mount_source(std::string_view raw) {
  std::string_view rest = raw;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.starts_with("qoz://")) {
    return std::unexpected(std::string("挂载源格式为 /qoz/<bucket>[:/prefix]，不支持 qoz:// URI"));
  }
  if (rest.starts_with("qoz/")) rest.remove_prefix(4);

  MountSource source;
  if (const auto sep = rest.find(":/"); sep != std::string_view::npos) {
    source.bucket = std::string(rest.substr(0, sep));
    source.prefix = std::string(rest.substr(sep + 2));
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    source.bucket = std::string(rest.substr(0, colon));
    source.prefix = std::string(rest.substr(colon + 1));
  } else {
    source.bucket = std::string(rest);
  }
  if (is_blank(source.bucket)) {
    return std::unexpected(std::string("挂载源缺少桶名，格式为 /qoz/<bucket>[:/prefix]"));
  }
  return source;
}

std::expected<std::string, std::string> normalize_drive_letter(std::string_view text) {
  const bool letter = text.size() == 2 &&
                      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  if (!letter || text[1] != ':') {
    return std::unexpected(std::string("挂载点必须是盘符，例如 Z:"));
  }
  std::string drive(text);
  if (drive[0] >= 'a') drive[0] = static_cast<char>(drive[0] - 'a' + 'A');
  return drive;
}

std::expected<std::string, std::string> parse_drive_letter(std::string_view raw) {
  return normalize_drive_letter(raw);
}

}  // namespace qoz::fs
