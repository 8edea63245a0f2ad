#include "platform/fsp/fuse3/ops.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "platform/fsp/dir_info.hpp"
#include "platform/fsp/errno_map.hpp"
#include "platform/fsp/reparse.hpp"
#include "platform/fsp/security.hpp"
#include "platform/fsp/wide.hpp"
#include "platform/fsp/fuse3/ops_internal.hpp"

namespace qoz::platform::fsp {
namespace {
thread_local FSP_FILE_SYSTEM_OPERATION_CONTEXT* t_operation = nullptr;
}  // namespace

FSP_FILE_SYSTEM_OPERATION_CONTEXT* FspFileSystemGetOperationContext() { return t_operation; }

}  // namespace qoz::platform::fsp

namespace qoz::platform::fsp::fuse3 {

using namespace ops_detail;

ops_detail::OperationScope::OperationScope(UINT32 kind, std::uint64_t hint,
                                           std::span<const std::byte> descriptor, UINT32 create_options,
                                           UINT32 access)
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

ops_detail::OperationScope::~OperationScope() { t_operation = previous_; }

namespace {
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kEpochSeconds = static_cast<std::int64_t>(kFiletimeUnixEpoch / kTicksPerSecond);
}  // namespace

struct timespec timespec_from_filetime(std::uint64_t filetime) noexcept {
  struct timespec ts {};
  // 0 is the file information's "no time": the epoch, as before any time was set.
  if (filetime == 0) return ts;
  // Whole seconds round down, so a time before 1970 keeps a nanosecond part within [0, 1 s).
  ts.tv_sec = static_cast<time_t>(filetime / kTicksPerSecond) - kEpochSeconds;
  ts.tv_nsec = static_cast<long>(filetime % kTicksPerSecond * 100);
  return ts;
}

std::uint64_t filetime_from_timespec(const struct timespec& ts) noexcept {
  // A FILETIME of 0 tells SetBasicInfo to leave the time alone, so the earliest time that can be
  // set is one tick after 1601-01-01; earlier ones become that tick.
  if (ts.tv_sec < -kEpochSeconds) return 1;
  const std::uint64_t seconds = static_cast<std::uint64_t>(ts.tv_sec) + static_cast<std::uint64_t>(kEpochSeconds);
  const std::uint64_t ticks = static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  // Past the count's range the largest count stands for it; the file system decides whether it
  // can keep a time that far out.
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - ticks) / kTicksPerSecond) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::max<std::uint64_t>(seconds * kTicksPerSecond + ticks, 1);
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
  // Read-only bars writing a file's data; a folder carrying the attribute (Windows clients set
  // it on customised folders) still takes new entries.
  if (S_ISREG(mode) && (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    mode &= ~static_cast<std::uint32_t>(0222);
  }
  st.st_mode = mode;
  // The file system's own number for the file, which it keeps while the file lives, across
  // renames and whether or not the kernel still holds the node; the node id only where the file
  // system gives none.
  st.st_ino = info.IndexNumber != 0 ? info.IndexNumber : node;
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

FuseOps::FuseOps(FSP_FILE_SYSTEM* file_system, PendingTable& pending)
    : fs_(file_system),
      api_(file_system->Interface),
      pending_(pending),
      folders_([this](PVOID context, const std::u16string& path) { close_opened(context, path, 0); }) {}

void FuseOps::keep_folder_handles_for(std::chrono::steady_clock::duration idle) {
  // A kept handle answers through GetFileInfo and GetSecurity; without them nothing is kept.
  if (api_->GetFileInfo == nullptr || api_->GetSecurity == nullptr) return;
  folders_.set_idle_limit(idle);
}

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

Result<std::pair<FuseOps::Opened, struct stat>> FuseOps::open_for_stat(const std::u16string& path,
                                                                        std::uint64_t node) {
  auto opened = open_path(path, (FILE_OPEN << 24) | FILE_OPEN_REPARSE_POINT, kQueryRights);
  if (!opened) return std::unexpected(opened.error());
  // A folder's information is asked of its handle once it is open, as a program's query of an
  // open handle is: the open may have listed the folder again, which brings back the times its
  // stored entry carries, and the open's own answer was taken before that listing.
  if (is_directory(opened->info) && api_->GetFileInfo != nullptr) {
    FSP_FSCTL_FILE_INFO info{};
    NTSTATUS status;
    {
      OperationScope scope(FspFsctlTransactQueryInformationKind, 0);
      status = api_->GetFileInfo(fs_, opened->context, &info);
    }
    if (nt_success(status) && is_directory(info)) opened->info = info;
  }
  // The identity comes from the handle: asking it by name would walk the path once more.
  Result<Identity> id = std::unexpected(EOPNOTSUPP);
  if (api_->GetSecurity != nullptr) id = security_of(opened->context);
  if (!id && id.error() == EOPNOTSUPP) {
    UINT32 attributes = 0;
    id = security_by_name(path, &attributes);
  }
  if (!id) {
    close_opened(opened->context, path, 0);
    return std::unexpected(id.error());
  }
  const Identity who = *id;
  return std::pair{*opened, stat_from_file_info(opened->info, who.uid, who.gid, who.mode, node)};
}

void FuseOps::keep_or_close(const Opened& opened, const std::u16string& path, std::uint64_t node) {
  if (is_directory(opened.info)) {
    folders_.keep(node, opened.context, path);  // closes it when nothing is kept
  } else {
    close_opened(opened.context, path, 0);
  }
}

Result<struct stat> FuseOps::stat_path(const std::u16string& path, std::uint64_t node) {
  auto stated = open_for_stat(path, node);
  if (!stated) return std::unexpected(stated.error());
  keep_or_close(stated->first, path, node);
  return stated->second;
}

std::optional<struct stat> FuseOps::stat_kept(std::uint64_t node, const std::u16string* path) {
  auto held = folders_.use(node);
  if (held == nullptr) return std::nullopt;
  FSP_FSCTL_FILE_INFO info{};
  NTSTATUS status;
  {
    OperationScope scope(FspFsctlTransactQueryInformationKind, 0);
    status = api_->GetFileInfo(fs_, held->context(), &info);
  }
  Result<Identity> id = std::unexpected(EIO);
  if (nt_success(status) && is_directory(info)) id = security_of(held->context());
  if (id && path != nullptr) {
    UINT32 attributes = 0;
    auto named = security_by_name(*path, &attributes);
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (!named || !folder || named->uid != id->uid || named->gid != id->gid || named->mode != id->mode) {
      id = std::unexpected(ESTALE);
    }
  }
  if (!id) {
    // Whatever the handle or the name no longer agree on, an open of the path answers.
    held.reset();
    folders_.drop(node);
    return std::nullopt;
  }
  return stat_from_file_info(info, id->uid, id->gid, id->mode, node);
}

void FuseOps::drop_folder_handles_within(std::uint64_t node) {
  if (folders_.size() == 0) return;
  folders_.drop_if([&](std::uint64_t kept) { return nodes_.is_within(kept, node); });
}

Result<Entry> FuseOps::lookup(std::uint64_t parent, std::string_view name) {
  std::u16string wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  if (auto known = nodes_.find(parent, wide)) {
    wait_for_settling(*known);
    // A folder the kernel looks up again (its entry timed out) answers from its kept handle.
    if (auto st = stat_kept(*known, &*path)) {
      auto node = nodes_.remember(parent, wide);
      if (node && *node == *known) return Entry{*node, *st};
      // The name moved to another node meanwhile: that node is asked for by an open below.
      if (node) nodes_.forget(*node, 1);
    }
  }
  auto stated = open_for_stat(*path, 0);
  if (!stated) return std::unexpected(stated.error());
  auto node = nodes_.remember(parent, wide);
  if (!node) {
    close_opened(stated->first.context, *path, 0);
    return std::unexpected(ESTALE);
  }
  keep_or_close(stated->first, *path, *node);
  if (stated->second.st_ino == 0) stated->second.st_ino = *node;  // no number of the file system's
  return Entry{*node, stated->second};
}

void FuseOps::forget(std::uint64_t node, std::uint64_t count) {
  nodes_.forget(node, count);
  // A node the kernel no longer knows needs no answers from its folder handle.
  if (folders_.size() != 0 && !nodes_.path(node)) folders_.drop(node);
}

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

std::optional<FuseOps::Borrowed> FuseOps::borrow_handle_of(std::uint64_t node, UINT32 access,
                                                           const std::shared_ptr<Handle>& preferred) {
  std::vector<std::shared_ptr<Handle>> fitting;
  {
    std::lock_guard lock(handles_.mutex);
    auto fits = [&](const Handle& h) { return h.node == node && (h.access & access) == access; };
    if (preferred != nullptr && fits(*preferred)) fitting.push_back(preferred);
    for (const auto& [number, h] : handles_.by_number) {
      if (h != preferred && fits(*h)) fitting.push_back(h);
    }
  }
  for (auto& h : fitting) {
    std::shared_lock use(h->use);
    if (!h->closed) return Borrowed{std::move(h), std::move(use)};
  }
  return std::nullopt;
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
  if (path) {
    if (auto st = stat_kept(node, nullptr)) return *st;
  }
  auto st = path ? stat_path(*path, node) : Result<struct stat>(std::unexpected(path.error()));
  if (!st && st.error() == ENOENT && api_->GetFileInfo != nullptr) {
    if (auto h = any_handle_of(node); h != nullptr) return nameless(stat_handle(*h, node));
  }
  return st;
}

Result<struct stat> FuseOps::setattr(std::uint64_t node, const struct stat& wanted,
                                     unsigned to_set, std::optional<std::uint64_t> fh) {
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
  std::u16string path;
  // A file without a name keeps its last path in the node table, which may lead to another
  // file now (the one a rename put there): it is changed only through a handle of its own.
  std::optional<Borrowed> borrowed;
  if (nodes_.detached(node)) {
    if (access != kQueryRights) {
      borrowed = borrow_handle_of(node, access, open_handle);
      if (!borrowed) return std::unexpected(ENOENT);
      context = borrowed->handle->context;
    } else if (open_handle == nullptr) {
      return std::unexpected(ENOENT);
    }
  } else if (access != kQueryRights || open_handle == nullptr) {
    auto named = path_of(node);
    if (!named) return std::unexpected(named.error());
    path = std::move(*named);
    auto opened = open_path(path, (FILE_OPEN << 24) | FILE_OPEN_REPARSE_POINT, access);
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
  // The handle opened here is closed as one that changed the file once its size changed.
  struct Closer {
    FuseOps* self;
    PVOID context;
    bool own;
    const std::u16string& path;
    ULONG flags = 0;
    ~Closer() {
      if (own) self->close_opened(context, path, flags);
    }
  } closer{this, context, own, path};

  FSP_FSCTL_FILE_INFO info{};
  if (to_set & kSetSize) {
    if (api_->SetFileSize == nullptr) return std::unexpected(EOPNOTSUPP);
    Handle* through = open_handle != nullptr ? open_handle.get()
                      : borrowed               ? borrowed->handle.get()
                                               : nullptr;
    PVOID target = through != nullptr ? through->context : context;
    OperationScope scope(FspFsctlTransactSetInformationKind, 0);
    const NTSTATUS status =
        api_->SetFileSize(fs_, target, static_cast<UINT64>(wanted.st_size), 0, &info);
    if (!nt_success(status)) return fail(status);
    // A size change through an open handle is that handle's change, like a write: its flush
    // (its close, or an fsync through any descriptor of the file) must store it.
    if (through != nullptr) {
      through->written = true;
      through->writes.fetch_add(1);
    } else {
      closer.flags = FspCleanupSetArchiveBit;
    }
  }
  // A truncate by name has no close of its own to report a failed commit: the handle opened for
  // it is flushed here, and a failure is the truncate's.
  if ((to_set & kSetSize) && own && api_->Flush != nullptr) {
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
    std::lock_guard lock(handles_.mutex);
    for (const auto& [number, h] : handles_.by_number) {
      if (h->node == node) h->privileges_checked = false;
    }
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
  struct stat st = stat_from_file_info(info, id->uid, id->gid, id->mode, node);
  if (nodes_.detached(node)) st.st_nlink = 0;  // as getattr answers for a file without a name
  return st;
}

Result<std::string> FuseOps::readlink(std::uint64_t node) {
  // Its last path may lead to another file now.
  if (nodes_.detached(node)) return std::unexpected(ENOENT);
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
