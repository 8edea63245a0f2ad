#include "platform/fsp/fuse3/node_table.hpp"

#include <vector>

namespace qoz::platform::fsp::fuse3 {

NodeTable::NodeTable() { nodes_[kRootNode] = Node{kRootNode, u"", 1, 0, true}; }

std::optional<std::uint64_t> NodeTable::remember(std::uint64_t parent,
                                                 const std::u16string& name) {
  std::lock_guard lock(mutex_);
  if (!nodes_.contains(parent)) return std::nullopt;
  const auto key = std::pair{parent, name};
  if (auto it = children_.find(key); it != children_.end()) {
    ++nodes_[it->second].lookups;
    return it->second;
  }
  const std::uint64_t id = next_++;
  nodes_[id] = Node{parent, name, 1, 0, true};
  ++nodes_[parent].children;
  children_[key] = id;
  return id;
}

std::optional<std::uint64_t> NodeTable::find(std::uint64_t parent,
                                             const std::u16string& name) const {
  std::lock_guard lock(mutex_);
  if (auto it = children_.find(std::pair{parent, name}); it != children_.end()) return it->second;
  return std::nullopt;
}

void NodeTable::forget(std::uint64_t node, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  if (node == kRootNode || it == nodes_.end()) return;
  Node* n = &it->second;
  n->lookups = count >= n->lookups ? 0 : n->lookups - count;
  // A node whose children are still known keeps its entry so their paths stay whole; it goes
  // with the last of them.
  while (node != kRootNode && n->lookups == 0 && n->children == 0) {
    if (n->attached) {
      auto c = children_.find(std::pair{n->parent, n->name});
      if (c != children_.end() && c->second == node) children_.erase(c);
    }
    const std::uint64_t parent = n->parent;
    nodes_.erase(it);
    it = nodes_.find(parent);
    if (it == nodes_.end()) return;
    n = &it->second;
    --n->children;
    node = parent;
  }
}

std::optional<std::u16string> NodeTable::path_locked(std::uint64_t node) const {
  std::vector<const std::u16string*> names;
  std::uint64_t at = node;
  for (std::size_t depth = 0; at != kRootNode; ++depth) {
    auto it = nodes_.find(at);
    if (it == nodes_.end() || depth > nodes_.size()) return std::nullopt;
    names.push_back(&it->second.name);
    at = it->second.parent;
  }
  if (names.empty()) return std::u16string(u"\\");
  std::u16string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += u'\\';
    out += **it;
  }
  return out;
}

std::optional<std::u16string> NodeTable::path(std::uint64_t node) const {
  std::lock_guard lock(mutex_);
  return path_locked(node);
}

std::optional<std::u16string> NodeTable::child_path(std::uint64_t parent,
                                                    const std::u16string& name) const {
  std::lock_guard lock(mutex_);
  auto base = path_locked(parent);
  if (!base) return std::nullopt;
  if (base->size() > 1) *base += u'\\';
  *base += name;
  return base;
}

bool NodeTable::detached(std::uint64_t node) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  return it != nodes_.end() && !it->second.attached;
}

bool NodeTable::is_within(std::uint64_t node, std::uint64_t ancestor) const {
  std::lock_guard lock(mutex_);
  std::uint64_t at = node;
  for (std::size_t depth = 0; depth <= nodes_.size(); ++depth) {
    if (at == ancestor) return true;
    if (at == kRootNode) return false;
    auto it = nodes_.find(at);
    if (it == nodes_.end()) return false;
    at = it->second.parent;
  }
  return false;
}

void NodeTable::detach(std::uint64_t parent, const std::u16string& name) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(std::pair{parent, name});
  if (it == children_.end()) return;
  if (auto n = nodes_.find(it->second); n != nodes_.end()) n->second.attached = false;
  children_.erase(it);
}

void NodeTable::move(std::uint64_t parent, const std::u16string& name, std::uint64_t new_parent,
                     const std::u16string& new_name) {
  std::lock_guard lock(mutex_);
  const auto target = std::pair{new_parent, new_name};
  if (auto old = children_.find(target); old != children_.end()) {
    if (auto n = nodes_.find(old->second); n != nodes_.end()) n->second.attached = false;
    children_.erase(old);
  }
  auto it = children_.find(std::pair{parent, name});
  if (it == children_.end()) return;
  const std::uint64_t id = it->second;
  children_.erase(it);
  Node& n = nodes_[id];
  if (n.parent != new_parent) {
    --nodes_[n.parent].children;
    ++nodes_[new_parent].children;
  }
  n.parent = new_parent;
  n.name = new_name;
  children_[target] = id;
}

std::size_t NodeTable::size() const {
  std::lock_guard lock(mutex_);
  return nodes_.size();
}

}  // namespace qoz::platform::fsp::fuse3
