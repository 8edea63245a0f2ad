#include "app/surface/win_file_system.hpp"

namespace qoz::app::surface {

void OpenHandleRegistry::insert(std::uint64_t fh, std::uint64_t ino, bool is_dir) {
  std::lock_guard lock(mutex_);
  handles_[fh] = {ino, is_dir};
}

void OpenHandleRegistry::remove(std::uint64_t fh) {
  std::lock_guard lock(mutex_);
  handles_.erase(fh);
}

std::optional<RegisteredHandle> OpenHandleRegistry::find(std::uint64_t fh) const {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(fh);
  if (it == handles_.end()) return std::nullopt;
  return RegisteredHandle{fh, it->second.first, it->second.second};
}

std::vector<RegisteredHandle> OpenHandleRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<RegisteredHandle> out;
  out.reserve(handles_.size());
  for (const auto& [fh, entry] : handles_) out.push_back({fh, entry.first, entry.second});
  return out;
}

PosixIdentity WinFspFileSystem::default_identity(bool directory) const {
  const auto& owner = *dispatcher().default_ownership;
  return directory ? PosixIdentity{owner.uid, owner.gid, (owner.dir_mode & 07777) | 0040000}
                   : PosixIdentity{owner.uid, owner.gid, (owner.file_mode & 07777) | 0100000};
}

}  // namespace qoz::app::surface
