// Core calls answered from the inode and handle tables alone (no service): lookups of children the
// table knows, getattr from the effective snapshot, opens that register plain handle records, and
// basic-information changes recorded for the test. The surface's own rules run on top unchanged.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "app/surface/core_calls.hpp"
#include "app/surface/file_info.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::app::surface::testing {

struct TableCalls {
  // Set once the dispatcher exists.
  const fs::FuseDispatcher* d = nullptr;
  std::atomic<int> live_holds{0};
  std::atomic<int> lookups{0};
  std::mutex mutex;
  std::vector<BasicInfoChange> changes;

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
    return c;
  }
};

}  // namespace qoz::app::surface::testing
