#include "core/bridge/blocking_entry.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace qoz::fs::bridge {

FsError blocking_entry_error(base::TaskError error) {
  if (error == base::TaskError::runtime_worker) {
    QLOG(error, "qoz_fuse_lite::nc_bridge", "blocking entry refused on a native-client runtime worker thread");
    return FsError::internal("blocking entry into the native-client runtime refused on a runtime worker thread");
  }
  return FsError::internal(fmt::format("native-client runtime task ended without a result: {}", base::to_string(error)));
}

}  // namespace qoz::fs::bridge
