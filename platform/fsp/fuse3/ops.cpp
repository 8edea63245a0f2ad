#include "platform/fsp/fuse3/ops.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "platform/fsp/dir_info.hpp"
#include "platform/fsp/errno_map.hpp"
#include "platform/fsp/reparse.hpp"
#include "platform/fsp/security.hpp"
#include "platform/fsp/wide.hpp"

namespace qoz::platform::fsp {
namespace {
thread_local FSP_FILE_SYSTEM_OPERATION_CONTEXT* t_operation = nullptr;
thread_local const std::shared_ptr<const void>* t_write_buffer = nullptr;

// Lends a Write request's buffer owner to the callback for the length of the call.
class LentWriteBuffer {
 public:
  explicit LentWriteBuffer(const std::shared_ptr<const void>* owner)
      : previous_(std::exchange(t_write_buffer, owner)) {}
  ~LentWriteBuffer() { t_write_buffer = previous_; }
  LentWriteBuffer(const LentWriteBuffer&) = delete;
  LentWriteBuffer& operator=(const LentWriteBuffer&) = delete;

 private:
  const std::shared_ptr<const void>* previous_;
};
}  // namespace

FSP_FILE_SYSTEM_OPERATION_CONTEXT* FspFileSystemGetOperationContext() { return t_operation; }

std::shared_ptr<const void> FspFileSystemGetWriteBufferOwner() {
  return t_write_buffer != nullptr ? *t_write_buffer : nullptr;
}

}  // namespace qoz::platform::fsp

namespace qoz::platform::fsp::fuse3 {
namespace {

constexpr std::string_view kTarget = "qoz_fsp::platform::fuse3";
constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;
constexpr ULONG kDirBufferSize = 64 * 1024;
constexpr UINT32 kReadRights = FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES |
                               READ_CONTROL | SYNCHRONIZE;
constexpr UINT32 kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
constexpr UINT32 kQueryRights = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
// How long an attribute question waits for a release that settles its file after a failed flush
// (release_received): settling asks the service once; past this the question is answered anyway.
constexpr std::chrono::seconds kSettleWait{10};

// The request record the calling thread serves while one callback runs: its kind and hint, and
// for a Create the explicit security descriptor in the variable area.
class OperationScope {
 public:
  OperationScope(UINT32 kind, std::uint64_t hint,
                 std::span<const std::byte> descriptor = {}, UINT32 create_options = 0,
                 UINT32 access = 0)
      : request_(FSP_FSCTL_TRANSACT_REQ_HEADER_SIZE + descriptor.size()) {
    auto* req = reinterpret_cast<FSP_FSCTL_TRANSACT_REQ*>(request_.data());
    req->Size = static_cast<UINT16>(request_.size());
    req->Kind = kind;
    req->Hint = hint;
    if (kind == FspFsctlTransactCreateKind) {
      req->Req.Create.CreateOptions = create_options;
      req->Req.Create.GrantedAccess = access;
      req->Req.Create.DesiredAccess = access;
      req->Req.Create.SecurityDescriptor.Offset = 0;
      req->Req.Create.SecurityDescriptor.Size = static_cast<UINT16>(descriptor.size());
      if (!descriptor.empty()) {
        std::memcpy(request_.data() + FSP_FSCTL_TRANSACT_REQ_HEADER_SIZE, descriptor.data(),
                    descriptor.size());
      }
    }
    response_.Size = sizeof response_;
    response_.Kind = kind;
    response_.Hint = hint;
    context_.Request = req;
    context_.Response = &response_;
    previous_ = t_operation;
    t_operation = &context_;
  }
  ~OperationScope() { t_operation = previous_; }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  std::vector<std::uint8_t> request_;
  FSP_FSCTL_TRANSACT_RSP response_{};
  FSP_FILE_SYSTEM_OPERATION_CONTEXT context_{};
  FSP_FILE_SYSTEM_OPERATION_CONTEXT* previous_ = nullptr;
};

std::unexpected<int> fail(NTSTATUS status, ErrnoContext context = ErrnoContext::general) {
  return std::unexpected(ntstatus_to_errno(status, context));
}

bool is_link(const FSP_FSCTL_FILE_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         info.ReparseTag == IO_REPARSE_TAG_SYMLINK;
}
bool is_directory(const FSP_FSCTL_FILE_INFO& info) {
  return !is_link(info) && (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

struct DescriptorOwner {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~DescriptorOwner() { FspDeleteSecurityDescriptor(sd); }
};

}  // namespace

struct timespec timespec_from_filetime(std::uint64_t filetime) noexcept {
  struct timespec ts {};
  if (filetime <= kFiletimeUnixEpoch) return ts;
  const std::uint64_t since = filetime - kFiletimeUnixEpoch;
  ts.tv_sec = static_cast<time_t>(since / 10'000'000);
  ts.tv_nsec = static_cast<long>((since % 10'000'000) * 100);
  return ts;
}

std::uint64_t filetime_from_timespec(const struct timespec& ts) noexcept {
  if (ts.tv_sec < 0) return kFiletimeUnixEpoch;
  return kFiletimeUnixEpoch + static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

struct stat stat_from_file_info(const FSP_FSCTL_FILE_INFO& info, std::uint32_t uid,
                                std::uint32_t gid, std::uint32_t permissions,
                                std::uint64_t node) noexcept {
  struct stat st {};
  std::uint32_t mode = permissions & 07777;
  // A symbolic link is tested first: a link that stood for a directory keeps the directory bit.
  if (is_link(info)) {
    mode = S_IFLNK | 0777;
  } else if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    mode |= S_IFDIR;
  } else {
    mode |= S_IFREG;
  }
  if (!is_link(info) && (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    mode &= ~static_cast<std::uint32_t>(0222);
  }
  st.st_mode = mode;
  st.st_ino = node;
  st.st_nlink = S_ISDIR(mode) ? 2 : 1;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_size = static_cast<off_t>(info.FileSize);
  st.st_blksize = 4096;
  st.st_blocks = static_cast<blkcnt_t>((info.AllocationSize + 511) / 512);
  st.st_atim = timespec_from_filetime(info.LastAccessTime);
  st.st_mtim = timespec_from_filetime(info.LastWriteTime);
  st.st_ctim = timespec_from_filetime(info.ChangeTime ? info.ChangeTime : info.LastWriteTime);
  return st;
}

// One handle the kernel holds.
struct FuseOps::Handle {
  PVOID context = nullptr;
  std::uint64_t node = 0;
  bool directory = false;
  bool append = false;
  // The handle wrote (or truncated): its cleanup asks for the archive bit.
  std::atomic<bool> written{false};
  // Writes (and the create) that no later flush has covered: the core's flush stores them with
  // the file's metadata (the times the writes stamped among it), so Cleanup asks for the change
  // time, which writes the metadata again, only for writes after the last successful flush. An
  // open that truncated always asks for it.
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> stamped_writes{0};
  bool truncated = false;
  // Listing state of a directory handle: the entries handed out so far, by cookie - 1.
  std::mutex listing_mutex;
  std::vector<DirItem> listed;
  std::vector<std::u16string> listed_names;
  bool listing_ended = false;
};

FuseOps::FuseOps(FSP_FILE_SYSTEM* file_system, PendingTable& pending)
    : fs_(file_system), api_(file_system->Interface), pending_(pending) {}

FuseOps::~FuseOps() {
  // Handles the kernel never released (the mount went away) still get Cleanup and Close.
  std::vector<std::uint64_t> left;
  {
    std::lock_guard lock(handles_.mutex);
    for (const auto& [fh, h] : handles_.by_number) left.push_back(fh);
  }
  for (const std::uint64_t fh : left) (void)release(fh);
}

Result<std::u16string> FuseOps::name_of(std::string_view name) const {
  if (name.empty() || name.find('\\') != std::string_view::npos) {
    return std::unexpected(EINVAL);
  }
  auto wide = utf8_to_utf16(name);
  if (!wide) return std::unexpected(EINVAL);
  return *wide;
}

Result<std::u16string> FuseOps::path_of(std::uint64_t node) const {
  auto path = nodes_.path(node);
  if (!path) return std::unexpected(ESTALE);
  return *path;
}

Result<std::u16string> FuseOps::child_of(std::uint64_t parent, std::string_view name,
                                         std::u16string* wide_name) const {
  auto wide = name_of(name);
  if (!wide) return std::unexpected(wide.error());
  auto path = nodes_.child_path(parent, *wide);
  if (!path) return std::unexpected(ESTALE);
  if (wide_name != nullptr) *wide_name = std::move(*wide);
  return *path;
}

Result<FuseOps::Opened> FuseOps::open_path(const std::u16string& path, UINT32 create_options,
                                           UINT32 access) {
  if (api_->Open == nullptr) return std::unexpected(EOPNOTSUPP);
  std::u16string name = path;
  Opened opened;
  NTSTATUS status;
  {
    OperationScope scope(FspFsctlTransactCreateKind, 0, {}, create_options, access);
    status = api_->Open(fs_, name.data(), create_options, access, &opened.context, &opened.info);
  }
  if (!nt_success(status)) return fail(status);
  return opened;
}

void FuseOps::close_opened(PVOID context, const std::u16string& path, ULONG cleanup_flags) {
  std::u16string name = path;
  if (api_->Cleanup != nullptr) {
    OperationScope scope(FspFsctlTransactCleanupKind, 0);
    const NTSTATUS status = api_->Cleanup(fs_, context, name.data(), cleanup_flags);
    if (!nt_success(status)) {
      QLOG(warn, kTarget, "cleanup failed", base::log::kv("status", static_cast<std::uint32_t>(status)));
    }
  }
  if (api_->Close != nullptr) {
    OperationScope scope(FspFsctlTransactCloseKind, 0);
    (void)api_->Close(fs_, context);
  }
}

// The owner, group and mode a security descriptor answered by a callback stands for; EIO for a
// descriptor that is not valid or does not map.
Result<FuseOps::Identity> FuseOps::identity_of(std::vector<std::byte>& buffer, SIZE_T size) {
  if (!is_valid_security_descriptor(std::span(buffer.data(), std::min(size, buffer.size())))) {
    return std::unexpected(EIO);
  }
  Identity id;
  if (!nt_success(FspPosixMapSecurityDescriptorToPermissions(buffer.data(), &id.uid, &id.gid, &id.mode))) {
    return std::unexpected(EIO);
  }
  return id;
}

Result<FuseOps::Identity> FuseOps::security_by_name(const std::u16string& path,
                                                    UINT32* attributes) {
  if (api_->GetSecurityByName == nullptr) return std::unexpected(EOPNOTSUPP);
  std::u16string name = path;
  std::vector<std::byte> buffer(512);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SIZE_T size = buffer.size();
    NTSTATUS status;
    {
      OperationScope scope(FspFsctlTransactCreateKind, 0);
      status = api_->GetSecurityByName(fs_, name.data(), attributes, buffer.data(), &size);
    }
    if (status == STATUS_BUFFER_OVERFLOW && size > buffer.size()) {
      buffer.resize(size);
      continue;
    }
    if (status == STATUS_REPARSE) return std::unexpected(ENOENT);  // the kernel follows links
    if (!nt_success(status)) return fail(status);
    return identity_of(buffer, size);
  }
  return std::unexpected(EIO);
}

Result<FuseOps::Identity> FuseOps::security_of(PVOID context) {
  if (api_->GetSecurity == nullptr) return std::unexpected(EOPNOTSUPP);
  std::vector<std::byte> buffer(512);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SIZE_T size = buffer.size();
    NTSTATUS status;
    {
      OperationScope scope(FspFsctlTransactQuerySecurityKind, 0);
      status = api_->GetSecurity(fs_, context, buffer.data(), &size);
    }
    if (status == STATUS_BUFFER_OVERFLOW && size > buffer.size()) {
      buffer.resize(size);
      continue;
    }
    if (!nt_success(status)) return fail(status);
    return identity_of(buffer, size);
  }
  return std::unexpected(EIO);
}

Result<struct stat> FuseOps::stat_path(const std::u16string& path, std::uint64_t node) {
  // The identity comes from the handle: asking it by name would walk the path once more.
  auto opened = open_path(path, (FILE_OPEN << 24) | FILE_OPEN_REPARSE_POINT, kQueryRights);
  if (!opened) return std::unexpected(opened.error());
  Result<Identity> id = std::unexpected(EOPNOTSUPP);
  if (api_->GetSecurity != nullptr) id = security_of(opened->context);
  if (!id && id.error() == EOPNOTSUPP) {
    UINT32 attributes = 0;
    id = security_by_name(path, &attributes);
  }
  close_opened(opened->context, path, 0);
  if (!id) return std::unexpected(id.error());
  const Identity who = *id;
  return stat_from_file_info(opened->info, who.uid, who.gid, who.mode, node);
}

Result<Entry> FuseOps::lookup(std::uint64_t parent, std::string_view name) {
  std::u16string wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  if (auto known = nodes_.find(parent, wide)) wait_for_settling(*known);
  auto st = stat_path(*path, 0);
  if (!st) return std::unexpected(st.error());
  auto node = nodes_.remember(parent, wide);
  if (!node) return std::unexpected(ESTALE);
  st->st_ino = *node;
  return Entry{*node, *st};
}

void FuseOps::forget(std::uint64_t node, std::uint64_t count) { nodes_.forget(node, count); }

Result<Entry> FuseOps::listed_entry(std::uint64_t dir, const DirItem& item) {
  std::u16string wide;
  auto path = child_of(dir, item.name, &wide);
  if (!path) return std::unexpected(path.error());
  UINT32 attributes = 0;
  auto id = security_by_name(*path, &attributes);
  if (!id) return std::unexpected(id.error());
  auto node = nodes_.remember(dir, wide);
  if (!node) return std::unexpected(ESTALE);
  return Entry{*node, stat_from_file_info(item.info, id->uid, id->gid, id->mode, *node)};
}

std::shared_ptr<FuseOps::Handle> FuseOps::handle(std::uint64_t fh) const {
  std::lock_guard lock(handles_.mutex);
  auto it = handles_.by_number.find(fh);
  return it == handles_.by_number.end() ? nullptr : it->second;
}

std::uint64_t FuseOps::add_handle(std::shared_ptr<Handle> h) {
  std::lock_guard lock(handles_.mutex);
  const std::uint64_t fh = handles_.next++;
  handles_.by_number.emplace(fh, std::move(h));
  return fh;
}

std::size_t FuseOps::open_handles() const {
  std::lock_guard lock(handles_.mutex);
  return handles_.by_number.size();
}

std::shared_ptr<FuseOps::Handle> FuseOps::any_handle_of(std::uint64_t node) const {
  std::lock_guard lock(handles_.mutex);
  for (const auto& [number, h] : handles_.by_number) {
    if (h->node == node) return h;
  }
  return nullptr;
}

Result<struct stat> FuseOps::stat_handle(const Handle& h, std::uint64_t node) {
  FSP_FSCTL_FILE_INFO info{};
  NTSTATUS status;
  {
    OperationScope scope(FspFsctlTransactQueryInformationKind, 0);
    status = api_->GetFileInfo(fs_, h.context, &info);
  }
  if (!nt_success(status)) return fail(status);
  auto id = security_of(h.context);
  if (!id) return std::unexpected(id.error());
  return stat_from_file_info(info, id->uid, id->gid, id->mode, node);
}

Result<struct stat> FuseOps::getattr(std::uint64_t node, std::optional<std::uint64_t> fh) {
  wait_for_settling(node);
  // A file that lost its name (unlinked, or replaced by a rename) has no links left, whatever
  // handle still reads it.
  auto nameless = [](Result<struct stat> st) {
    if (st) st->st_nlink = 0;
    return st;
  };
  if (fh && api_->GetFileInfo != nullptr) {
    if (auto h = handle(*fh); h != nullptr) {
      return nodes_.detached(node) ? nameless(stat_handle(*h, node)) : stat_handle(*h, node);
    }
  }
  // The kernel asks for an open file's attributes without its handle (fstat); once the name is
  // unlinked or taken by another file, the file is still what its open handles see. A node whose
  // name a rename gave to another file must not answer with that file's attributes.
  if (nodes_.detached(node)) {
    if (auto h = any_handle_of(node); h != nullptr && api_->GetFileInfo != nullptr) {
      return nameless(stat_handle(*h, node));
    }
    return std::unexpected(ENOENT);
  }
  auto path = path_of(node);
  auto st = path ? stat_path(*path, node) : Result<struct stat>(std::unexpected(path.error()));
  if (!st && st.error() == ENOENT && api_->GetFileInfo != nullptr) {
    if (auto h = any_handle_of(node); h != nullptr) return nameless(stat_handle(*h, node));
  }
  return st;
}

Result<struct stat> FuseOps::setattr(std::uint64_t node, const struct stat& wanted,
                                     unsigned to_set, std::optional<std::uint64_t> fh) {
  auto path = path_of(node);
  if (!path) return std::unexpected(path.error());
  std::shared_ptr<Handle> open_handle = fh ? handle(*fh) : nullptr;

  // The rights the changes need, on a handle opened for them (or the caller's own handle for a
  // size change, which must work on a file that lost its name).
  UINT32 access = kQueryRights;
  if ((to_set & kSetSize) && open_handle == nullptr) access |= FILE_WRITE_DATA;
  if (to_set & kSetMode) access |= WRITE_DAC;
  if (to_set & (kSetUid | kSetGid)) access |= WRITE_OWNER;
  if (to_set & (kSetAtime | kSetMtime | kSetAtimeNow | kSetMtimeNow)) {
    access |= FILE_WRITE_ATTRIBUTES;
  }
  PVOID context = nullptr;
  bool own = false;
  if (access != kQueryRights || open_handle == nullptr) {
    auto opened = open_path(*path, (FILE_OPEN << 24) | FILE_OPEN_REPARSE_POINT, access);
    if (!opened) {
      if (open_handle == nullptr || (to_set & ~static_cast<unsigned>(kSetSize)) != 0) {
        const bool owner_change = (to_set & (kSetMode | kSetUid | kSetGid)) != 0;
        return std::unexpected(opened.error() == EACCES && owner_change ? EPERM : opened.error());
      }
    } else {
      context = opened->context;
      own = true;
    }
  }
  struct Closer {
    FuseOps* self;
    PVOID context;
    bool own;
    const std::u16string& path;
    ~Closer() {
      if (own) self->close_opened(context, path, 0);
    }
  } closer{this, context, own, *path};

  FSP_FSCTL_FILE_INFO info{};
  if (to_set & kSetSize) {
    if (api_->SetFileSize == nullptr) return std::unexpected(EOPNOTSUPP);
    PVOID target = open_handle != nullptr ? open_handle->context : context;
    OperationScope scope(FspFsctlTransactSetInformationKind, 0);
    const NTSTATUS status =
        api_->SetFileSize(fs_, target, static_cast<UINT64>(wanted.st_size), 0, &info);
    if (!nt_success(status)) return fail(status);
    // A size change through the caller's handle is that handle's change, like a write: its flush
    // (its close, or an fsync through any descriptor of the file) must store it.
    if (open_handle != nullptr) {
      open_handle->written = true;
      open_handle->writes.fetch_add(1);
    }
  }
  // A truncate by name has no close of its own to report a failed commit: the handle opened for
  // it is flushed here, and a failure is the truncate's.
  if ((to_set & kSetSize) && open_handle == nullptr && api_->Flush != nullptr) {
    OperationScope scope(FspFsctlTransactFlushBuffersKind, 0);
    FSP_FSCTL_FILE_INFO flushed{};
    const NTSTATUS status = api_->Flush(fs_, context, &flushed);
    if (!nt_success(status)) return fail(status);
  }
  if (to_set & (kSetMode | kSetUid | kSetGid)) {
    if (api_->SetSecurity == nullptr) return std::unexpected(EOPNOTSUPP);
    auto current = security_of(context);
    if (!current) return std::unexpected(current.error());
    UINT32 type = 0;
    if (api_->GetFileInfo != nullptr) {
      OperationScope scope(FspFsctlTransactQueryInformationKind, 0);
      if (nt_success(api_->GetFileInfo(fs_, context, &info)) && is_directory(info)) {
        type = S_IFDIR;
      }
    }
    const UINT32 uid = (to_set & kSetUid) ? wanted.st_uid : current->uid;
    const UINT32 gid = (to_set & kSetGid) ? wanted.st_gid : current->gid;
    const UINT32 mode = (to_set & kSetMode) ? (wanted.st_mode & 07777) : current->mode;
    DescriptorOwner modification;
    if (!nt_success(FspPosixMapPermissionsToSecurityDescriptor(uid, gid, type | mode,
                                                               &modification.sd))) {
      return std::unexpected(ENOMEM);
    }
    SECURITY_INFORMATION info_bits = 0;
    if (to_set & kSetUid) info_bits |= OWNER_SECURITY_INFORMATION;
    if (to_set & kSetGid) info_bits |= GROUP_SECURITY_INFORMATION;
    if (to_set & kSetMode) info_bits |= DACL_SECURITY_INFORMATION;
    OperationScope scope(FspFsctlTransactSetSecurityKind, 0);
    const NTSTATUS status = api_->SetSecurity(fs_, context, info_bits, modification.sd);
    if (!nt_success(status)) return fail(status, ErrnoContext::change_owner_or_mode);
  }
  if (to_set & (kSetAtime | kSetMtime | kSetAtimeNow | kSetMtimeNow)) {
    if (api_->SetBasicInfo == nullptr) return std::unexpected(EOPNOTSUPP);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const UINT64 atime = (to_set & kSetAtimeNow) ? filetime_from_timespec(now)
                         : (to_set & kSetAtime)  ? filetime_from_timespec(wanted.st_atim)
                                                 : 0;
    const UINT64 mtime = (to_set & kSetMtimeNow) ? filetime_from_timespec(now)
                         : (to_set & kSetMtime)  ? filetime_from_timespec(wanted.st_mtim)
                                                 : 0;
    OperationScope scope(FspFsctlTransactSetInformationKind, 0);
    const NTSTATUS status = api_->SetBasicInfo(fs_, context, INVALID_FILE_ATTRIBUTES, 0, atime,
                                               mtime, 0, &info);
    if (!nt_success(status)) return fail(status);
  }
  PVOID answer = context != nullptr ? context : open_handle->context;
  if (api_->GetFileInfo == nullptr) return std::unexpected(EOPNOTSUPP);
  {
    OperationScope scope(FspFsctlTransactQueryInformationKind, 0);
    const NTSTATUS status = api_->GetFileInfo(fs_, answer, &info);
    if (!nt_success(status)) return fail(status);
  }
  auto id = security_of(answer);
  if (!id) return std::unexpected(id.error());
  return stat_from_file_info(info, id->uid, id->gid, id->mode, node);
}

Result<std::string> FuseOps::readlink(std::uint64_t node) {
  auto path = path_of(node);
  if (!path) return std::unexpected(path.error());
  if (api_->GetReparsePoint == nullptr) return std::unexpected(EINVAL);
  auto opened = open_path(*path, (FILE_OPEN << 24) | FILE_OPEN_REPARSE_POINT, kQueryRights);
  if (!opened) return std::unexpected(opened.error());
  std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  SIZE_T size = data.size();
  NTSTATUS status;
  {
    std::u16string name = *path;
    OperationScope scope(FspFsctlTransactFileSystemControlKind, 0);
    status = api_->GetReparsePoint(fs_, opened->context, name.data(), data.data(), &size);
  }
  close_opened(opened->context, *path, 0);
  if (!nt_success(status)) return fail(status);
  auto target = symlink_target(std::span(data.data(), std::min(size, data.size())));
  if (!target) return fail(target.error());
  return *target;
}

Result<FuseOps::Opened> FuseOps::create_path(const std::u16string& path, UINT32 create_options,
                                             UINT32 access, UINT32 mode, const Caller& caller) {
  if (api_->Create == nullptr) return std::unexpected(EOPNOTSUPP);
  DescriptorOwner descriptor;
  if (!nt_success(FspPosixMapPermissionsToSecurityDescriptor(caller.uid, caller.gid, mode,
                                                             &descriptor.sd))) {
    return std::unexpected(ENOMEM);
  }
  const auto length = GetSecurityDescriptorLength(descriptor.sd);
  std::u16string name = path;
  Opened opened;
  NTSTATUS status;
  {
    OperationScope scope(FspFsctlTransactCreateKind, 0,
                         std::span(static_cast<const std::byte*>(descriptor.sd), length),
                         create_options, access);
    status = api_->Create(fs_, name.data(), create_options, access, 0, descriptor.sd, 0,
                          &opened.context, &opened.info);
  }
  if (!nt_success(status)) return fail(status);
  return opened;
}

Result<Entry> FuseOps::entry_for(std::uint64_t parent, const std::u16string& name,
                                 PVOID context, const FSP_FSCTL_FILE_INFO& info) {
  auto id = security_of(context);
  if (!id) return std::unexpected(id.error());
  auto node = nodes_.remember(parent, name);
  if (!node) return std::unexpected(ESTALE);
  return Entry{*node, stat_from_file_info(info, id->uid, id->gid, id->mode, *node)};
}

Result<Entry> FuseOps::mkdir(std::uint64_t parent, std::string_view name, std::uint32_t mode,
                             const Caller& caller) {
  std::u16string wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  auto opened = create_path(*path, (FILE_CREATE << 24) | FILE_DIRECTORY_FILE,
                            kReadRights | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                            S_IFDIR | (mode & 07777 & ~caller.umask), caller);
  if (!opened) return std::unexpected(opened.error());
  auto entry = entry_for(parent, wide, opened->context, opened->info);
  close_opened(opened->context, *path, 0);
  return entry;
}

Result<Entry> FuseOps::symlink(std::string_view target, std::uint64_t parent,
                               std::string_view name, const Caller& caller) {
  std::u16string wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  auto data = symlink_reparse_data(target);
  if (!data) return fail(data.error());
  if (api_->SetReparsePoint == nullptr) return std::unexpected(EOPNOTSUPP);
  // No data rights: the file made for the link is never written (and a file system may refuse a
  // read-write open), only turned into a link, which needs FILE_WRITE_ATTRIBUTES.
  auto opened = create_path(*path, (FILE_CREATE << 24) | FILE_NON_DIRECTORY_FILE,
                            kQueryRights | FILE_WRITE_ATTRIBUTES | DELETE, S_IFLNK | 0777, caller);
  if (!opened) return std::unexpected(opened.error());
  NTSTATUS status;
  {
    std::u16string name_copy = *path;
    OperationScope scope(FspFsctlTransactFileSystemControlKind, 0);
    status = api_->SetReparsePoint(fs_, opened->context, name_copy.data(), data->data(),
                                   data->size());
  }
  if (!nt_success(status)) {
    // The file made for the link goes again.
    if (api_->CanDelete != nullptr) {
      std::u16string name_copy = *path;
      OperationScope scope(FspFsctlTransactSetInformationKind, 0);
      (void)api_->CanDelete(fs_, opened->context, name_copy.data());
    }
    close_opened(opened->context, *path, FspCleanupDelete);
    return fail(status);
  }
  FSP_FSCTL_FILE_INFO info = opened->info;
  if (api_->GetFileInfo != nullptr) {
    OperationScope scope(FspFsctlTransactQueryInformationKind, 0);
    (void)api_->GetFileInfo(fs_, opened->context, &info);
  }
  auto entry = entry_for(parent, wide, opened->context, info);
  close_opened(opened->context, *path, 0);
  return entry;
}

Result<void> FuseOps::remove(std::uint64_t parent, std::string_view name, bool directory) {
  std::u16string wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  // Opened as either kind: a link that stands for a directory carries the directory attribute
  // and must still go with unlink, like any link.
  auto opened = open_path(*path, (FILE_OPEN << 24) | FILE_OPEN_REPARSE_POINT,
                          DELETE | kQueryRights);
  if (!opened) return std::unexpected(opened.error());
  if (!directory && is_directory(opened->info)) {
    close_opened(opened->context, *path, 0);
    return std::unexpected(EISDIR);
  }
  if (directory && !is_directory(opened->info)) {
    close_opened(opened->context, *path, 0);
    return std::unexpected(ENOTDIR);
  }
  if (api_->CanDelete != nullptr) {
    std::u16string name_copy = *path;
    NTSTATUS status;
    {
      OperationScope scope(FspFsctlTransactSetInformationKind, 0);
      status = api_->CanDelete(fs_, opened->context, name_copy.data());
    }
    if (!nt_success(status)) {
      close_opened(opened->context, *path, 0);
      return fail(status);
    }
  }
  // The delete happens at Cleanup; its status is the answer.
  NTSTATUS status = STATUS_SUCCESS;
  if (api_->Cleanup != nullptr) {
    std::u16string name_copy = *path;
    OperationScope scope(FspFsctlTransactCleanupKind, 0);
    status = api_->Cleanup(fs_, opened->context, name_copy.data(), FspCleanupDelete);
  } else {
    status = STATUS_NOT_SUPPORTED;
  }
  if (api_->Close != nullptr) {
    OperationScope scope(FspFsctlTransactCloseKind, 0);
    (void)api_->Close(fs_, opened->context);
  }
  if (!nt_success(status)) return fail(status);
  nodes_.detach(parent, wide);
  return {};
}

Result<void> FuseOps::unlink(std::uint64_t parent, std::string_view name) {
  return remove(parent, name, false);
}

Result<void> FuseOps::rmdir(std::uint64_t parent, std::string_view name) {
  return remove(parent, name, true);
}

Result<bool> FuseOps::directory_is_empty(const std::u16string& path) {
  auto fh = [&]() -> Result<std::uint64_t> {
    auto opened = open_path(path, (FILE_OPEN << 24) | FILE_DIRECTORY_FILE,
                            FILE_LIST_DIRECTORY | kQueryRights);
    if (!opened) return std::unexpected(opened.error());
    auto h = std::make_shared<Handle>();
    h->context = opened->context;
    h->directory = true;
    return add_handle(std::move(h));
  }();
  if (!fh) return std::unexpected(fh.error());
  // Listing is asynchronous; wait for the first chunk.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<std::vector<DirItem>>> got;
  std::uint64_t offset = 0;
  bool empty = true;
  int error = 0;
  for (;;) {
    got.reset();
    readdir(*fh, offset, [&](Result<std::vector<DirItem>> items) {
      std::lock_guard lock(mutex);
      got = std::move(items);
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return got.has_value(); });
    if (!*got) {
      error = got->error();
      break;
    }
    if ((*got)->empty()) break;
    for (const DirItem& item : **got) {
      if (item.name != "." && item.name != "..") empty = false;
      offset = item.next;
    }
    if (!empty) break;
  }
  (void)release(*fh);
  if (error != 0) return std::unexpected(error);
  return empty;
}

Result<void> FuseOps::rename(std::uint64_t parent, std::string_view name,
                             std::uint64_t new_parent, std::string_view new_name,
                             unsigned flags) {
  if ((flags & (kRenameExchange | kRenameWhiteout)) != 0 ||
      (flags & ~(kRenameNoReplace | kRenameExchange | kRenameWhiteout)) != 0) {
    return std::unexpected(EINVAL);
  }
  if (api_->Rename == nullptr) return std::unexpected(EOPNOTSUPP);
  std::u16string wide;
  std::u16string new_wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  auto new_path = child_of(new_parent, new_name, &new_wide);
  if (!new_path) return std::unexpected(new_path.error());
  if (*path == *new_path) return {};
  auto opened = open_path(*path, (FILE_OPEN << 24) | FILE_OPEN_REPARSE_POINT,
                          DELETE | kQueryRights);
  if (!opened) return std::unexpected(opened.error());
  struct Closer {
    FuseOps* self;
    PVOID context;
    const std::u16string& path;
    ~Closer() { self->close_opened(context, path, 0); }
  } closer{this, opened->context, *path};

  const bool source_dir = is_directory(opened->info);
  if (source_dir) {
    // Into its own subtree.
    if (auto moved = nodes_.find(parent, wide);
        moved && nodes_.is_within(new_parent, *moved)) {
      return std::unexpected(EINVAL);
    }
    if (new_path->size() > path->size() && new_path->starts_with(*path) &&
        (*new_path)[path->size()] == u'\\') {
      return std::unexpected(EINVAL);
    }
  }
  // What the new name holds now decides between replace and refusal.
  UINT32 target_attributes = 0;
  auto target = security_by_name(*new_path, &target_attributes);
  if (target) {
    if (flags & kRenameNoReplace) return std::unexpected(EEXIST);
    const bool target_dir = (target_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                            (target_attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (source_dir && !target_dir) return std::unexpected(ENOTDIR);
    if (!source_dir && target_dir) return std::unexpected(EISDIR);
    if (target_dir) {
      auto empty = directory_is_empty(*new_path);
      if (!empty) return std::unexpected(empty.error());
      if (!*empty) return std::unexpected(ENOTEMPTY);
      // A directory replaces an empty one: the empty one goes first.
      if (auto removed = remove(new_parent, new_name, true); !removed) {
        return std::unexpected(removed.error());
      }
    }
  } else if (target.error() != ENOENT) {
    return std::unexpected(target.error());
  }
  NTSTATUS status;
  {
    std::u16string from = *path;
    std::u16string to = *new_path;
    OperationScope scope(FspFsctlTransactSetInformationKind, 0);
    status = api_->Rename(fs_, opened->context, from.data(), to.data(),
                          (flags & kRenameNoReplace) ? 0 : 1);
  }
  if (!nt_success(status)) return fail(status);
  nodes_.move(parent, wide, new_parent, new_wide);
  return {};
}

// The kernel opens a node it looked up earlier; a file no longer found there is a stale node, not
// a missing name: ESTALE makes the kernel look the name up again and retry (an open with O_CREAT
// then creates the file afresh) instead of failing the open with ENOENT.
static int stale_if_missing(int error) { return error == ENOENT ? ESTALE : error; }

Result<std::uint64_t> FuseOps::open(std::uint64_t node, int flags) {
  auto path = path_of(node);
  if (!path) return std::unexpected(stale_if_missing(path.error()));
  const int mode = flags & O_ACCMODE;
  UINT32 access = kQueryRights;
  if (mode == O_RDONLY || mode == O_RDWR) access |= kReadRights;
  if (mode == O_WRONLY || mode == O_RDWR) access |= kWriteRights;
  const bool truncate = (flags & O_TRUNC) != 0 && mode != O_RDONLY;
  const UINT32 disposition = truncate ? FILE_OVERWRITE : FILE_OPEN;
  auto opened = open_path(*path, (disposition << 24) | FILE_NON_DIRECTORY_FILE, access);
  if (!opened) return std::unexpected(stale_if_missing(opened.error()));
  if (truncate) {
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (api_->Overwrite != nullptr) {
      OperationScope scope(FspFsctlTransactOverwriteKind, 0);
      status = api_->Overwrite(fs_, opened->context, 0, 0, 0, &opened->info);
    }
    if (!nt_success(status)) {
      close_opened(opened->context, *path, 0);
      return fail(status);
    }
  }
  auto h = std::make_shared<Handle>();
  h->context = opened->context;
  h->node = node;
  h->append = (flags & O_APPEND) != 0;
  h->written = truncate;
  h->truncated = truncate;
  return add_handle(std::move(h));
}

Result<std::pair<Entry, std::uint64_t>> FuseOps::create(std::uint64_t parent,
                                                        std::string_view name,
                                                        std::uint32_t mode, int flags,
                                                        const Caller& caller) {
  std::u16string wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  const int access_mode = flags & O_ACCMODE;
  UINT32 access = kQueryRights | kWriteRights;
  if (access_mode == O_RDONLY || access_mode == O_RDWR) access |= kReadRights;
  const UINT32 disposition = (flags & O_EXCL) ? FILE_CREATE : FILE_OPEN_IF;
  auto opened = create_path(*path, (disposition << 24) | FILE_NON_DIRECTORY_FILE, access,
                            S_IFREG | (mode & 07777 & ~caller.umask), caller);
  if (!opened) return std::unexpected(opened.error());
  auto entry = entry_for(parent, wide, opened->context, opened->info);
  if (!entry) {
    close_opened(opened->context, *path, 0);
    return std::unexpected(entry.error());
  }
  auto h = std::make_shared<Handle>();
  h->context = opened->context;
  h->node = entry->node;
  h->append = (flags & O_APPEND) != 0;
  h->written = true;
  h->writes = 1;
  return std::pair{*entry, add_handle(std::move(h))};
}

void FuseOps::set_largest_request(std::size_t bytes) {
  bytes = std::max(bytes, ReadBuffers::kPooledSize);
  io_buffers_ = ReadBuffers(bytes, ReadBuffers::kept_for(bytes));
}

void FuseOps::read(std::uint64_t fh, std::size_t size, std::uint64_t offset,
                   std::function<void(Result<std::span<const std::byte>>)> done) {
  read_reply(fh, size, offset, [done = std::move(done)](Result<ReadReply> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    if (reply->pieces.size() <= 1) {
      return done(reply->pieces.empty() ? std::span<const std::byte>() : reply->pieces.front());
    }
    std::vector<std::byte> joined;
    joined.reserve(reply->size());
    for (const auto piece : reply->pieces) joined.insert(joined.end(), piece.begin(), piece.end());
    done(std::span<const std::byte>(joined));
  });
}

void FuseOps::read_reply(std::uint64_t fh, std::size_t size, std::uint64_t offset,
                         std::function<void(Result<ReadReply>)> done) {
  auto h = handle(fh);
  if (h == nullptr) return done(std::unexpected(EBADF));
  if (api_->Read == nullptr) return done(std::unexpected(EOPNOTSUPP));
  // The callback fills the buffer; it is not cleared first (only the bytes it reports are sent).
  std::shared_ptr<std::byte[]> buffer = io_buffers_.take(size);
  const std::uint64_t hint = pending_.add([buffer, size, done](const FSP_FSCTL_TRANSACT_RSP& rsp,
                                                                FspReadPieces* pieces) {
    if (rsp.IoStatus.Status == STATUS_END_OF_FILE) return done(ReadReply{});
    if (!nt_success(rsp.IoStatus.Status)) return done(fail(rsp.IoStatus.Status));
    const std::size_t n = std::min<std::size_t>(rsp.IoStatus.Information, size);
    ReadReply reply;
    if (pieces != nullptr) {
      // Answered from the file system's own buffers: the request's buffer was left unread.
      std::size_t total = 0;
      for (const auto piece : pieces->pieces) {
        const std::size_t take = std::min(piece.size(), n - total);
        if (take == 0) continue;
        reply.pieces.push_back(piece.first(take));
        total += take;
      }
      reply.owner = std::move(pieces->owner);
    } else if (n != 0) {
      reply.pieces.emplace_back(buffer.get(), n);
      reply.owner = buffer;
    }
    done(std::move(reply));
  });
  ULONG transferred = 0;
  NTSTATUS status;
  {
    OperationScope scope(FspFsctlTransactReadKind, hint);
    status = api_->Read(fs_, h->context, buffer.get(), offset, static_cast<ULONG>(size), &transferred);
  }
  if (status == STATUS_PENDING) return;
  if (auto completion = pending_.take(hint)) {
    FSP_FSCTL_TRANSACT_RSP rsp{};
    rsp.Hint = hint;
    rsp.IoStatus.Status = status;
    rsp.IoStatus.Information = transferred;
    (*completion)(rsp, nullptr);
  }
}

void FuseOps::write(std::uint64_t fh, std::span<const std::byte> data, std::uint64_t offset,
                    std::function<void(Result<std::size_t>)> done, std::shared_ptr<const void> data_owner) {
  auto h = handle(fh);
  if (h == nullptr) return done(std::unexpected(EBADF));
  if (api_->Write == nullptr) return done(std::unexpected(EOPNOTSUPP));
  // The callback may answer later, so the bytes must outlive this call: either their owner keeps
  // them, or they are copied into a pooled buffer (a fresh one would be faulted in page by page).
  const std::size_t size = data.size();
  std::byte* bytes = const_cast<std::byte*>(data.data());
  std::shared_ptr<const void> buffer = std::move(data_owner);
  if (buffer == nullptr) {
    auto copy = io_buffers_.take(size);
    if (size != 0) std::memcpy(copy.get(), data.data(), size);
    bytes = copy.get();
    buffer = std::move(copy);
  }
  auto info = std::make_shared<FSP_FSCTL_FILE_INFO>();
  const std::uint64_t hint =
      pending_.add([buffer, size, info, h, done](const FSP_FSCTL_TRANSACT_RSP& rsp, FspReadPieces*) {
        if (!nt_success(rsp.IoStatus.Status)) return done(fail(rsp.IoStatus.Status));
        h->written = true;
        h->writes.fetch_add(1);
        done(std::min<std::size_t>(rsp.IoStatus.Information, size));
      });
  ULONG transferred = 0;
  NTSTATUS status;
  {
    OperationScope scope(FspFsctlTransactWriteKind, hint);
    // Nothing writes into the buffer once the request is in it: it may be kept past the answer.
    const LentWriteBuffer lent(&buffer);
    status = api_->Write(fs_, h->context, bytes, offset, static_cast<ULONG>(size),
                         h->append ? 1 : 0, 0, &transferred, info.get());
  }
  if (status == STATUS_PENDING) return;
  if (auto completion = pending_.take(hint)) {
    FSP_FSCTL_TRANSACT_RSP rsp{};
    rsp.Hint = hint;
    rsp.IoStatus.Status = status;
    rsp.IoStatus.Information = transferred;
    (*completion)(rsp, nullptr);
  }
}

Result<void> FuseOps::flush(std::uint64_t fh) {
  auto h = handle(fh);
  if (h == nullptr) return std::unexpected(EBADF);
  if (api_->Flush == nullptr) return {};
  FSP_FSCTL_FILE_INFO info{};
  const std::uint64_t writes = h->writes.load();
  OperationScope scope(FspFsctlTransactFlushBuffersKind, 0);
  const NTSTATUS status = api_->Flush(fs_, h->context, &info);
  if (!nt_success(status)) {
    {
      std::lock_guard lock(handles_.mutex);
      handles_.failed_flush.insert(h->node);
    }
    // Before the error is answered: once close(2) returns, no stat may be served the size the
    // writer's own stat left in the kernel's cache.
    if (stale_attributes_notice_) stale_attributes_notice_(h->node);
    return fail(status);
  }
  std::uint64_t stamped = h->stamped_writes.load();
  while (stamped < writes && !h->stamped_writes.compare_exchange_weak(stamped, writes)) {
  }
  return {};
}

Result<void> FuseOps::fsync(std::uint64_t fh) {
  auto h = handle(fh);
  if (h == nullptr) return std::unexpected(EBADF);
  // fsync covers the file, not the descriptor: the other handles of the node with writes no flush
  // has covered are flushed too, after this one; the first failure is the answer.
  std::vector<std::uint64_t> others;
  {
    std::lock_guard lock(handles_.mutex);
    for (const auto& [number, other] : handles_.by_number) {
      if (number != fh && other->node == h->node && !other->directory &&
          other->writes.load() != other->stamped_writes.load()) {
        others.push_back(number);
      }
    }
  }
  std::sort(others.begin(), others.end());
  Result<void> answer = flush(fh);
  for (std::uint64_t other : others) {
    auto flushed = flush(other);
    if (!flushed && flushed.error() == EBADF) continue;  // closed meanwhile: its release stored it
    if (answer && !flushed) answer = flushed;
  }
  return answer;
}

Result<void> FuseOps::release(std::uint64_t fh) {
  // However this ends, questions waiting for this release go on.
  struct EndSettling {
    FuseOps& ops;
    std::uint64_t fh;
    ~EndSettling() { ops.end_settling(fh); }
  } end_settling_at_exit{*this, fh};
  std::shared_ptr<Handle> h;
  bool stale_attributes = false;
  {
    std::lock_guard lock(handles_.mutex);
    auto it = handles_.by_number.find(fh);
    if (it == handles_.by_number.end()) return std::unexpected(EBADF);
    h = std::move(it->second);
    handles_.by_number.erase(it);
    if (handles_.failed_flush.contains(h->node)) {
      const bool last = std::none_of(handles_.by_number.begin(), handles_.by_number.end(),
                                     [&](const auto& entry) { return entry.second->node == h->node; });
      if (last) stale_attributes = handles_.failed_flush.erase(h->node) != 0;
    }
  }
  // POSIX: close never changes the modification time. The file system stamps it at each write
  // (and at a truncation); asking for it again here would move it to the release's time, which
  // the kernel delivers after close(2) has returned, so a stat taken right after the close and
  // one taken a moment later would disagree.
  ULONG flags = h->written ? FspCleanupSetArchiveBit : 0;
  if (h->truncated || h->writes.load() != h->stamped_writes.load()) flags |= FspCleanupSetChangeTime;
  auto path = nodes_.path(h->node);
  close_opened(h->context, path.value_or(u"\\"), flags);
  if (stale_attributes && stale_attributes_notice_) stale_attributes_notice_(h->node);
  return {};
}

void FuseOps::release_received(std::uint64_t fh) {
  std::lock_guard lock(handles_.mutex);
  auto it = handles_.by_number.find(fh);
  if (it == handles_.by_number.end()) return;
  const std::uint64_t node = it->second->node;
  if (it->second->directory || !handles_.failed_flush.contains(node)) return;
  const bool last = std::none_of(handles_.by_number.begin(), handles_.by_number.end(),
                                 [&](const auto& entry) { return entry.first != fh && entry.second->node == node; });
  if (last && handles_.settling.emplace(fh, node).second) settling_count_.fetch_add(1);
}

void FuseOps::wait_for_settling(std::uint64_t node) {
  if (settling_count_.load() == 0) return;
  auto settling = [&] {
    return std::any_of(handles_.settling.begin(), handles_.settling.end(),
                       [&](const auto& entry) { return entry.second == node; });
  };
  {
    std::lock_guard lock(handles_.mutex);
    if (!settling()) return;
  }
  QLOG(debug, kTarget, "attributes wait for the release that settles the file", base::log::kv("node", node));
  {
    std::unique_lock lock(handles_.mutex);
    if (handles_.settled.wait_for(lock, kSettleWait, [&] { return !settling(); })) return;
    // The release is still running (or never came): later questions do not wait for it again.
    std::erase_if(handles_.settling, [&](const auto& entry) { return entry.second == node; });
    settling_count_.store(handles_.settling.size());
  }
  QLOG(warn, kTarget, "the release that settles the file did not end in time; attributes answered as they are",
       base::log::kv("node", node), base::log::kv("waited_seconds", kSettleWait.count()));
}

void FuseOps::end_settling(std::uint64_t fh) {
  {
    std::lock_guard lock(handles_.mutex);
    if (handles_.settling.erase(fh) == 0) return;
    settling_count_.fetch_sub(1);
  }
  handles_.settled.notify_all();
}

void FuseOps::set_stale_attributes_notice(std::function<void(std::uint64_t node)> notice) {
  stale_attributes_notice_ = std::move(notice);
}

Result<std::uint64_t> FuseOps::opendir(std::uint64_t node) {
  auto path = path_of(node);
  if (!path) return std::unexpected(path.error());
  auto opened = open_path(*path, (FILE_OPEN << 24) | FILE_DIRECTORY_FILE,
                          FILE_LIST_DIRECTORY | FILE_TRAVERSE | kQueryRights);
  if (!opened) return std::unexpected(opened.error());
  auto h = std::make_shared<Handle>();
  h->context = opened->context;
  h->node = node;
  h->directory = true;
  return add_handle(std::move(h));
}

void FuseOps::readdir(std::uint64_t fh, std::uint64_t offset,
                      std::function<void(Result<std::vector<DirItem>>)> done) {
  auto h = handle(fh);
  if (h == nullptr) return done(std::unexpected(EBADF));
  if (api_->ReadDirectory == nullptr) return done(std::unexpected(EOPNOTSUPP));
  {
    std::lock_guard lock(h->listing_mutex);
    if (offset == 0) {
      // A new pass (opendir or rewinddir) lists afresh.
      h->listed.clear();
      h->listed_names.clear();
      h->listing_ended = false;
    }
    if (offset > h->listed.size()) return done(std::unexpected(EINVAL));
    if (offset < h->listed.size() || h->listing_ended) {
      return done(std::vector<DirItem>(h->listed.begin() + static_cast<std::ptrdiff_t>(offset),
                                       h->listed.end()));
    }
  }
  fetch_directory(std::move(h), offset, std::move(done));
}

void FuseOps::fetch_directory(std::shared_ptr<Handle> h, std::uint64_t offset,
                              std::function<void(Result<std::vector<DirItem>>)> done) {
  std::optional<std::u16string> marker;
  {
    std::lock_guard lock(h->listing_mutex);
    if (!h->listed_names.empty()) marker = h->listed_names.back();
  }
  auto buffer = std::make_shared<std::vector<std::byte>>(kDirBufferSize);
  const std::uint64_t hint =
      pending_.add([this, buffer, h, offset, done](const FSP_FSCTL_TRANSACT_RSP& rsp, FspReadPieces*) {
        if (!nt_success(rsp.IoStatus.Status)) return done(fail(rsp.IoStatus.Status));
        const std::size_t n = std::min<std::size_t>(rsp.IoStatus.Information, buffer->size());
        DirChunk chunk = parse_dir_info_buffer(std::span(buffer->data(), n));
        if (chunk.malformed) return done(std::unexpected(EIO));
        std::lock_guard lock(h->listing_mutex);
        if (offset != h->listed.size()) return done(std::unexpected(EINVAL));
        for (DirEntry& entry : chunk.entries) {
          auto name = utf16_to_utf8(entry.name);
          if (!name) continue;
          DirItem item;
          item.name = *name;
          item.type = is_link(entry.info)        ? S_IFLNK
                      : is_directory(entry.info) ? S_IFDIR
                                                 : S_IFREG;
          if (item.name == ".") {
            item.ino = h->node;
          } else if (item.name == "..") {
            item.ino = kUnknownIno;
          } else {
            item.ino = nodes_.find(h->node, entry.name).value_or(kUnknownIno);
          }
          item.next = h->listed.size() + 1;
          item.info = entry.info;
          h->listed.push_back(std::move(item));
          h->listed_names.push_back(std::move(entry.name));
        }
        // A chunk that adds nothing ends the listing even without the end mark.
        if (chunk.end || chunk.entries.empty()) h->listing_ended = true;
        done(std::vector<DirItem>(h->listed.begin() + static_cast<std::ptrdiff_t>(offset),
                                  h->listed.end()));
      });
  ULONG transferred = 0;
  NTSTATUS status;
  {
    std::u16string marker_text = marker.value_or(u"");
    OperationScope scope(FspFsctlTransactQueryDirectoryKind, hint);
    status = api_->ReadDirectory(fs_, h->context, nullptr, marker ? marker_text.data() : nullptr,
                                 buffer->data(), static_cast<ULONG>(buffer->size()), &transferred);
  }
  if (status == STATUS_PENDING) return;
  if (auto completion = pending_.take(hint)) {
    FSP_FSCTL_TRANSACT_RSP rsp{};
    rsp.Hint = hint;
    rsp.IoStatus.Status = status;
    rsp.IoStatus.Information = transferred;
    (*completion)(rsp, nullptr);
  }
}

Result<struct statvfs> FuseOps::statfs() {
  if (api_->GetVolumeInfo == nullptr) return std::unexpected(EOPNOTSUPP);
  FSP_FSCTL_VOLUME_INFO info{};
  NTSTATUS status;
  {
    OperationScope scope(FspFsctlTransactQueryVolumeInformationKind, 0);
    status = api_->GetVolumeInfo(fs_, &info);
  }
  if (!nt_success(status)) return fail(status);
  struct statvfs out {};
  out.f_bsize = 4096;
  out.f_frsize = 4096;
  out.f_blocks = info.TotalSize / 4096;
  out.f_bfree = info.FreeSize / 4096;
  out.f_bavail = info.FreeSize / 4096;
  out.f_namemax = 255;
  return out;
}

}  // namespace qoz::platform::fsp::fuse3
