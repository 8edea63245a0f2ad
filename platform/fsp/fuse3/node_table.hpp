// The kernel's node ids and the Windows paths they stand for.
//
// Protocol. Every node the kernel learns (through lookup, create, mkdir, symlink, and each entry
// of a readdirplus listing) is counted once per learning; the kernel's forget takes counts away,
// and a node whose count reaches 0 is dropped once none of its children is known (their paths
// run through it). Node 1 is the root ("\") and is never dropped. A node is kept as (parent, name), so a
// rename of a directory moves its whole subtree at once; an unlinked node keeps its last path
// (its open handles still name it) but no longer answers to its name. A node id names a node for
// the kernel; a file's inode number is its file system's (ops.hpp), which outlives the node, and
// only a file its file system gives no number shows its node id as its inode number.
//
// All members are safe to call from any thread; one mutex guards the table.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qoz::platform::fsp::fuse3 {

inline constexpr std::uint64_t kRootNode = 1;

class NodeTable {
 public:
  NodeTable();

  // The node for `name` under `parent`, made when new; its count goes up by one. Absent when
  // the parent is unknown.
  std::optional<std::uint64_t> remember(std::uint64_t parent, const std::u16string& name);
  // The node for `name` under `parent` without counting, if known.
  std::optional<std::uint64_t> find(std::uint64_t parent, const std::u16string& name) const;
  void forget(std::uint64_t node, std::uint64_t count);
  // "\" for the root, "\a\b" below it; absent for an unknown node.
  std::optional<std::u16string> path(std::uint64_t node) const;
  // The path of `name` under `parent`; absent for an unknown parent.
  std::optional<std::u16string> child_path(std::uint64_t parent, const std::u16string& name) const;
  // Whether `node` is `ancestor` or lies below it.
  bool is_within(std::uint64_t node, std::uint64_t ancestor) const;
  // Whether the node is known but no longer answers to its name (unlinked, or its name given to
  // another node by a rename).
  bool detached(std::uint64_t node) const;
  // The name no longer leads to its node.
  void detach(std::uint64_t parent, const std::u16string& name);
  // The node at (parent, name), if any, now answers to (new_parent, new_name); a node that had
  // that name is detached.
  void move(std::uint64_t parent, const std::u16string& name, std::uint64_t new_parent,
            const std::u16string& new_name);
  // Test seam: the nodes known now, the root included.
  std::size_t size() const;

 private:
  struct Node {
    std::uint64_t parent = 0;
    std::u16string name;
    std::uint64_t lookups = 0;
    std::uint64_t children = 0;  // nodes whose parent this is
    bool attached = true;
  };
  std::optional<std::u16string> path_locked(std::uint64_t node) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Node> nodes_;
  using ChildKey = std::pair<std::uint64_t, std::u16string>;
  struct ChildKeyHash {
    std::size_t operator()(const ChildKey& key) const noexcept {
      const std::size_t h = std::hash<std::u16string>{}(key.second);
      return h ^ (std::hash<std::uint64_t>{}(key.first) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };
  std::unordered_map<ChildKey, std::uint64_t, ChildKeyHash> children_;
  std::uint64_t next_ = kRootNode + 1;
};

}  // namespace qoz::platform::fsp::fuse3
