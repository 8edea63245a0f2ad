#include "core/dispatcher/pending_deletes.hpp"

namespace qoz::fs {

void PendingDeletes::add(const std::string& key) {
  std::lock_guard lock(mutex_);
  ++keys_[key];
}

void PendingDeletes::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it != keys_.end() && --it->second == 0) keys_.erase(it);
}

bool PendingDeletes::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

std::unordered_set<std::string> PendingDeletes::keys_under(const std::string& prefix) const {
  std::unordered_set<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& [key, count] : keys_) {
    if (key.starts_with(prefix)) out.insert(key);
  }
  return out;
}

}  // namespace qoz::fs
