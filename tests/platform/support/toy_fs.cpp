#include "tests/platform/support/toy_fs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/fsp/posix_map.hpp"
#include "platform/fsp/security.hpp"
#include "platform/fsp/wide.hpp"

namespace qoz::platform::fsp::testing {
namespace {

constexpr std::uint64_t kSomeTime = 133000000000000000ULL;  // 2022

std::string narrow(std::u16string_view text) { return utf16_to_utf8(text).value_or("?"); }

std::vector<std::u16string> split(std::u16string_view path) {
  std::vector<std::u16string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    if (path[at] == u'\\') {
      ++at;
      continue;
    }
    const std::size_t next = std::min(path.find(u'\\', at), path.size());
    parts.emplace_back(path.substr(at, next - at));
    at = next;
  }
  return parts;
}

ToyFs& toy(FSP_FILE_SYSTEM* fs) { return *static_cast<ToyFs*>(fs->UserContext); }
ToyHandle& handle(PVOID context) { return *static_cast<ToyHandle*>(context); }

void fill_info(const ToyNode& node, FSP_FSCTL_FILE_INFO* info) {
  *info = {};
  info->FileAttributes = node.attributes;
  if (node.link) {
    info->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    info->ReparseTag = IO_REPARSE_TAG_SYMLINK;
  } else if (node.directory) {
    info->FileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (info->FileAttributes == 0) {
    info->FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
  }
  info->FileSize = node.data.size();
  info->AllocationSize = (node.data.size() + 4095) / 4096 * 4096;
  info->CreationTime = kSomeTime;
  info->LastAccessTime = node.atime;
  info->LastWriteTime = node.mtime;
  info->ChangeTime = node.ctime;
  info->IndexNumber = node.index;
}

NTSTATUS hand_over(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR out, SIZE_T* size) {
  const SIZE_T length = GetSecurityDescriptorLength(sd);
  NTSTATUS status = STATUS_SUCCESS;
  if (size != nullptr) {
    const SIZE_T capacity = *size;
    *size = length;
    if (out != nullptr) {
      if (capacity >= length) {
        std::memcpy(out, sd, length);
      } else {
        status = STATUS_BUFFER_OVERFLOW;
      }
    }
  } else if (out != nullptr) {
    status = STATUS_INVALID_PARAMETER;
  }
  FspDeleteSecurityDescriptor(sd);
  return status;
}

}  // namespace

struct ToyFs::Impl {
  // The node at `path`, or the status a missing one gives.
  static std::shared_ptr<ToyNode> resolve(ToyFs& t, std::u16string_view path, NTSTATUS* status) {
    std::shared_ptr<ToyNode> at = t.root_;
    const auto parts = split(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!at->directory) {
        *status = STATUS_OBJECT_PATH_NOT_FOUND;
        return nullptr;
      }
      auto it = at->children.find(parts[i]);
      if (it == at->children.end()) {
        *status = i + 1 == parts.size() ? STATUS_OBJECT_NAME_NOT_FOUND
                                        : STATUS_OBJECT_PATH_NOT_FOUND;
        return nullptr;
      }
      at = it->second;
    }
    return at;
  }
  static std::shared_ptr<ToyNode> parent_of(ToyFs& t, std::u16string_view path,
                                            std::u16string* leaf, NTSTATUS* status) {
    auto parts = split(path);
    if (parts.empty()) {
      *status = STATUS_OBJECT_NAME_INVALID;
      return nullptr;
    }
    *leaf = parts.back();
    std::u16string parent_path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent_path += u"\\" + parts[i];
    auto parent = resolve(t, parent_path, status);
    if (parent != nullptr && !parent->directory) {
      *status = STATUS_NOT_A_DIRECTORY;
      return nullptr;
    }
    if (parent == nullptr && *status == STATUS_OBJECT_NAME_NOT_FOUND) {
      *status = STATUS_OBJECT_PATH_NOT_FOUND;
    }
    return parent;
  }
  static NTSTATUS install(ToyFs& t, std::shared_ptr<ToyNode> node, UINT32 access,
                          PVOID* context, FSP_FSCTL_FILE_INFO* info) {
    fill_info(*node, info);
    *context = new ToyHandle{std::move(node), access};
    ++t.open_contexts_;
    return STATUS_SUCCESS;
  }

  static NTSTATUS GetVolumeInfo(FSP_FILE_SYSTEM* fs, FSP_FSCTL_VOLUME_INFO* info) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record("GetVolumeInfo");
    if (t.volume_throws.load()) throw 42;
    if (const NTSTATUS status = t.volume_status.load(); !nt_success(status)) return status;
    *info = {};
    info->TotalSize = t.total_bytes;
    info->FreeSize = t.total_bytes / 2;
    return STATUS_SUCCESS;
  }
  static NTSTATUS GetSecurityByName(FSP_FILE_SYSTEM* fs, PWSTR name, UINT32* attributes,
                                    PSECURITY_DESCRIPTOR sd, SIZE_T* size) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record("GetSecurityByName " + narrow(wide_view(name)));
    NTSTATUS status = STATUS_SUCCESS;
    auto node = resolve(t, wide_view(name), &status);
    if (node == nullptr) return status;
    if (attributes != nullptr) {
      FSP_FSCTL_FILE_INFO info;
      fill_info(*node, &info);
      *attributes = info.FileAttributes;
    }
    if (sd == nullptr && size == nullptr) return STATUS_SUCCESS;
    PSECURITY_DESCRIPTOR made = nullptr;
    FspPosixMapPermissionsToSecurityDescriptor(node->uid, node->gid,
                                               node->mode | (node->directory ? 040000 : 0100000),
                                               &made);
    return hand_over(made, sd, size);
  }
  static NTSTATUS Create(FSP_FILE_SYSTEM* fs, PWSTR name, UINT32 options, UINT32 access,
                         UINT32 attributes, PSECURITY_DESCRIPTOR sd, UINT64,
                         PVOID* context, FSP_FSCTL_FILE_INFO* info) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record(fmt::format("Create {} 0x{:x}", narrow(wide_view(name)), options));
    // The explicit descriptor travels in the request, as the callers read it.
    const FSP_FILE_SYSTEM_OPERATION_CONTEXT* op = FspFileSystemGetOperationContext();
    if (op == nullptr || op->Request == nullptr || sd == nullptr) return STATUS_INVALID_PARAMETER;
    const auto& req = *op->Request;
    const auto& carried = req.Req.Create.SecurityDescriptor;
    if (carried.Size == 0 ||
        FSP_FSCTL_TRANSACT_REQ_HEADER_SIZE + carried.Offset + carried.Size > req.Size ||
        std::memcmp(req.Buffer + carried.Offset, sd, carried.Size) != 0) {
      return STATUS_INVALID_SECURITY_DESCR;
    }
    UINT32 uid = 0, gid = 0, mode = 0;
    if (!nt_success(FspPosixMapSecurityDescriptorToPermissions(sd, &uid, &gid, &mode))) {
      return STATUS_INVALID_SECURITY_DESCR;
    }
    std::u16string leaf;
    NTSTATUS status = STATUS_SUCCESS;
    auto parent = parent_of(t, wide_view(name), &leaf, &status);
    if (parent == nullptr) return status;
    const UINT32 disposition = options >> 24;
    if (auto it = parent->children.find(leaf); it != parent->children.end()) {
      if (disposition == FILE_CREATE || (options & FILE_DIRECTORY_FILE) || t.create_only_new) {
        return STATUS_OBJECT_NAME_COLLISION;
      }
      if (it->second->directory) return STATUS_FILE_IS_A_DIRECTORY;
      return install(t, it->second, access, context, info);
    }
    auto node = std::make_shared<ToyNode>();
    node->directory = (options & FILE_DIRECTORY_FILE) != 0;
    node->uid = uid;
    node->gid = gid;
    node->mode = mode;
    node->attributes = attributes & FILE_ATTRIBUTE_READONLY;
    node->index = t.next_index_++;
    node->atime = node->mtime = node->ctime = kSomeTime;
    parent->children[leaf] = node;
    return install(t, node, access, context, info);
  }
  static NTSTATUS Open(FSP_FILE_SYSTEM* fs, PWSTR name, UINT32 options, UINT32 access,
                       PVOID* context, FSP_FSCTL_FILE_INFO* info) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record(fmt::format("Open {} 0x{:x}", narrow(wide_view(name)), options));
    NTSTATUS status = STATUS_SUCCESS;
    auto node = resolve(t, wide_view(name), &status);
    if (node == nullptr) return status;
    if ((options & FILE_DIRECTORY_FILE) && !node->directory) return STATUS_NOT_A_DIRECTORY;
    if ((options & FILE_NON_DIRECTORY_FILE) && node->directory) {
      return STATUS_FILE_IS_A_DIRECTORY;
    }
    return install(t, node, access, context, info);
  }
  static NTSTATUS Overwrite(FSP_FILE_SYSTEM* fs, PVOID context, UINT32, BOOLEAN, UINT64,
                            FSP_FSCTL_FILE_INFO* info) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record("Overwrite");
    auto& h = handle(context);
    h.node->data.clear();
    fill_info(*h.node, info);
    return STATUS_SUCCESS;
  }
  static NTSTATUS Cleanup(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR name, ULONG flags) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record(fmt::format("Cleanup {} 0x{:x}", narrow(wide_view(name)), flags));
    if ((flags & FspCleanupDelete) == 0) {
      if (flags & FspCleanupSetLastWriteTime) handle(context).node->mtime += 1;
      return STATUS_SUCCESS;
    }
    if (const NTSTATUS status = t.delete_status.load(); !nt_success(status)) return status;
    auto& h = handle(context);
    if (h.node->directory && !h.node->children.empty()) return STATUS_DIRECTORY_NOT_EMPTY;
    std::u16string leaf;
    NTSTATUS status = STATUS_SUCCESS;
    auto parent = parent_of(t, wide_view(name), &leaf, &status);
    if (parent == nullptr) return status;
    // Only the object this handle opened goes.
    auto it = parent->children.find(leaf);
    if (it == parent->children.end() || it->second != h.node) return STATUS_FILE_INVALID;
    parent->children.erase(it);
    return STATUS_SUCCESS;
  }
  static NTSTATUS Close(FSP_FILE_SYSTEM* fs, PVOID context) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record("Close");
    if (t.on_close_) t.on_close_(*static_cast<ToyHandle*>(context)->node);
    delete static_cast<ToyHandle*>(context);
    --t.open_contexts_;
    return STATUS_SUCCESS;
  }
  // The response that answers the request in progress later; false outside a request.
  static bool later_response(FSP_FSCTL_TRANSACT_RSP& rsp) {
    const FSP_FILE_SYSTEM_OPERATION_CONTEXT* op = FspFileSystemGetOperationContext();
    if (op == nullptr || op->Request == nullptr) return false;
    rsp = FSP_FSCTL_TRANSACT_RSP{};
    rsp.Size = sizeof rsp;
    rsp.Kind = op->Request->Kind;
    rsp.Hint = op->Request->Hint;
    return true;
  }
  static NTSTATUS answer_later(ToyFs& t, std::function<void(FSP_FSCTL_TRANSACT_RSP&)> work) {
    FSP_FSCTL_TRANSACT_RSP rsp;
    if (!later_response(rsp)) return STATUS_UNEXPECTED_IO_ERROR;
    FSP_FILE_SYSTEM* fs = t.fs_;
    {
      std::lock_guard lock(t.io_mutex_);
      t.io_queue_.push_back([fs, rsp, work = std::move(work)]() mutable {
        work(rsp);
        FspFileSystemSendResponse(fs, &rsp);
      });
    }
    t.io_cv_.notify_all();
    return STATUS_PENDING;
  }
  static NTSTATUS do_read(ToyFs& t, ToyHandle& h, PVOID buffer, UINT64 offset, ULONG length,
                          ULONG* transferred) {
    std::lock_guard lock(t.mutex_);
    const auto& data = h.node->data;
    if (offset >= data.size()) return length == 0 ? STATUS_SUCCESS : STATUS_END_OF_FILE;
    const std::size_t n = std::min<std::size_t>(length, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, n);
    *transferred = static_cast<ULONG>(n);
    return STATUS_SUCCESS;
  }
  static NTSTATUS Read(FSP_FILE_SYSTEM* fs, PVOID context, PVOID buffer, UINT64 offset,
                       ULONG length, ULONG* transferred) {
    auto& t = toy(fs);
    {
      std::lock_guard lock(t.mutex_);
      t.record(fmt::format("Read {} {}", offset, length));
    }
    auto& h = handle(context);
    if (!t.async_io) return do_read(t, h, buffer, offset, length, transferred);
    if (const std::size_t piece = t.read_pieces; piece != 0) return answer_in_pieces(t, h, buffer, offset, length, piece);
    return answer_later(t, [&t, &h, buffer, offset, length](FSP_FSCTL_TRANSACT_RSP& rsp) {
      ULONG n = 0;
      rsp.IoStatus.Status = do_read(t, h, buffer, offset, length, &n);
      rsp.IoStatus.Information = n;
    });
  }
  static NTSTATUS answer_in_pieces(ToyFs& t, ToyHandle& h, PVOID buffer, UINT64 offset, ULONG length,
                                   std::size_t piece) {
    FSP_FSCTL_TRANSACT_RSP rsp;
    if (!later_response(rsp)) return STATUS_UNEXPECTED_IO_ERROR;
    FSP_FILE_SYSTEM* fs = t.fs_;
    {
      std::lock_guard lock(t.io_mutex_);
      t.io_queue_.push_back([fs, rsp, &t, &h, buffer, offset, length, piece]() mutable {
        auto bytes = std::make_shared<std::vector<std::byte>>();
        {
          std::lock_guard lock(t.mutex_);
          const auto& data = h.node->data;
          if (offset < data.size()) bytes->assign(data.begin() + static_cast<std::ptrdiff_t>(offset), data.end());
        }
        std::memset(buffer, 'X', length);
        rsp.IoStatus.Status = bytes->empty() && length != 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS;
        rsp.IoStatus.Information = static_cast<ULONG>(std::min<std::size_t>(length, bytes->size()));
        FspReadPieces pieces;
        for (std::size_t at = 0; at < bytes->size(); at += piece) {
          pieces.pieces.push_back(std::span<const std::byte>(*bytes).subspan(at, std::min(piece, bytes->size() - at)));
        }
        pieces.owner = std::move(bytes);
        FspFileSystemSendReadResponse(fs, &rsp, std::move(pieces));
      });
    }
    t.io_cv_.notify_all();
    return STATUS_PENDING;
  }
  static NTSTATUS do_write(ToyFs& t, ToyHandle& h, PVOID buffer, UINT64 offset, ULONG length,
                           BOOLEAN to_end, BOOLEAN constrained, ULONG* transferred,
                           FSP_FSCTL_FILE_INFO* info) {
    std::lock_guard lock(t.mutex_);
    auto& data = h.node->data;
    if (to_end) offset = data.size();
    // A constrained write stays within the file's size.
    if (constrained) length = offset >= data.size() ? 0 : static_cast<ULONG>(std::min<UINT64>(length, data.size() - offset));
    if (offset + length > data.size()) data.resize(offset + length);
    std::memcpy(data.data() + offset, buffer, length);
    h.node->mtime += 1;  // a write is the file's modification
    *transferred = length;
    fill_info(*h.node, info);
    return STATUS_SUCCESS;
  }
  static NTSTATUS Write(FSP_FILE_SYSTEM* fs, PVOID context, PVOID buffer, UINT64 offset,
                        ULONG length, BOOLEAN to_end, BOOLEAN constrained, ULONG* transferred,
                        FSP_FSCTL_FILE_INFO* info) {
    auto& t = toy(fs);
    {
      std::lock_guard lock(t.mutex_);
      t.record(fmt::format("Write {} {} end={}{}", offset, length, to_end, constrained ? " constrained" : ""));
    }
    auto& h = handle(context);
    if (!t.async_io) return do_write(t, h, buffer, offset, length, to_end, constrained, transferred, info);
    return answer_later(t, [&t, &h, buffer, offset, length, to_end, constrained](FSP_FSCTL_TRANSACT_RSP& rsp) {
      ULONG n = 0;
      rsp.IoStatus.Status =
          do_write(t, h, buffer, offset, length, to_end, constrained, &n, &rsp.Rsp.Write.FileInfo);
      rsp.IoStatus.Information = n;
    });
  }
  static NTSTATUS Flush(FSP_FILE_SYSTEM* fs, PVOID context, FSP_FSCTL_FILE_INFO* info) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record("Flush");
    if (const NTSTATUS status = t.flush_status.load(); !nt_success(status)) return status;
    if (context != nullptr) fill_info(*handle(context).node, info);
    return STATUS_SUCCESS;
  }
  static NTSTATUS GetFileInfo(FSP_FILE_SYSTEM* fs, PVOID context, FSP_FSCTL_FILE_INFO* info) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record("GetFileInfo");
    fill_info(*handle(context).node, info);
    return STATUS_SUCCESS;
  }
  static NTSTATUS SetBasicInfo(FSP_FILE_SYSTEM* fs, PVOID context, UINT32 attributes, UINT64,
                               UINT64 atime, UINT64 mtime, UINT64 ctime,
                               FSP_FSCTL_FILE_INFO* info) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record(fmt::format("SetBasicInfo 0x{:x} {} {}", attributes, atime, mtime));
    auto& h = handle(context);
    if ((h.access & FILE_WRITE_ATTRIBUTES) == 0) return STATUS_ACCESS_DENIED;
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      h.node->attributes = attributes & FILE_ATTRIBUTE_READONLY;
    }
    if (atime != 0) h.node->atime = atime;
    if (mtime != 0) h.node->mtime = mtime;
    if (ctime != 0) h.node->ctime = ctime;
    fill_info(*h.node, info);
    return STATUS_SUCCESS;
  }
  static NTSTATUS SetFileSize(FSP_FILE_SYSTEM* fs, PVOID context, UINT64 size, BOOLEAN,
                              FSP_FSCTL_FILE_INFO* info) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record(fmt::format("SetFileSize {}", size));
    auto& h = handle(context);
    if ((h.access & FILE_WRITE_DATA) == 0) return STATUS_ACCESS_DENIED;
    h.node->data.resize(size);
    fill_info(*h.node, info);
    return STATUS_SUCCESS;
  }
  static NTSTATUS CanDelete(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR name) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record("CanDelete " + narrow(wide_view(name)));
    if (const NTSTATUS status = t.can_delete_status.load(); !nt_success(status)) return status;
    auto& h = handle(context);
    if (h.node->directory && !h.node->children.empty()) return STATUS_DIRECTORY_NOT_EMPTY;
    return STATUS_SUCCESS;
  }
  static NTSTATUS Rename(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR from, PWSTR to,
                         BOOLEAN replace) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record(fmt::format("Rename {} {} {}", narrow(wide_view(from)), narrow(wide_view(to)),
                         replace));
    std::u16string from_leaf, to_leaf;
    NTSTATUS status = STATUS_SUCCESS;
    auto from_parent = parent_of(t, wide_view(from), &from_leaf, &status);
    if (from_parent == nullptr) return status;
    auto to_parent = parent_of(t, wide_view(to), &to_leaf, &status);
    if (to_parent == nullptr) return status;
    auto it = from_parent->children.find(from_leaf);
    if (it == from_parent->children.end() || it->second != handle(context).node) {
      return STATUS_INVALID_PARAMETER;
    }
    if (auto existing = to_parent->children.find(to_leaf);
        existing != to_parent->children.end()) {
      if (!replace) return STATUS_OBJECT_NAME_COLLISION;
      if (existing->second->directory) return STATUS_ACCESS_DENIED;
    }
    auto node = it->second;
    from_parent->children.erase(it);
    to_parent->children[to_leaf] = node;
    return STATUS_SUCCESS;
  }
  static NTSTATUS GetSecurity(FSP_FILE_SYSTEM* fs, PVOID context, PSECURITY_DESCRIPTOR sd,
                              SIZE_T* size) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record("GetSecurity");
    const auto& node = *handle(context).node;
    PSECURITY_DESCRIPTOR made = nullptr;
    FspPosixMapPermissionsToSecurityDescriptor(node.uid, node.gid, node.mode, &made);
    return hand_over(made, sd, size);
  }
  static NTSTATUS SetSecurity(FSP_FILE_SYSTEM* fs, PVOID context, SECURITY_INFORMATION bits,
                              PSECURITY_DESCRIPTOR modification) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record(fmt::format("SetSecurity 0x{:x}", bits));
    if (const NTSTATUS status = t.security_status.load(); !nt_success(status)) return status;
    auto& node = *handle(context).node;
    PSECURITY_DESCRIPTOR current = nullptr;
    FspPosixMapPermissionsToSecurityDescriptor(node.uid, node.gid, node.mode, &current);
    PSECURITY_DESCRIPTOR merged = nullptr;
    NTSTATUS status = FspSetSecurityDescriptor(current, bits, modification, &merged);
    FspDeleteSecurityDescriptor(current);
    if (!nt_success(status)) return status;
    // Owner and group from the merged descriptor; permissions from a new DACL only.
    PSID owner = nullptr, group = nullptr;
    GetSecurityDescriptorOwner(merged, &owner, nullptr);
    GetSecurityDescriptorGroup(merged, &group, nullptr);
    UINT32 uid = node.uid, gid = node.gid, mode = node.mode, ignored = 0;
    status = FspPosixMapSidToUid(owner, &uid);
    if (nt_success(status)) status = FspPosixMapSidToUid(group, &gid);
    if (nt_success(status) && (bits & DACL_SECURITY_INFORMATION)) {
      status = FspPosixMapSecurityDescriptorToPermissions(modification, &ignored, &ignored, &mode);
    }
    FspDeleteSecurityDescriptor(merged);
    if (!nt_success(status)) return status;
    node.uid = uid;
    node.gid = gid;
    node.mode = mode;
    return STATUS_SUCCESS;
  }
  static NTSTATUS ReadDirectory(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR, PWSTR marker,
                                PVOID buffer, ULONG length, ULONG* transferred) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record(marker != nullptr ? "ReadDirectory " + narrow(wide_view(marker))
                               : std::string("ReadDirectory"));
    auto& dir = *handle(context).node;
    std::map<std::u16string, const ToyNode*> listing;
    listing[u"."] = &dir;
    listing[u".."] = &dir;
    for (const auto& [name, child] : dir.children) listing[name] = child.get();
    std::size_t added = 0;
    for (auto it = marker != nullptr ? listing.upper_bound(std::u16string(wide_view(marker)))
                                     : listing.begin();
         it != listing.end(); ++it) {
      if (t.max_entries_per_listing != 0 && added == t.max_entries_per_listing) {
        return STATUS_SUCCESS;  // more to come; no end mark
      }
      std::vector<std::uint8_t> record(sizeof(FSP_FSCTL_DIR_INFO) + it->first.size() * 2 + 8);
      auto* info = reinterpret_cast<FSP_FSCTL_DIR_INFO*>(record.data());
      info->Size = static_cast<UINT16>(sizeof(FSP_FSCTL_DIR_INFO) + it->first.size() * 2);
      fill_info(*it->second, &info->FileInfo);
      std::memcpy(record.data() + sizeof(FSP_FSCTL_DIR_INFO), it->first.data(),
                  it->first.size() * 2);
      if (!FspFileSystemAddDirInfo(info, buffer, length, transferred)) return STATUS_SUCCESS;
      ++added;
    }
    FspFileSystemAddDirInfo(nullptr, buffer, length, transferred);
    return STATUS_SUCCESS;
  }
  static NTSTATUS GetReparsePoint(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR, PVOID buffer,
                                  SIZE_T* size) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record("GetReparsePoint");
    const auto& node = *handle(context).node;
    if (!node.link) return STATUS_NOT_A_REPARSE_POINT;
    const SIZE_T capacity = *size;
    *size = node.reparse.size();
    if (buffer == nullptr || capacity < node.reparse.size()) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, node.reparse.data(), node.reparse.size());
    return STATUS_SUCCESS;
  }
  static NTSTATUS SetReparsePoint(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR, PVOID buffer,
                                  SIZE_T size) {
    auto& t = toy(fs);
    std::lock_guard lock(t.mutex_);
    t.record("SetReparsePoint");
    if (const NTSTATUS status = t.reparse_status.load(); !nt_success(status)) return status;
    auto& node = *handle(context).node;
    if (node.directory || !node.data.empty()) return STATUS_ACCESS_DENIED;
    const auto* bytes = static_cast<const std::byte*>(buffer);
    node.reparse.assign(bytes, bytes + size);
    node.link = true;
    return STATUS_SUCCESS;
  }
};

ToyFs::ToyFs() : root_(std::make_shared<ToyNode>()) {
  root_->directory = true;
  root_->mode = 0755;
  root_->index = 1;
  root_->atime = root_->mtime = root_->ctime = kSomeTime;
  table_.GetVolumeInfo = &Impl::GetVolumeInfo;
  table_.GetSecurityByName = &Impl::GetSecurityByName;
  table_.Create = &Impl::Create;
  table_.Open = &Impl::Open;
  table_.Overwrite = &Impl::Overwrite;
  table_.Cleanup = &Impl::Cleanup;
  table_.Close = &Impl::Close;
  table_.Read = &Impl::Read;
  table_.Write = &Impl::Write;
  table_.Flush = &Impl::Flush;
  table_.GetFileInfo = &Impl::GetFileInfo;
  table_.SetBasicInfo = &Impl::SetBasicInfo;
  table_.SetFileSize = &Impl::SetFileSize;
  table_.CanDelete = &Impl::CanDelete;
  table_.Rename = &Impl::Rename;
  table_.GetSecurity = &Impl::GetSecurity;
  table_.SetSecurity = &Impl::SetSecurity;
  table_.ReadDirectory = &Impl::ReadDirectory;
  table_.GetReparsePoint = &Impl::GetReparsePoint;
  table_.SetReparsePoint = &Impl::SetReparsePoint;
  io_thread_ = std::thread([this] { worker(); });
}

ToyFs::~ToyFs() {
  {
    std::lock_guard lock(io_mutex_);
    io_stopping_ = true;
    io_released_ = true;
  }
  io_cv_.notify_all();
  io_thread_.join();
}

FSP_FILE_SYSTEM* ToyFs::create(bool read_only) {
  FSP_FSCTL_VOLUME_PARAMS params{};
  params.Version = sizeof params;
  params.SectorSize = 4096;
  params.MaxComponentLength = 255;
  params.ReadOnlyVolume = read_only ? 1 : 0;
  std::u16string device = u"WinFsp.Disk";
  if (!nt_success(FspFileSystemCreate(device.data(), &params, &table_, &fs_))) return nullptr;
  fs_->UserContext = this;
  return fs_;
}

void ToyFs::record(std::string text) { calls_.push_back(std::move(text)); }

std::vector<std::string> ToyFs::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> ToyFs::take_calls() {
  std::lock_guard lock(mutex_);
  return std::exchange(calls_, {});
}

void ToyFs::clear_calls() { (void)take_calls(); }

void ToyFs::set_on_close(std::function<void(ToyNode&)> f) {
  std::lock_guard lock(mutex_);
  on_close_ = std::move(f);
}

int ToyFs::open_contexts() const {
  std::lock_guard lock(mutex_);
  return open_contexts_;
}

std::shared_ptr<ToyNode> ToyFs::find(const std::u16string& path) const {
  std::lock_guard lock(mutex_);
  NTSTATUS status = STATUS_SUCCESS;
  return Impl::resolve(const_cast<ToyFs&>(*this), path, &status);
}

bool ToyFs::change(const std::u16string& path, const std::function<void(ToyNode&)>& f) {
  std::lock_guard lock(mutex_);
  NTSTATUS status = STATUS_SUCCESS;
  auto node = Impl::resolve(*this, path, &status);
  if (node == nullptr) return false;
  f(*node);
  return true;
}

bool ToyFs::wait_held_io(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(io_mutex_);
  return io_cv_.wait_for(lock, limit, [&] { return io_queue_.size() >= count; });
}

void ToyFs::release_held_io() {
  {
    std::lock_guard lock(io_mutex_);
    io_released_ = true;
  }
  io_cv_.notify_all();
}

void ToyFs::hold_again() {
  std::lock_guard lock(io_mutex_);
  io_released_ = false;
}

void ToyFs::worker() {
  std::unique_lock lock(io_mutex_);
  for (;;) {
    io_cv_.wait(lock, [&] {
      return io_stopping_ || (!io_queue_.empty() && (!hold_io || io_released_));
    });
    if (io_queue_.empty() && io_stopping_) return;
    if (io_queue_.empty()) continue;
    auto work = std::move(io_queue_.front());
    io_queue_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace qoz::platform::fsp::testing
