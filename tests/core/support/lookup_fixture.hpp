// A dispatcher over the bridge fake for the lookup family's tests: mount prefix "p/", negative
// TTL 10 s, a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/dispatcher/negative_name_cache.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs::testing {

using namespace std::chrono_literals;

struct LookupFixture : ::testing::Test {
  // The bridge's runtime outlives the clock: a sleeper still parked when the clock goes is failed
  // onto the runtime's executor, which must still exist then.
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  FuseDispatcher d;

  // While the virtual clock still stands: the aborts the dispatcher's end starts run to their end,
  // then the runtime stops.
  ~LookupFixture() override {
    tear_down_core(d, [this] { bridge->runtime_.shutdown(); });
  }

  void SetUp() override {
    bridge->root_key_text = "p/";
    FuseConfig c;
    c.bucket = "b";
    c.prefix = "p";
    c.negative_ttl = ConfigDuration::from_secs(10);
    c.qoz_directory_cache_negative_ttl_ms = ConfigDuration::from_secs(60);
    c.uid = 7;
    c.gid = 7;
    d = new_fuse_dispatcher(c, bridge, 2);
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
  int backend_calls() { return bridge->status_calls.load() + bridge->status_entry_calls.load() + bridge->lookup_object_calls.load(); }
};


}  // namespace qoz::fs::testing
