// Cores over real bridges on the emulator back ends: each built from a configuration the test
// chose; when the test ends the aborts of opens its cores abandoned are joined, then every bridge
// is shut down.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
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

  // A core that ends when it goes out of scope (its cleanups joined, its bridge shut down), for a
  // table that builds cores row by row: a bridge holds tens of megabytes, and a table of hundreds of
  // rows that kept every one until the test's end grew to gigabytes.
  class ScopedCore {
   public:
    ScopedCore(EmulatorCoresTest& owner, std::optional<FuseDispatcher> d) : owner_(&owner), d_(std::move(d)) {}
    ScopedCore(ScopedCore&& other) noexcept : owner_(other.owner_), d_(std::exchange(other.d_, std::nullopt)) {}
    ScopedCore(const ScopedCore&) = delete;
    ScopedCore& operator=(const ScopedCore&) = delete;
    ScopedCore& operator=(ScopedCore&&) = delete;
    ~ScopedCore() { owner_->end_core(d_); }
    explicit operator bool() const { return d_.has_value(); }
    FuseDispatcher& operator*() { return *d_; }
    const FuseDispatcher& operator*() const { return *d_; }
    FuseDispatcher* operator->() { return &*d_; }
    const FuseDispatcher* operator->() const { return &*d_; }

   private:
    EmulatorCoresTest* owner_;
    std::optional<FuseDispatcher> d_;
  };

  ScopedCore scoped_core(const FuseConfig& config) { return ScopedCore(*this, core(config)); }

  // Ends `d` now, in the order the test's end keeps: its cleanups joined, then its bridge shut down.
  void end_core(std::optional<FuseDispatcher>& d) {
    if (!d) return;
    std::shared_ptr<bridge::NcBridge> ours;
    const auto it = std::find_if(bridges_.begin(), bridges_.end(),
                                 [&](const auto& b) { return b.get() == d->bridge.get(); });
    if (it != bridges_.end()) {
      ours = *it;
      bridges_.erase(it);
    }
    teardown_.end({&*d}, [&] {
      if (ours) ours->shutdown();
    });
    d.reset();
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
