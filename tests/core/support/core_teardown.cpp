#include "tests/core/support/core_teardown.hpp"

#include <algorithm>

#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/write_session.hpp"

namespace qoz::fs::testing {

CoreTeardown::CoreTeardown() = default;
CoreTeardown::~CoreTeardown() = default;

void CoreTeardown::track(const FuseDispatcher& d) {
  if (!d.write_cleanups || std::ranges::find(cleanups_, d.write_cleanups) != cleanups_.end()) return;
  cleanups_.push_back(d.write_cleanups);
}

void CoreTeardown::end(std::initializer_list<FuseDispatcher*> alive, const std::function<void()>& stop_runtime) {
  for (FuseDispatcher* d : alive) {
    track(*d);
    *d = FuseDispatcher{};
  }
  for (const auto& cleanups : cleanups_) cleanups->join_blocking();
  cleanups_.clear();
  if (stop_runtime) stop_runtime();
}

void tear_down_core(FuseDispatcher& d, const std::function<void()>& stop_runtime) {
  CoreTeardown teardown;
  teardown.end({&d}, stop_runtime);
}

}  // namespace qoz::fs::testing
