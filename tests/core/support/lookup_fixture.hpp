// A dispatcher over the bridge fake with the lookup seams filled by small stand-ins of the
// neighbouring families: the visibility query answers from the fake's status (and records a
// negative name for an absent one); the metadata writers merge a change into the fake object's
// metadata. Mount prefix "p/", negative TTL 10 s, a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"
#include "core/dispatcher/core_lookup.hpp"
#include "core/dispatcher/lookup_seams.hpp"
#include "core/dispatcher/negative_name_cache.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs::testing {

using namespace std::chrono_literals;

// The visibility query as the listing family answers it, reduced to what these tests need: the
// status of the key, and a negative record for an absent name.
inline boost::asio::awaitable<std::expected<VisibleLookup, FsError>> status_visibility(const FuseDispatcher& d,
                                                                                std::uint64_t parent, std::string name,
                                                                                std::string key,
                                                                                std::uint64_t generation) {
  auto entry = co_await d.bridge->get_file_status_entry(key);
  if (!entry) co_return std::unexpected(entry.error());
  VisibleLookup out;
  if (!*entry) {
    out.negative_recorded = d.negative_names->remember(parent, name, generation, generation);
    co_return out;
  }
  out.kind = VisibleLookup::Kind::found;
  out.entry = std::move(**entry);
  co_return out;
}

// The metadata writer: the change merged into the object's stored metadata, written back, cached.
inline boost::asio::awaitable<std::expected<UserMetaMap, FsError>> fake_update_user_meta(
    const FuseDispatcher& d, std::uint64_t, InodeRef inode, std::string key, MetaChangeValue change, MetaStartMode,
    bool) {
  auto* bridge = static_cast<FakeBridge*>(d.bridge.get());
  UserMetaMap map;
  {
    std::lock_guard lock(bridge->mutex);
    auto it = bridge->objects.find(key);
    if (it == bridge->objects.end()) co_return std::unexpected(FsError::errno_value(err::enoent));
    map = it->second.metadata;
    if (const auto* basic = std::get_if<BasicInfoChange>(&change)) {
      encode_windows_meta(map, basic->update, basic->change_anchor);
      PosixMeta times;
      times.atime = basic->atime;
      times.mtime = basic->mtime;
      times.ctime = basic->ctime;
      encode_posix_meta(times, map);
    } else {
      encode_posix_meta(std::get<PosixMeta>(change), map);
    }
    it->second.metadata = map;
    ++bridge->put_calls;
  }
  set_cached_user_meta(inode, map, false);
  co_return map;
}

inline boost::asio::awaitable<std::expected<void, FsError>> fake_persist_cache(const FuseDispatcher& d,
                                                                               std::string key, std::uint64_t,
                                                                               InodeRef inode) {
  auto* bridge = static_cast<FakeBridge*>(d.bridge.get());
  auto map = cached_user_meta(*inode).value_or(UserMetaMap{});
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects[key].metadata = map;
    ++bridge->put_calls;
  }
  set_cached_user_meta(inode, std::move(map), false);
  co_return std::expected<void, FsError>{};
}

struct LookupFixture : ::testing::Test {
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  std::shared_ptr<LookupSeams> seams = std::make_shared<LookupSeams>();
  FuseDispatcher d;

  void SetUp() override {
    bridge->root_key_text = "p/";
    seams->lookup_visible_backend = status_visibility;
    seams->update_user_meta = fake_update_user_meta;
    seams->persist_user_meta_cache = fake_persist_cache;
    FuseConfig c;
    c.bucket = "b";
    c.prefix = "p";
    c.negative_ttl = ConfigDuration::from_secs(10);
    c.qoz_directory_cache_negative_ttl_ms = ConfigDuration::from_secs(60);
    c.uid = 7;
    c.gid = 7;
    d = new_fuse_dispatcher(c, bridge, 2);
    d.lookup_seams = seams;
  }

  std::expected<LookupEntry, FsError> look(std::uint64_t parent, const std::string& name,
                                           CallerIdentity caller = {}) {
    return lookup_blocking(d, LookupRequest{parent, name, caller});
  }
  std::uint64_t refs(std::uint64_t ino) { return d.inode_table->find_inode(ino)->kernel_refcount.load(); }
  // A file created here and never uploaded.
  LookupEntry local_file_named(const std::string& name) {
    ChildObservation obs;
    obs.mode = ObservationMode::Local;
    obs.take_kernel_ref = true;
    obs.query_epoch = current_publish_epoch();
    auto made = materialize_child_entry(*d.inode_table, kRootIno, name, obs, [](std::uint64_t) { return false; });
    LookupEntry entry;
    entry.ino = made->ino;
    entry.inode = d.inode_table->get_inode(made->ino);
    return entry;
  }
  int backend_calls() { return bridge->status_entry_calls.load() + bridge->lookup_object_calls.load(); }
};


}  // namespace qoz::fs::testing
