// Moving the open handles of a renamed inode to its new key.
#include "base/log.hpp"
#include "core/handle_table/file_handle_table.hpp"

namespace qoz::fs {

std::pair<std::uint64_t, std::uint64_t> rebind_handles_for_rename(FileHandleTable& table,
                                                                  std::uint64_t ino,
                                                                  const std::string& old_key,
                                                                  const std::string& new_key,
                                                                  const Inode* inode) {
  struct Group {
    WriteEntityRef entity;
    std::vector<std::uint64_t> handles;
  };
  std::vector<Group> groups;
  auto group_for = [&](const WriteEntityRef& entity) -> Group& {
    for (auto& g : groups) {
      if (g.entity == entity) return g;
    }
    groups.push_back(Group{entity, {}});
    return groups.back();
  };
  if (inode) {
    if (auto registry = inode->write_entities.get()) {
      std::lock_guard lock(registry->mutex);
      for (const auto& entity : registry->entities) groups.push_back(Group{entity, {}});
    }
  }
  std::uint64_t rebound = 0;
  std::uint64_t revoked = 0;
  for (std::uint64_t fh : table.handles_for_inode(ino)) {
    auto record = table.read_handle(fh);
    if (!record) continue;
    const auto& res = record->resource;
    if (res.kind == HandleKind::SeqWrite && res.key) {
      if (res.key->get() == old_key) {
        record->revoked.store(true);
        res.key->set(new_key);
        ++revoked;
      }
    } else if ((res.kind == HandleKind::RandomWrite || res.kind == HandleKind::SessionReader) &&
               res.session) {
      if (res.session->entity()->key() == old_key) group_for(res.session->entity()).handles.push_back(fh);
    }
  }
  for (auto& group : groups) {
    auto& entity = *group.entity;
    bool writable;
    {
      std::lock_guard lock(entity.mutex);
      const auto& c = entity.counters;
      writable = !c.not_writable && c.state == entity_state::open && c.sessions != 0 && !c.abort;
    }
    if (writable && entity.key() == old_key) entity.set_key(new_key);
    for (std::uint64_t fh : group.handles) {
      auto record = table.read_handle(fh);
      if (!record) continue;
      const bool random_write = record->resource.kind == HandleKind::RandomWrite;
      if (writable) {
        if (random_write) ++rebound;
      } else {
        record->revoked.store(true);
        if (random_write) ++revoked;
      }
    }
    if (!writable) {
      QLOG(warn, "qoz_fuse_lite::file_handle_table", "rename: resource rebind failed",
           base::log::kv("ino", ino), base::log::kv("old_key", old_key),
           base::log::kv("new_key", new_key),
           base::log::kv("error", "random-write session is no longer writable"));
    }
  }
  return {rebound, revoked};
}

}  // namespace qoz::fs
