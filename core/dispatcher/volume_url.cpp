#include "core/dispatcher/volume_url.hpp"

#include <fmt/format.h>

#include "core/config/fuse_config.hpp"

namespace qoz::fs {

std::string directory_form_prefix(const std::string& prefix) {
  if (prefix.empty() || prefix.back() == '/') return prefix;
  return prefix + "/";
}

std::shared_ptr<DispatcherStats> build_volume_url(const FuseConfig& config) {
  const std::string_view backend = config.storage_type == StorageType::jov ? "jov" : "qoz";
  const std::string prefix = directory_form_prefix(config.prefix.value_or(""));
  return std::make_shared<DispatcherStats>(fmt::format("http://{}/{}/{}", config.bucket, backend, prefix),
                                           config.bucket, backend, config.metrics_sdk != MetricsSdk::none);
}

}  // namespace qoz::fs
