// Core calls answered from the inode and handle tables alone (no service): lookups of children the
// table knows, getattr from the effective snapshot, opens that register plain handle records, and
// basic-information changes recorded for the test. The surface's own rules run on top unchanged.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "app/surface/core_calls.hpp"
#include "app/surface/file_info.hpp"
#include "core/attrs/core_win_attributes.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"

namespace qoz::app::surface::testing {

struct TableCalls {
  // Set once the dispatcher exists.
  const fs::FuseDispatcher* d = nullptr;
  std::atomic<int> live_holds{0};
  std::atomic<int> lookups{0};
  std::atomic<int> dir_opens{0};  // open_dir calls (directories opened with a listing)
  std::mutex mutex;
  std::vector<BasicInfoChange> changes;
  std::vector<std::uint64_t> sizes;                    // set_size requests
  std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t, std::string, bool>> renames;
  std::optional<std::int32_t> rename_error;            // the error rename answers, if any
  std::vector<std::tuple<std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t, fs::UserMetaMap>> creates;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> security_changes;

  // A child made here, as a create or mkdir of the core would leave it.
  ResolvedInode make_child(std::uint64_t parent, const std::string& name, std::uint8_t kind) {
    fs::ChildObservation obs;
    obs.mode = fs::ObservationMode::Local;
    obs.take_kernel_ref = true;
    obs.kind = kind;
    obs.query_epoch = fs::current_publish_epoch();
    auto made = fs::materialize_child_entry(*d->inode_table, parent, name, obs, [](std::uint64_t) { return false; });
    auto out = answer(made->ino, d->inode_table->find_inode(made->ino));
    auto table = d->inode_table;
    const std::uint64_t n = made->ino;
    out.hold = std::shared_ptr<void>(nullptr, [table, n](void*) { table->dec_kernel_refcount(n, 1); });
    return out;
  }

  ResolvedInode answer(std::uint64_t ino, fs::InodeRef inode) {
    ResolvedInode out;
    out.ino = ino;
    out.inode = std::move(inode);
    if (out.inode) {
      std::shared_lock lock(out.inode->state_lock);
      out.attr = fs::effective_attr_snapshot(out.inode->state);
    }
    return out;
  }

  std::uint64_t add_handle(std::uint64_t ino, std::int32_t flags, fs::HandleKind kind) {
    auto record = std::make_shared<fs::HandleRecord>();
    record->resource.kind = kind;
    record->ino = ino;
    record->open_flags = flags;
    auto slot = d->handle_table->try_reserve_handle_slot();
    d->inode_table->try_open_pin(ino);
    return fs::insert_handle(std::move(*slot), std::move(record));
  }

  CoreCalls calls() {
    CoreCalls c;
    c.lookup = [this](std::uint64_t parent, const std::string& name) -> std::expected<ResolvedInode, fs::FsError> {
      ++lookups;
      auto ino = d->inode_table->find_child_ino(parent, name);
      if (!ino) return std::unexpected(fs::FsError::errno_value(fs::err::enoent));
      auto inode = d->inode_table->try_inc_kernel_ref(*ino, 1);
      if (!inode) return std::unexpected(fs::FsError::errno_value(fs::err::enoent));
      ++live_holds;
      ResolvedInode out = answer(*ino, inode);
      auto table = d->inode_table;
      const std::uint64_t n = *ino;
      out.hold = std::shared_ptr<void>(nullptr, [this, table, n](void*) {
        table->dec_kernel_refcount(n, 1);
        --live_holds;
      });
      return out;
    };
    c.getattr = [this](std::uint64_t ino) -> std::expected<ResolvedInode, fs::FsError> {
      return answer(ino, d->inode_table->find_inode(ino));
    };
    c.open_file = [this](std::uint64_t ino, std::int32_t flags, bool, bool) -> std::expected<std::uint64_t, fs::FsError> {
      return add_handle(ino, flags, fs::HandleKind::Reader);
    };
    c.open_dir = [this](std::uint64_t ino) -> std::expected<std::uint64_t, fs::FsError> {
      ++dir_opens;
      return add_handle(ino, 0, fs::HandleKind::Directory);
    };
    c.release_dir = [this](std::uint64_t ino, std::uint64_t fh) {
      if (d->handle_table->remove_handle(fh)) {
        if (auto inode = d->inode_table->find_inode(ino)) fs::InodeTable::dec_open_count(*inode, ino, fh, "test");
      }
    };
    c.apply_basic_info = [this](std::uint64_t ino, const BasicInfoChange& change)
        -> std::expected<fs::WindowsFileInfo, platform::fsp::NTSTATUS> {
      std::lock_guard lock(mutex);
      changes.push_back(change);
      fs::WindowsFileInfo info;
      info.index_number = ino;
      info.file_attributes = change.attributes.value_or(0x80);
      return info;
    };
    c.set_size = [this](std::uint64_t ino, std::uint64_t, std::uint64_t size) -> std::expected<ResolvedInode, fs::FsError> {
      std::lock_guard lock(mutex);
      sizes.push_back(size);
      auto out = answer(ino, d->inode_table->find_inode(ino));
      out.attr.size = size;
      return out;
    };
    c.rename = [this](std::uint64_t parent, const std::string& name, std::uint64_t new_parent,
                      const std::string& new_name, bool no_replace) -> std::expected<void, fs::FsError> {
      std::lock_guard lock(mutex);
      renames.emplace_back(parent, name, new_parent, new_name, no_replace);
      if (rename_error) return std::unexpected(fs::FsError::errno_value(*rename_error));
      return {};
    };
    c.create = [this](std::uint64_t parent, const std::string& name, std::uint32_t permissions, std::int32_t flags,
                      std::uint32_t uid, std::uint32_t gid, const fs::UserMetaMap& meta)
        -> std::expected<std::pair<ResolvedInode, std::uint64_t>, fs::FsError> {
      {
        std::lock_guard lock(mutex);
        creates.emplace_back(permissions, flags, uid, gid, meta);
      }
      auto made = make_child(parent, name, fs::kind::file);
      const auto fh = add_handle(made.ino, flags & 3, fs::HandleKind::Reader);
      return std::pair{std::move(made), fh};
    };
    c.mkdir = [this](std::uint64_t parent, const std::string& name, std::uint32_t permissions, std::uint32_t uid,
                     std::uint32_t gid, const fs::UserMetaMap& meta) -> std::expected<ResolvedInode, fs::FsError> {
      {
        std::lock_guard lock(mutex);
        creates.emplace_back(permissions, 0, uid, gid, meta);
      }
      return make_child(parent, name, fs::kind::directory);
    };
    c.dir_info_lookup = [this](std::uint64_t dir, const std::string& name)
        -> std::expected<fs::WindowsFileInfo, platform::fsp::NTSTATUS> {
      auto ino = d->inode_table->find_child_ino(dir, name);
      if (!ino) return std::unexpected(platform::fsp::STATUS_OBJECT_NAME_NOT_FOUND);
      fs::WindowsFileInfo info;
      info.index_number = *ino;
      return info;
    };
    // The merge runs on the inode's identity; only a change is recorded.
    c.set_security = [this](std::uint64_t ino, const SecurityMerge& merge) -> platform::fsp::NTSTATUS {
      auto inode = d->inode_table->find_inode(ino);
      if (!inode) return platform::fsp::STATUS_OBJECT_NAME_NOT_FOUND;
      auto current = fs::inode_posix_identity(*d, *inode);
      if (!current) return current.error();
      auto next = merge(PosixIdentity{current->uid, current->gid, current->mode});
      if (!next) return next.error();
      if (*next == PosixIdentity{current->uid, current->gid, current->mode}) return platform::fsp::STATUS_SUCCESS;
      std::lock_guard lock(mutex);
      security_changes.emplace_back(next->uid, next->gid, next->mode);
      return platform::fsp::STATUS_SUCCESS;
    };
    return c;
  }
};

}  // namespace qoz::app::surface::testing
