// The identification text of a mount carried by the dispatcher's statistics.
#pragma once

#include <memory>
#include <string>

#include "core/dispatcher/dispatcher_stats.hpp"

namespace qoz::fs {

struct FuseConfig;

// "http://{bucket}/{qoz|jov}/{prefix in directory form}"; never opened as an address.
std::shared_ptr<DispatcherStats> build_volume_url(const FuseConfig& config);
// The prefix part: empty, or ending in "/".
std::string directory_form_prefix(const std::string& prefix);

}  // namespace qoz::fs
