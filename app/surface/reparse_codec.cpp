#include "app/surface/reparse_codec.hpp"

#include <algorithm>
#include <cstring>

#include "platform/fsp/wide.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;

namespace {

constexpr std::uint32_t kSymlinkTag = 0xA000000C;
constexpr std::uint32_t kRelativeFlag = 1;
constexpr std::size_t kMaxNameUnits = 0x7FFF;
constexpr std::size_t kMaxDataAfterHeader = 16376;  // 16,384 minus the first 8 bytes

std::uint16_t read_u16(std::span<const std::byte> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[at]) |
                                    (std::to_integer<unsigned>(bytes[at + 1]) << 8));
}
std::uint32_t read_u32(std::span<const std::byte> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(read_u16(bytes, at)) | (static_cast<std::uint32_t>(read_u16(bytes, at + 2)) << 16);
}
void put_u16(std::vector<std::byte>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::byte>(value & 0xFF);
  out[at + 1] = static_cast<std::byte>(value >> 8);
}
void put_u32(std::vector<std::byte>& out, std::size_t at, std::uint32_t value) {
  put_u16(out, at, static_cast<std::uint16_t>(value & 0xFFFF));
  put_u16(out, at + 2, static_cast<std::uint16_t>(value >> 16));
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string replace_all(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

bool starts_with_separator(std::string_view text) {
  return !text.empty() && (text.front() == '\\' || text.front() == '/');
}

// Rooted at one separator without a drive, a server or the "\??\" prefix: the host's own
// absolute paths ("/srv/x" arrives as "\srv\x").
bool is_host_rooted(std::string_view text) {
  if (!starts_with_separator(text) || text.starts_with("\\??\\")) return false;
  return text.size() == 1 || (text[1] != '\\' && text[1] != '/');
}

}  // namespace

std::expected<std::string, NTSTATUS> decode_reparse_name(std::span<const std::byte> path_buffer,
                                                         std::uint16_t offset, std::uint16_t length) {
  if ((offset % 2) != 0 || (length % 2) != 0 ||
      static_cast<std::size_t>(offset) + length > path_buffer.size()) {
    return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  }
  std::u16string units(length / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(read_u16(path_buffer, offset + 2 * i));
  auto text = fsp::utf16_to_utf8(units);
  if (!text) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  return std::move(*text);
}

std::expected<std::string, NTSTATUS> normalize_reparse_target(std::string_view text) {
  std::string result;
  if (text.starts_with("\\??\\UNC\\")) {
    result = "\\\\" + std::string(text.substr(8));
  } else {
    if (text.starts_with("\\??\\")) text.remove_prefix(4);
    result = replace_all(text, '/', '\\');
  }
  if (result.size() >= 3 && is_ascii_letter(result[0]) && result[1] == ':' && result[2] == '\\') return result;
  if (result.starts_with("\\\\")) {
    std::string_view rest = std::string_view(result).substr(2);
    const auto cut = rest.find('\\');
    if (cut != std::string_view::npos && cut > 0) {
      std::string_view share = rest.substr(cut + 1);
      share = share.substr(0, share.find('\\'));
      if (!share.empty()) return result;
    }
  }
  return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
}

std::expected<std::string, NTSTATUS> parse_reparse_buffer(std::span<const std::byte> buffer) {
  if (buffer.size() < kReparseHeaderSize || buffer.size() > kMaxReparseBufferSize) {
    return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  }
  if (read_u32(buffer, 0) != kSymlinkTag) return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
  const std::uint16_t data_length = read_u16(buffer, 4);
  if (data_length < 12 || data_length != buffer.size() - 8) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  const auto path = buffer.subspan(kReparseHeaderSize);
  auto substitute = decode_reparse_name(path, read_u16(buffer, 8), read_u16(buffer, 10));
  if (!substitute) return std::unexpected(substitute.error());
  auto print = decode_reparse_name(path, read_u16(buffer, 12), read_u16(buffer, 14));
  if (!print) return std::unexpected(print.error());

  std::string target;
  switch (read_u32(buffer, 16)) {
    case 0: {
      if (is_host_rooted(*substitute) && substitute->find(':') == std::string::npos) {
        target = replace_all(*substitute, '\\', '/');
        break;
      }
      auto normalized = normalize_reparse_target(*substitute);
      if (!normalized) return std::unexpected(normalized.error());
      target = std::move(*normalized);
      break;
    }
    case kRelativeFlag:
      if (starts_with_separator(*substitute) || substitute->find(':') != std::string::npos) {
        return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
      }
      target = replace_all(*substitute, '\\', '/');
      break;
    default:
      return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  }
  if (target.empty() || target.find('\0') != std::string::npos) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  return target;
}

std::expected<std::vector<std::byte>, NTSTATUS> build_reparse_buffer(std::string_view target,
                                                                     bool link_platform_windows) {
  if (target.empty() || target.find('\0') != std::string_view::npos) {
    return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  }
  std::string substitute;
  std::string print;
  std::uint32_t flags = 0;
  if (link_platform_windows && target.size() > 1 && (target.starts_with("\\\\") || target[1] == ':')) {
    auto normalized = normalize_reparse_target(target);
    if (!normalized) return std::unexpected(normalized.error());
    print = std::move(*normalized);
    substitute = print.starts_with("\\\\") ? "\\??\\UNC\\" + print.substr(2) : "\\??\\" + print;
  } else if (target.front() == '/' && is_host_rooted(target) && target.find('\\') == std::string_view::npos &&
             target.find(':') == std::string_view::npos) {
    // An absolute path of the host: a rooted absolute link, stored and given back in POSIX form.
    print = replace_all(target, '/', '\\');
    substitute = print;
  } else {
    if (starts_with_separator(target) || target.find(':') != std::string_view::npos) {
      return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
    }
    if (!link_platform_windows && target.find('\\') != std::string_view::npos) {
      return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
    }
    print = replace_all(target, '/', '\\');
    substitute = print;
    flags = kRelativeFlag;
  }
  auto substitute16 = fsp::utf8_to_utf16(substitute);
  auto print16 = fsp::utf8_to_utf16(print);
  if (!substitute16 || !print16) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  if (substitute16->size() > kMaxNameUnits || print16->size() > kMaxNameUnits) {
    return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  }
  const std::size_t substitute_bytes = 2 * substitute16->size();
  const std::size_t print_bytes = 2 * print16->size();
  if (12 + substitute_bytes + print_bytes > kMaxDataAfterHeader) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);

  std::vector<std::byte> out(kReparseHeaderSize + substitute_bytes + print_bytes);
  put_u32(out, 0, kSymlinkTag);
  put_u16(out, 4, static_cast<std::uint16_t>(12 + substitute_bytes + print_bytes));
  put_u16(out, 6, 0);
  put_u16(out, 8, 0);
  put_u16(out, 10, static_cast<std::uint16_t>(substitute_bytes));
  put_u16(out, 12, static_cast<std::uint16_t>(substitute_bytes));
  put_u16(out, 14, static_cast<std::uint16_t>(print_bytes));
  put_u32(out, 16, flags);
  std::size_t at = kReparseHeaderSize;
  for (char16_t unit : *substitute16) { put_u16(out, at, unit); at += 2; }
  for (char16_t unit : *print16) { put_u16(out, at, unit); at += 2; }
  return out;
}

}  // namespace qoz::app::surface
