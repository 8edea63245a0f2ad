#include "app/surface/core_wiring.hpp"

#include <shared_mutex>

#include "app/surface/path_resolution.hpp"
#include "app/surface/status_map.hpp"
#include "core/open/core_create.hpp"
#include "core/dir/core_dir_populate.hpp"
#include "core/lookup/core_getattr.hpp"
#include "core/open/core_handles.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/open/core_mkdir.hpp"
#include "core/open/core_open.hpp"
#include "core/dir/core_opendir.hpp"
#include "core/open/core_read_write.hpp"
#include "core/dir/core_readdir.hpp"
#include "core/rename/core_rename.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/attrs/core_setattr.hpp"
#include "core/attrs/core_win_attributes.hpp"
#include "core/dispatcher/delete_checks.hpp"
#include "core/dispatcher/sync_drivers.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;

namespace {

// Windows requests come with their access checked by the host: the surface calls the core as
// uid 0 and gid 0, each core lookup or operation under a fresh request id.
constexpr std::uint32_t kWindowsUid = 0;
fs::CallerIdentity windows_caller() noexcept { return fs::CallerIdentity{kWindowsUid, 0, fs::next_request_id()}; }

// An answer whose kernel reference is given back when the last holder drops it.
std::shared_ptr<void> kernel_ref_hold(const fs::FuseDispatcher& d, std::uint64_t ino) {
  auto table = d.inode_table;
  return std::shared_ptr<void>(nullptr, [table, ino](void*) { table->dec_kernel_refcount(ino, 1); });
}

ResolvedInode resolved_of(std::uint64_t ino, fs::InodeRef inode, fs::AttrSnapshot attr) {
  ResolvedInode out;
  out.ino = ino;
  out.inode = std::move(inode);
  out.attr = std::move(attr);
  return out;
}

// One child of a listing snapshot through the core's lookup family (its own hooks). A plain
// coroutine that owns copies of its arguments: the coroutine lambdas that stood here corrupted the
// lookup's request under GCC 12 (a string freed that was never allocated).
boost::asio::awaitable<DirEntryAnswer> readdir_entry_answer(fs::FuseDispatcher d, std::uint64_t dir,
                                                            fs::ListingSnapshotEntry entry) {
  const fs::DirOpHooks hooks = fs::dir_op_hooks(d);
  auto answer = co_await fs::readdir_snapshot(d, hooks, dir, entry);
  if (auto* info = std::get_if<fs::WindowsFileInfo>(&answer)) co_return *info;
  if (auto* error = std::get_if<fs::FsError>(&answer)) co_return errno_to_ntstatus(*error);
  co_return std::monostate{};
}

// The components of a path below the root looked up one after another inside one step, after the
// root's attributes were refreshed when `refresh_root` asks it. A plain coroutine owning copies of
// its arguments (see readdir_entry_answer).
boost::asio::awaitable<std::expected<fs::LookupEntry, fs::FsError>> lookup_path_step(fs::FuseDispatcher d,
                                                                                    std::vector<std::string> names,
                                                                                    bool refresh_root = false,
                                                                                    bool keep_guards = true) {
  if (refresh_root) {
    auto root = co_await fs::root_getattr(d);
    if (!root) co_return std::unexpected(root.error());
  }
  std::optional<fs::LookupEntry> current;
  std::uint64_t parent = fs::kRootIno;
  const fs::CallerIdentity caller = windows_caller();  // one request for the whole walk
  for (std::string& name : names) {
    // The previous component's lock guards go before the next lookup; its reference stays until
    // that lookup answers.
    if (current) current->held_guards.clear();
    fs::LookupRequest request{parent, std::move(name), caller};
    auto next = co_await fs::lookup(d, std::move(request));
    if (!next) co_return std::unexpected(next.error());
    if (!next->inode) co_return std::unexpected(fs::FsError::internal(std::string(kLookupGaveNoAnswer)));
    parent = next->ino;
    current = std::move(*next);  // gives back the previous component's reference
  }
  if (!current) co_return std::unexpected(fs::FsError::internal("lookup of an empty path"));
  if (!keep_guards) current->held_guards.clear();
  co_return std::move(*current);
}

// A file created in the folder at the end of `folders`, looked up in the same step.
boost::asio::awaitable<std::expected<fs::CreateReply, fs::FsError>> create_in_path_step(fs::FuseDispatcher d,
                                                                                     std::vector<std::string> folders,
                                                                                     bool refresh_root,
                                                                                     fs::CreateRequest request) {
  auto parent = co_await lookup_path_step(d, std::move(folders), refresh_root, false);
  if (!parent) co_return std::unexpected(parent.error());
  request.parent = parent->ino;
  const fs::EntryOpHooks hooks;  // named: GCC 12 destroys temporaries in a co_await expression twice
  co_return co_await fs::async_create(d, hooks, std::move(request));  // the folder's answer held meanwhile
}

fs::CreateRequest create_request_of(std::uint64_t parent, const std::string& name, std::uint32_t permissions,
                                    std::int32_t flags, std::uint32_t uid, std::uint32_t gid,
                                    const fs::UserMetaMap& meta) {
  fs::CreateRequest request;
  request.name = name;
  request.parent = parent;
  request.caller = windows_caller();
  request.mode = permissions;
  request.flags = flags;
  request.owner = std::pair{uid, gid};
  request.extra_metadata = meta;
  // A Create request only ever makes a new file: the host opens a name that exists (on FUSE the
  // kernel looks the name up again and opens it, with its permission checks and O_TRUNC). A name
  // taken meanwhile therefore fails here rather than handing out the stored file unchecked.
  request.fail_if_exists = true;
  return request;
}

std::expected<std::pair<ResolvedInode, std::uint64_t>, fs::FsError> created_answer(
    const fs::FuseDispatcher& d, std::expected<fs::CreateReply, fs::FsError> reply) {
  if (!reply) return std::unexpected(reply.error());
  ResolvedInode out = resolved_of(reply->ino, d.inode_table->find_inode(reply->ino), reply->attr);
  out.hold = kernel_ref_hold(d, reply->ino);
  return std::pair{std::move(out), reply->fh};
}

// A core error answers with its status; its text goes no further.
NTSTATUS refusal_status(const fs::WinRefusal& refusal) {
  if (const auto* error = std::get_if<fs::FsError>(&refusal)) return errno_to_ntstatus(*error);
  return std::get<std::int32_t>(refusal);
}

}  // namespace

CoreCalls core_calls_of(const fs::FuseDispatcher& dispatcher) {
  const fs::FuseDispatcher d = dispatcher;
  CoreCalls c;
  c.lookup = [d](std::uint64_t parent, const std::string& name) -> std::expected<ResolvedInode, fs::FsError> {
    auto entry = fs::lookup_blocking(d, fs::LookupRequest{parent, name, windows_caller()});
    if (!entry) return std::unexpected(entry.error());
    auto held = std::make_shared<fs::LookupEntry>(std::move(*entry));
    ResolvedInode out = resolved_of(held->ino, held->inode, held->attr);
    out.hold = std::move(held);
    return out;
  };
  c.lookup_path = [d](const std::vector<std::string>& names,
                      bool refresh_root, bool keep_guards) -> std::expected<ResolvedInode, fs::FsError> {
    const auto runtime = d.bridge->runtime();
    auto entry = fs::drive_dispatcher_op(&runtime, lookup_path_step(d, names, refresh_root, keep_guards));
    if (!entry) return std::unexpected(entry.error());
    auto held = std::make_shared<fs::LookupEntry>(std::move(*entry));
    ResolvedInode out = resolved_of(held->ino, held->inode, held->attr);
    out.hold = std::move(held);
    return out;
  };
  c.getattr = [d](std::uint64_t ino) -> std::expected<ResolvedInode, fs::FsError> {
    auto reply = fs::getattr(d, ino);
    if (!reply) return std::unexpected(reply.error());
    return resolved_of(reply->ino, reply->inode, reply->attr);
  };
  c.root_attr = [d]() -> std::expected<fs::AttrSnapshot, fs::FsError> {
    const auto runtime = d.bridge->runtime();
    return fs::drive_dispatcher_op(&runtime, fs::root_getattr(d));
  };
  c.getattr_info = [d](std::uint64_t ino) -> boost::asio::awaitable<std::expected<fs::WindowsFileInfo, NTSTATUS>> {
    auto info = co_await fs::async_getattr_info(d, ino);
    if (info) co_return std::move(*info);
    if (const auto* error = std::get_if<fs::FsError>(&info.error())) co_return std::unexpected(errno_to_ntstatus(*error));
    co_return std::unexpected(std::get<std::int32_t>(info.error()));
  };
  c.read = [d](std::uint64_t ino, std::uint64_t fh, std::uint64_t offset, fs::ReadDestination into)
      -> boost::asio::awaitable<std::expected<std::size_t, fs::FsError>> {
    co_return co_await fs::async_read_into(d, ino, fh, offset, std::move(into));
  };
  c.write = [d](std::uint64_t ino, std::uint64_t fh, std::uint64_t offset, fs::WriteData data)
      -> boost::asio::awaitable<std::expected<std::uint32_t, fs::FsError>> {
    co_return co_await fs::async_write(d, ino, fh, offset, std::move(data), false, kWindowsUid);
  };
  c.open_file = [d](std::uint64_t ino, std::int32_t flags, bool readable, bool write) {
    return fs::open(d, fs::EntryOpHooks{}, windows_caller(), fs::OpenRequest{ino, flags, readable, write});
  };
  c.open_dir = [d](std::uint64_t ino) { return fs::opendir_entry(d, windows_caller(), ino); };
  c.release_dir = [d](std::uint64_t ino, std::uint64_t fh) { fs::releasedir(d, ino, fh); };
  c.create = [d](std::uint64_t parent, const std::string& name, std::uint32_t permissions, std::int32_t flags,
                 std::uint32_t uid, std::uint32_t gid,
                 const fs::UserMetaMap& meta) -> std::expected<std::pair<ResolvedInode, std::uint64_t>, fs::FsError> {
    return created_answer(
        d, fs::create(d, fs::EntryOpHooks{}, create_request_of(parent, name, permissions, flags, uid, gid, meta)));
  };
  c.create_in_path = [d](const std::vector<std::string>& folders, bool refresh_root, const std::string& name,
                         std::uint32_t permissions, std::int32_t flags, std::uint32_t uid, std::uint32_t gid,
                         const fs::UserMetaMap& meta) -> std::expected<std::pair<ResolvedInode, std::uint64_t>, fs::FsError> {
    const auto runtime = d.bridge->runtime();
    auto request = create_request_of(0, name, permissions, flags, uid, gid, meta);
    return created_answer(
        d, fs::drive_dispatcher_op(&runtime, create_in_path_step(d, folders, refresh_root, std::move(request))));
  };
  c.mkdir = [d](std::uint64_t parent, const std::string& name, std::uint32_t permissions, std::uint32_t uid,
                std::uint32_t gid, const fs::UserMetaMap& meta) -> std::expected<ResolvedInode, fs::FsError> {
    fs::MkdirRequest request;
    request.name = name;
    request.parent = parent;
    request.caller = windows_caller();
    request.mode = permissions;
    request.owner = std::pair{uid, gid};
    request.extra_metadata = meta;
    auto reply = fs::mkdir(d, fs::EntryOpHooks{}, std::move(request));
    if (!reply) return std::unexpected(reply.error());
    ResolvedInode out = resolved_of(reply->ino, d.inode_table->find_inode(reply->ino), reply->attr);
    out.hold = kernel_ref_hold(d, reply->ino);
    return out;
  };
  c.populate_dir_children = [d](std::uint64_t dir, fs::ContextCapture capture) {
    return fs::populate_dir_children(d, dir, std::move(capture));
  };
  c.readdir_entry = [d](std::uint64_t dir, const fs::ListingSnapshotEntry& entry) {
    return readdir_entry_answer(d, dir, entry);
  };
  c.set_size = [d](std::uint64_t ino, std::uint64_t fh, std::uint64_t size) -> std::expected<ResolvedInode, fs::FsError> {
    auto reply = fs::set_size(d, ino, fh, size);
    if (!reply) return std::unexpected(reply.error());
    return resolved_of(ino, reply->inode, reply->attrs);
  };
  c.rename = [d](std::uint64_t parent, const std::string& name, std::uint64_t new_parent, const std::string& new_name,
                 bool no_replace) -> std::expected<void, fs::FsError> {
    return fs::rename_entry(d, fs::RenameHooks{}, fs::RenameArgs{parent, name, new_parent, new_name, no_replace, windows_caller()});
  };
  c.dir_info_lookup = [d](std::uint64_t dir, const std::string& name) -> std::expected<fs::WindowsFileInfo, NTSTATUS> {
    auto info = fs::dir_info_lookup(d, dir, name);
    if (!info) return std::unexpected(refusal_status(info.error()));
    return *info;
  };
  c.apply_basic_info = [d](std::uint64_t ino, const BasicInfoChange& change) -> std::expected<fs::WindowsFileInfo, NTSTATUS> {
    fs::WindowsMetaUpdate update;
    update.creation_time = change.creation_time;
    update.access_time = change.last_access_time;
    update.write_time = change.last_write_time;
    update.change_time = change.change_time;
    update.attributes = change.attributes;
    auto info = fs::apply_basic_info(d, ino, update);
    if (!info) return std::unexpected(refusal_status(info.error()));
    return *info;
  };
  c.set_security = [d](std::uint64_t ino, const SecurityMerge& merge) -> NTSTATUS {
    const fs::SecurityMerge core_merge =
        [&merge](const fs::PosixIdentity& current) -> std::expected<fs::PosixIdentity, std::int32_t> {
      auto next = merge(PosixIdentity{current.uid, current.gid, current.mode});
      if (!next) return std::unexpected(next.error());
      return fs::PosixIdentity{next->uid, next->gid, next->mode};
    };
    auto changed = fs::set_inode_security(d, ino, core_merge);
    return changed ? fsp::STATUS_SUCCESS : refusal_status(changed.error());
  };
  c.lazy_open_transfer = [d](std::uint64_t ino, std::uint64_t fh,
                             std::shared_ptr<base::Semaphore> gate) -> boost::asio::awaitable<NTSTATUS> {
    const fs::EntryOpHooks hooks;  // named: GCC 12 destroys temporaries in a co_await expression twice
    auto outcome = co_await fs::async_windows_lazy_open_transfer(d, hooks, ino, fh, std::move(gate));
    switch (outcome.kind) {
      case fs::LazyOpenOutcome::Kind::pass: co_return fsp::STATUS_SUCCESS;
      case fs::LazyOpenOutcome::Kind::invalid_handle: co_return fsp::STATUS_INVALID_HANDLE;
      case fs::LazyOpenOutcome::Kind::failed: break;
    }
    co_return errno_to_ntstatus(*outcome.error);
  };
  return c;
}

}  // namespace qoz::app::surface
