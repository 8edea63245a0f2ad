#include "platform/fsp/reparse.hpp"

#include <algorithm>
#include <cstring>

#include "platform/fsp/file_system.hpp"
#include "platform/fsp/wide.hpp"

namespace qoz::platform::fsp {
namespace {

constexpr std::size_t kHeader = 20;
constexpr int kMaxLinksFollowed = 32;

std::uint16_t get16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) |
                                    (std::to_integer<unsigned>(p[1]) << 8));
}
std::uint32_t get32(const std::byte* p) {
  return static_cast<std::uint32_t>(get16(p)) | (static_cast<std::uint32_t>(get16(p + 2)) << 16);
}
void put16(std::byte* p, std::uint16_t v) {
  p[0] = static_cast<std::byte>(v);
  p[1] = static_cast<std::byte>(v >> 8);
}
void put32(std::byte* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v));
  put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

std::expected<std::u16string, NTSTATUS> name_at(std::span<const std::byte> data,
                                                std::size_t offset, std::size_t length) {
  if ((offset % 2) != 0 || (length % 2) != 0 || kHeader + offset + length > data.size()) {
    return std::unexpected(STATUS_INVALID_PARAMETER);
  }
  std::u16string name(length / 2, u'\0');
  std::memcpy(name.data(), data.data() + kHeader + offset, length);
  return name;
}

}  // namespace

std::expected<std::vector<std::byte>, NTSTATUS> symlink_reparse_data(std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) {
    return std::unexpected(STATUS_INVALID_PARAMETER);
  }
  auto wide = utf8_to_utf16(target);
  if (!wide) return std::unexpected(STATUS_INVALID_PARAMETER);
  std::replace(wide->begin(), wide->end(), u'/', u'\\');
  const bool relative = target.front() != '/';
  const std::size_t name_bytes = wide->size() * 2;
  const std::size_t total = kHeader + 2 * name_bytes;
  if (total > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return std::unexpected(STATUS_INVALID_PARAMETER);
  std::vector<std::byte> data(total);
  put32(data.data(), IO_REPARSE_TAG_SYMLINK);
  put16(data.data() + 4, static_cast<std::uint16_t>(total - 8));
  put16(data.data() + 8, 0);
  put16(data.data() + 10, static_cast<std::uint16_t>(name_bytes));
  put16(data.data() + 12, static_cast<std::uint16_t>(name_bytes));
  put16(data.data() + 14, static_cast<std::uint16_t>(name_bytes));
  put32(data.data() + 16, relative ? SYMLINK_FLAG_RELATIVE : 0);
  std::memcpy(data.data() + kHeader, wide->data(), name_bytes);
  std::memcpy(data.data() + kHeader + name_bytes, wide->data(), name_bytes);
  return data;
}

std::expected<std::string, NTSTATUS> symlink_target(std::span<const std::byte> data) {
  if (data.size() < 8) return std::unexpected(STATUS_INVALID_PARAMETER);
  if (get32(data.data()) != IO_REPARSE_TAG_SYMLINK) {
    return std::unexpected(STATUS_NOT_A_REPARSE_POINT);
  }
  if (data.size() < kHeader || get16(data.data() + 4) + 8U > data.size()) {
    return std::unexpected(STATUS_INVALID_PARAMETER);
  }
  const bool relative = (get32(data.data() + 16) & SYMLINK_FLAG_RELATIVE) != 0;
  auto name = relative ? name_at(data, get16(data.data() + 8), get16(data.data() + 10))
                       : name_at(data, get16(data.data() + 12), get16(data.data() + 14));
  if (!name) return std::unexpected(name.error());
  // A relative link, or an absolute one rooted without a drive or server (made from a Linux
  // target), reads back with "/" separators.
  const bool rooted = !relative && !name->empty() && (*name)[0] == u'\\' &&
                      (name->size() < 2 || (*name)[1] != u'\\');
  if (relative || rooted) std::replace(name->begin(), name->end(), u'\\', u'/');
  auto text = utf16_to_utf8(*name);
  if (!text || text->empty()) return std::unexpected(STATUS_INVALID_PARAMETER);
  return *text;
}

BOOLEAN FspFileSystemFindReparsePoint(FSP_FILE_SYSTEM* FileSystem,
                                      FSP_GET_REPARSE_POINT_BY_NAME GetReparsePointByName,
                                      PVOID Context, PWSTR FileName, UINT32* PReparsePointIndex) {
  if (FileSystem == nullptr || GetReparsePointByName == nullptr || FileName == nullptr) return 0;
  const std::u16string path(wide_view(FileName));
  // Every proper prefix that ends before a separator, from the first component on.
  for (std::size_t end = 1; end < path.size(); ++end) {
    if (path[end] != u'\\') continue;
    std::u16string prefix = path.substr(0, end);
    if (nt_success(GetReparsePointByName(FileSystem, Context, prefix.data(), 1, nullptr,
                                         nullptr))) {
      if (PReparsePointIndex != nullptr) *PReparsePointIndex = static_cast<UINT32>(end);
      return 1;
    }
  }
  return 0;
}

NTSTATUS FspFileSystemResolveReparsePoints(FSP_FILE_SYSTEM* FileSystem,
                                           FSP_GET_REPARSE_POINT_BY_NAME GetReparsePointByName,
                                           PVOID Context, PWSTR FileName,
                                           UINT32 ReparsePointIndex,
                                           BOOLEAN ResolveLastPathComponent,
                                           IO_STATUS_BLOCK* PIoStatus, PVOID Buffer,
                                           SIZE_T* PSize) {
  if (FileSystem == nullptr || GetReparsePointByName == nullptr || FileName == nullptr ||
      PIoStatus == nullptr || PSize == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string path(wide_view(FileName));
  std::size_t start = std::min<std::size_t>(ReparsePointIndex, path.size());
  bool followed = false;
  std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  for (int links = 0;;) {
    bool restarted = false;
    for (std::size_t end = start + 1; end <= path.size(); ++end) {
      if (end < path.size() && path[end] != u'\\') continue;
      if (end == path.size() && !ResolveLastPathComponent) break;
      std::u16string prefix = path.substr(0, end);
      SIZE_T size = data.size();
      const NTSTATUS status = GetReparsePointByName(FileSystem, Context, prefix.data(), 0,
                                                    data.data(), &size);
      if (!nt_success(status)) continue;  // not a reparse point (or gone): keep walking
      auto target = symlink_target(std::span(data.data(), size));
      if (!target || target->front() == '/' ||
          (target->size() > 1 && (*target)[1] == ':') || ++links > kMaxLinksFollowed) {
        // A link we cannot follow inside the volume: hand its data back to the caller.
        if (Buffer == nullptr || *PSize < size) {
          *PSize = size;
          return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(Buffer, data.data(), size);
        *PSize = size;
        PIoStatus->Status = STATUS_REPARSE;
        PIoStatus->Information = get32(data.data());
        return STATUS_REPARSE;
      }
      // Splice the relative target in place of the link's name and walk again from the root.
      const std::size_t parent_end = prefix.rfind(u'\\');
      std::u16string rebuilt = path.substr(0, parent_end);
      auto wide = utf8_to_utf16(*target);
      if (!wide) return STATUS_REPARSE_POINT_NOT_RESOLVED;
      std::u16string joined = rebuilt + u'\\' + *wide;
      std::replace(joined.begin(), joined.end(), u'/', u'\\');
      joined += path.substr(end);
      // Lexically drop "." and "..".
      std::vector<std::u16string> parts;
      std::size_t at = 0;
      while (at <= joined.size()) {
        const std::size_t next = std::min(joined.find(u'\\', at), joined.size());
        std::u16string part = joined.substr(at, next - at);
        if (part == u"..") {
          if (parts.empty()) return STATUS_REPARSE_POINT_NOT_RESOLVED;
          parts.pop_back();
        } else if (!part.empty() && part != u".") {
          parts.push_back(std::move(part));
        }
        at = next + 1;
      }
      path.clear();
      for (const auto& part : parts) path += u'\\' + part;
      if (path.empty()) path.assign(1, u'\\');
      start = 0;
      followed = true;
      restarted = true;
      break;
    }
    if (!restarted) break;
  }
  if (!followed) {
    PIoStatus->Status = STATUS_SUCCESS;
    PIoStatus->Information = 0;
    return STATUS_SUCCESS;
  }
  // The resolved path, to be opened in place of FileName.
  const SIZE_T bytes = path.size() * sizeof(char16_t);
  if (Buffer == nullptr || *PSize < bytes) {
    *PSize = bytes;
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, path.data(), bytes);
  *PSize = bytes;
  PIoStatus->Status = STATUS_REPARSE;
  PIoStatus->Information = 0;
  return STATUS_REPARSE;
}

}  // namespace qoz::platform::fsp
