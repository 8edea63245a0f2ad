// A bridge over a native-client core the test built itself, on the test's runtime (which the
// fixture owns and outlives the bridge); it leaves the client's local folders in place. An instance
// mount keeps its snapshot of the spaces for `space_ttl` (none by default).
#pragma once

#include <memory>

#include "base/runtime.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "nativeclient/qoz_client.hpp"

namespace qoz::fs::bridge {

inline std::shared_ptr<NcBridge> bridge_over(base::Runtime& runtime, nc::ClientCoreRef core, NamespaceConfig names,
                                             StorageType storage = StorageType::qoz,
                                             base::Duration space_ttl = {}) {
  NcBridgeParts parts;
  parts.storage_type = storage;
  parts.names = std::move(names);
  parts.runtime = std::shared_ptr<base::Runtime>(std::shared_ptr<void>(), &runtime);  // owned by the fixture
  parts.client = std::make_shared<nc::QozClient>(std::move(core));
  parts.remove_local_folders = false;
  parts.instance_space_cache_ttl = space_ttl;
  return std::make_shared<NcBridge>(std::move(parts));
}

}  // namespace qoz::fs::bridge
