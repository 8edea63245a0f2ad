// Keys whose deletion on the service is under way (tombstones). While a key is here the core
// treats the object as gone: lookups, listings and emptiness probes skip it. Unlink and rename add
// and remove keys; the last release of an unlinked open file deletes its object and drops the
// tombstones that name its inode; create and mkdir drop a key they put a new object under.
// A tombstone may name the inode it belongs to (0 when none). One mutex, held only for one call.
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
  bool contains(const std::string& key) const;
  // Every key that begins with `prefix` (byte-wise; the prefix itself included).
  std::unordered_set<std::string> keys_under(const std::string& prefix) const;

  // The tombstone of `key` for inode `ino`, replacing any entry of the key.
  void insert(const std::string& key, std::uint64_t ino);
  // The inode the tombstone of `key` names; nothing when the key is not a tombstone.
  std::optional<std::uint64_t> owner(const std::string& key) const;
  // Drops the key; true when it was there.
  bool erase(const std::string& key);
  // Drops the key only while it names `ino`.
  bool remove_if_owner(const std::string& key, std::uint64_t ino);
  // Drops every tombstone naming `ino`; returns their keys.
  std::vector<std::string> remove_matching(std::uint64_t ino);
  // The tombstones whose key begins with `prefix`, with the inodes they name.
  std::vector<std::pair<std::string, std::uint64_t>> entries_under(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> keys_;  // key -> inode the tombstone names
};

}  // namespace qoz::fs
