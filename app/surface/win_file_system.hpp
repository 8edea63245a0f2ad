// The Windows file-system object: the core (FileSystem with its FuseDispatcher) plus the state
// only the Windows request surface keeps: the registry of handles opened through Windows and the
// per-inode gates.
//
// What it owns: `open_handles` (handle number → inode number and directory flag) under one
// mutex, held only for one insertion, removal or copy; `gates` (inode_gates.hpp). The core is
// shared with the start-up code, which shuts it down after the host was deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/surface/core_calls.hpp"
#include "app/surface/inode_gates.hpp"
#include "app/surface/security_identity.hpp"
#include "core/dispatcher/access_checks.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"

namespace qoz::app::surface {

struct RegisteredHandle {
  std::uint64_t fh = 0;
  std::uint64_t ino = 0;
  bool is_dir = false;
};

class OpenHandleRegistry {
 public:
  void insert(std::uint64_t fh, std::uint64_t ino, bool is_dir);
  void remove(std::uint64_t fh);
  std::optional<RegisteredHandle> find(std::uint64_t fh) const;
  std::vector<RegisteredHandle> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, bool>> handles_;
};

class WinFspFileSystem {
 public:
  explicit WinFspFileSystem(std::shared_ptr<fs::FileSystem> core, CoreCalls calls = {})
      : core_(std::move(core)), calls_(std::move(calls)) {}

  fs::FileSystem& core() noexcept { return *core_; }
  const fs::FuseDispatcher& dispatcher() const noexcept { return core_->dispatcher; }
  const std::shared_ptr<fs::FileSystem>& core_ref() const noexcept { return core_; }

  bool read_only() const noexcept { return dispatcher().options->ro; }
  bool allow_delete() const noexcept { return dispatcher().options->qoz_allow_delete; }
  // The identity a new file gets when the request names none: the configured owner and group
  // and the file or directory mode with its type bits.
  PosixIdentity default_identity(bool directory) const;

  // A fresh id for a core lookup or operation this surface starts (one process-wide counter).
  static std::uint64_t next_request_id() noexcept { return fs::next_request_id(); }
  OpenHandleRegistry& open_handles() noexcept { return open_handles_; }
  InodeGates& gates() noexcept { return gates_; }
  const CoreCalls& calls() const noexcept { return calls_; }
  // Reads being served on the host threads that received them (see read_write.cpp).
  std::atomic<std::uint64_t>& reads_served_here() noexcept { return reads_served_here_; }

 private:
  std::shared_ptr<fs::FileSystem> core_;
  const CoreCalls calls_;
  OpenHandleRegistry open_handles_;
  InodeGates gates_;
  std::atomic<std::uint64_t> reads_served_here_{0};
};

}  // namespace qoz::app::surface
