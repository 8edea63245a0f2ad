// A dispatcher over the bridge fake, with a helper that makes a child known to the core and puts
// its object on the fake service. Mount prefix "p/".
#pragma once

#include <gtest/gtest.h>

#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/write_session.hpp"
#include "core/inode_table/materialize.hpp"
#include "tests/core/support/core_teardown.hpp"
#include "tests/core/support/fake_bridge.hpp"

namespace qoz::fs::testing {

struct CoreOpFixture : ::testing::Test {
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  CoreTeardown teardown;
  FuseDispatcher d = make(FuseConfig{});

  // As the unmount does: the dispatcher goes, the aborts of abandoned opens (also of dispatchers a
  // reconfiguration replaced) are joined, and the bridge's runtime stops here, on this thread — not
  // later on one of its own workers, nor after the test program's end.
  ~CoreOpFixture() override {
    teardown.end({&d}, [this] { bridge->runtime_.shutdown(); });
  }

  FuseDispatcher make(FuseConfig c) {
    c.bucket = "b";
    c.prefix = "p";
    c.qoz_directory_cache_negative_ttl_ms = ConfigDuration::from_secs(60);
    FuseDispatcher made = new_fuse_dispatcher(c, bridge, 2);
    teardown.track(made);
    return made;
  }
  // A child seen on the service (with its object there, etag known to the core unless
  // `etag_known` is false), or, with `with_object` false, one the service does not hold.
  std::uint64_t child(std::uint64_t parent, const std::string& name, std::uint8_t k, bool with_object = true,
                      bool etag_known = true) {
    ChildObservation obs;
    obs.query_epoch = current_publish_epoch();
    obs.settle = true;
    obs.take_kernel_ref = true;
    obs.kind = k;
    auto prefix = d.inode_table->directory_prefix(parent);
    const std::string key = **prefix + name + (k == kind::directory ? "/" : "");
    if (with_object) {
      const std::string etag = bridge->put(key);
      if (etag_known) obs.attrs.etag = etag;
    }
    return materialize_child_entry(*d.inode_table, parent, name, obs, [](std::uint64_t) { return false; })->ino;
  }
  // A file created here and never published.
  std::uint64_t local_file(std::uint64_t parent, const std::string& name) {
    ChildObservation obs;
    obs.mode = ObservationMode::Local;
    obs.take_kernel_ref = true;
    obs.query_epoch = current_publish_epoch();
    return materialize_child_entry(*d.inode_table, parent, name, obs, [](std::uint64_t) { return false; })->ino;
  }
  bool names_cached(std::uint64_t ino) { return d.directory_names->get(ino).has_value(); }
};

// Replaces the dispatcher's random read-write opener (an empty function removes it).
inline void replace_random_opener(FuseDispatcher& d,
                                  std::function<StreamOpening<bridge::RandomReadWriteStream>(RandomStreamOpen)> random) {
  auto openers = d.stream_openers ? std::make_shared<StreamOpeners>(*d.stream_openers) : std::make_shared<StreamOpeners>();
  openers->random = std::move(random);
  d.stream_openers = std::move(openers);
}

inline std::int32_t error_number(const std::expected<void, FsError>& r) { return r ? 0 : r.error().number(); }

}  // namespace qoz::fs::testing
