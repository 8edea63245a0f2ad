// The core calls of the request surface, answered by the file-system core itself.
#pragma once

#include "app/surface/core_calls.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"

namespace qoz::app::surface {

CoreCalls core_calls_of(const fs::FuseDispatcher& dispatcher);

}  // namespace qoz::app::surface
