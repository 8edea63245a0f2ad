// Tombstones: backend keys whose object the core treats as gone, each mapped to the inode that
// made it one (0 when none is named). Unlink and rename of open files add the keys of removed
// objects and of hidden internal copies; the last release or releasedir of the inode drops them;
// a directory rename moves the tombstones under it. Listings, lookups and emptiness probes skip
// tombstoned keys. One mutex, held only for one call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qoz::fs {

class PendingDeletes {
 public:
  // Tombstones that name no inode.
  void add(const std::string& key) { insert(key, 0); }
  // Removes the key whatever it maps to.
  void remove(const std::string& key);
  bool contains(const std::string& key) const;
  // Every key that begins with `prefix` (byte-wise; the prefix itself included).
  std::unordered_set<std::string> keys_under(const std::string& prefix) const;

  // key -> ino, replacing an existing entry.
  void insert(const std::string& key, std::uint64_t ino);
  // Removes the key only while it maps to `ino`; true when it did.
  bool remove_if(const std::string& key, std::uint64_t ino);
  std::optional<std::uint64_t> ino_of(const std::string& key) const;
  // The pairs whose key begins with `prefix`.
  std::vector<std::pair<std::string, std::uint64_t>> entries_under(const std::string& prefix) const;
  // Removes every key that maps to `ino`; returns them.
  std::vector<std::string> remove_ino(std::uint64_t ino);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> keys_;
};

}  // namespace qoz::fs
