// Cores over real bridges on the emulator back ends: each built from a configuration the test
// chose; when the test ends the aborts of opens its cores abandoned are joined, then every bridge
// is shut down.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/bridge/new_nc_bridge.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "tests/core/support/core_teardown.hpp"
#include "tests/core/support/emulator_backends.hpp"
#include "tests/support/loopback.hpp"

namespace qoz::fs::testing {

class EmulatorCoresTest : public EmulatorBackendsTest {
 protected:
  using EmulatorBackendsTest::EmulatorBackendsTest;

  // A core over the bridge of `config`.
  std::optional<FuseDispatcher> core(const FuseConfig& config) {
    auto made = bridge::new_nc_bridge(config, {std::make_shared<test_support::LoopbackResolver>(), std::nullopt});
    EXPECT_TRUE(made) << (made ? "" : bridge::describe_bridge_init_error(made.error()));
    if (!made) return std::nullopt;
    bridges_.push_back(*made);
    FuseDispatcher d = new_fuse_dispatcher(config, *made, 2);
    teardown_.track(d);
    return d;
  }

  void TearDown() override {
    teardown_.end({}, [this] {
      for (auto& b : bridges_) b->shutdown();
    });
  }

  std::vector<std::shared_ptr<bridge::NcBridge>> bridges_;
  testing::CoreTeardown teardown_;
};

}  // namespace qoz::fs::testing
