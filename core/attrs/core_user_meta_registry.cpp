// The write-session registry of an inode: finding, borrowing and registering the sessions through
// which random read-write streams write the inode's object.
#include <algorithm>

#include "core/attrs/core_user_meta.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/posix_meta.hpp"

namespace qoz::fs {
namespace {

bool live(const InodeWriteEntity::Counters& c) {
  return c.state == entity_state::open && !c.stopped && c.sessions != 0;
}

}  // namespace

WriteEntityRef find_live_write_session(const Inode& inode, const std::string& key) {
  return find_active_write_entity(inode, key);
}

std::shared_ptr<InodeWriteSession> borrow_live_write_session(const Inode& inode, const std::string& key) {
  auto registry = inode.write_entities.get();
  if (!registry) return nullptr;
  const bool detached = inode.marked();
  std::lock_guard lock(registry->mutex);
  for (auto it = registry->entities.rbegin(); it != registry->entities.rend(); ++it) {
    const auto& entity = *it;
    if (entity->key() != key) continue;
    std::lock_guard state(entity->mutex);
    auto& c = entity->counters;
    if (!live(c)) continue;
    // A detached inode's session only has to be live; otherwise it must still take new holders.
    if (!detached && (c.abort || c.not_writable)) return nullptr;
    ++c.sessions;
    return std::make_shared<InodeWriteSession>(entity, false);
  }
  return nullptr;
}

std::expected<std::shared_ptr<InodeWriteSession>, FsError> register_write_session(
    Inode& inode, const std::string& key, std::shared_ptr<bridge::RandomReadWriteStream> stream, bool writer,
    std::optional<boost::asio::any_io_executor> runtime, std::shared_ptr<WriteCleanups> cleanups, StreamRole role) {
  auto registry = inode.write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
  std::lock_guard lock(registry->mutex);
  std::erase_if(registry->entities,
                [](const WriteEntityRef& e) { return e->snapshot().state == entity_state::finished; });
  for (auto it = registry->entities.rbegin(); it != registry->entities.rend(); ++it) {
    if ((*it)->stream() != stream) continue;
    return attach_write_session(*it, writer);
  }
  for (const auto& entity : registry->entities) {
    if (role == StreamRole::own || entity->key() != key) continue;
    std::lock_guard state(entity->mutex);
    entity->counters.stopped = true;
  }
  auto entity =
      InodeWriteEntity::create(make_text(key), std::move(stream), registry, std::move(runtime), std::move(cleanups));
  {
    std::lock_guard state(entity->mutex);
    entity->counters.sessions = 1;
    entity->counters.writers = writer ? 1 : 0;
  }
  registry->entities.push_back(entity);
  return std::make_shared<InodeWriteSession>(entity, writer);
}

std::vector<WriteEntityRef> clone_session_list(const Inode& inode) {
  auto registry = inode.write_entities.get();
  if (!registry) return {};
  std::lock_guard lock(registry->mutex);
  return registry->entities;
}

bool user_meta_complete(const Inode& inode) { return inode.content_state.load() == content::settled; }

bool meta_detached(const Inode& inode) { return inode.marked(); }

UserMetaMap object_user_meta_for(const Inode& inode) {
  UserMetaMap meta = cached_user_meta(inode).value_or(UserMetaMap{});
  encode_posix_meta(posix_attr_snapshot(inode), meta);
  return meta;
}

}  // namespace qoz::fs
