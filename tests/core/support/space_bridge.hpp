// Bridges over the directory-service adapter of the jov fixture: the native-client core on the
// fixture's runtime and client, and a bridge of a namespace form over it.
#pragma once

#include <memory>

#include "tests/core/support/bridge_over.hpp"
#include "tests/nativeclient/jov_fixture.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::fs::bridge {

class SpaceBridgeTest : public nc::jovtest::JovAdapterTest {
 protected:
  nc::ClientCoreRef space_core() {
    auto c = std::make_shared<nc::ClientCore>();
    c->backend = client;
    c->metrics = std::make_shared<nc::testing::RecordingMetrics>();
    c->executor = runtime.executor();
    c->blocking = runtime.blocking_executor();
    return c;
  }
  std::shared_ptr<NcBridge> make_bridge(NamespaceForm form) {
    return bridge_over(runtime, space_core(), {std::move(form), ".fuse_hidden"}, StorageType::jov);
  }
};

}  // namespace qoz::fs::bridge
