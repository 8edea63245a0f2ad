// Keys whose deletion on the service is under way. While a key is here the core treats the object
// as gone: listings and emptiness probes skip it. Unlink and rename add and remove keys; readers
// test one key or copy out every key under a prefix. One mutex, held only for one call.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qoz::fs {

class PendingDeletes {
 public:
  // Counts registrations, so two overlapping deletes of one key keep it until both end.
  void add(const std::string& key);
  void remove(const std::string& key);
  bool contains(const std::string& key) const;
  // Every key that begins with `prefix` (byte-wise; the prefix itself included).
  std::unordered_set<std::string> keys_under(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint32_t> keys_;
};

}  // namespace qoz::fs
