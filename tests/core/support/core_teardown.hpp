// The end of a test's core, in the order the unmount keeps: the dispatcher goes (its handles let
// their write sessions go, and an open so abandoned starts its abort as a task the mount owns),
// every such abort is joined, and only then does the runtime they ran on stop — on the test's
// thread, while the test's clock and fakes still stand. No cleanup task outlives its fixture.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace qoz::fs {
struct FuseDispatcher;
class WriteCleanups;
}  // namespace qoz::fs

namespace qoz::fs::testing {

// The cleanups of every dispatcher a fixture built, also those the test itself dropped (a core it
// returned to the test, one a reconfiguration replaced).
class CoreTeardown {
 public:
  CoreTeardown();
  ~CoreTeardown();
  CoreTeardown(const CoreTeardown&) = delete;
  CoreTeardown& operator=(const CoreTeardown&) = delete;

  // Keeps `d`'s cleanups; call for each dispatcher the fixture builds.
  void track(const FuseDispatcher& d);
  // Drops each of `alive` (tracking it first), joins every cleanup kept, then runs `stop_runtime`
  // here. Without `stop_runtime` the runtime belongs to a fixture that stops it later on this
  // thread. Safe to call again (nothing is left to join the second time).
  void end(std::initializer_list<FuseDispatcher*> alive, const std::function<void()>& stop_runtime = {});

 private:
  std::vector<std::shared_ptr<WriteCleanups>> cleanups_;
};

// The whole end of one dispatcher.
void tear_down_core(FuseDispatcher& d, const std::function<void()>& stop_runtime = {});

}  // namespace qoz::fs::testing
