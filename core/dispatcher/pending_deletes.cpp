#include "core/dispatcher/pending_deletes.hpp"

namespace qoz::fs {

bool PendingDeletes::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

std::unordered_set<std::string> PendingDeletes::keys_under(const std::string& prefix) const {
  std::unordered_set<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& [key, ino] : keys_) {
    if (key.starts_with(prefix)) out.insert(key);
  }
  return out;
}

void PendingDeletes::insert(const std::string& key, std::uint64_t ino) {
  std::lock_guard lock(mutex_);
  keys_[key] = ino;
}

std::optional<std::uint64_t> PendingDeletes::owner(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

bool PendingDeletes::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  return keys_.erase(key) != 0;
}

bool PendingDeletes::remove_if_owner(const std::string& key, std::uint64_t ino) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end() || it->second != ino) return false;
  keys_.erase(it);
  return true;
}

std::vector<std::string> PendingDeletes::remove_matching(std::uint64_t ino) {
  std::vector<std::string> removed;
  std::lock_guard lock(mutex_);
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (it->second == ino) {
      removed.push_back(it->first);
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<std::pair<std::string, std::uint64_t>> PendingDeletes::entries_under(const std::string& prefix) const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [key, ino] : keys_) {
    if (key.starts_with(prefix)) out.emplace_back(key, ino);
  }
  return out;
}

}  // namespace qoz::fs
