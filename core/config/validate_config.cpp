#include "core/config/validate_config.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qoz::fs {
namespace {

constexpr std::uint64_t kSchedulerLimit = (1ULL << 60) - 1;

std::unexpected<FsError> refuse(std::string text) {
  return std::unexpected(FsError::internal(std::move(text)));
}

}  // namespace

std::expected<void, std::string> check_hidden_object_prefix(std::string_view prefix) {
  const auto refused = std::unexpected(std::string(
      "hidden_object_prefix must be a nonempty relative prefix within the object key budget"));
  if (prefix.empty()) return refused;
  std::string_view core = prefix;
  if (core.back() == '/') core.remove_suffix(1);
  if (core.empty()) return refused;
  if (prefix.front() == '/') return refused;
  if (prefix.find('\0') != std::string_view::npos || prefix.find('\\') != std::string_view::npos) {
    return refused;
  }
  if (core.find('/') != std::string_view::npos) return refused;
  if (core == "." || core == "..") return refused;
  if (prefix.size() > 1008) return refused;
  return {};
}

std::expected<void, FsError> validate_config(const FuseConfig& config) {
  if (config.premount) {
    return refuse("premount configuration requires the protected premount worker mode");
  }
  if (config.bucket.empty()) return refuse("Bucket name is required");
  if (config.region.empty()) return refuse("Region is required (use -o region=<region>)");
  if (config.endpoint.empty()) return refuse("Endpoint is required (use -o endpoint=<url>)");
  if (config.mountpoint.empty()) return refuse("Mount point is required");

  auto split = split_instance_space(config);
  if (!split) return refuse(split.error());
  if (const auto* named = std::get_if<InstanceSpace>(&*split)) {
    if (!named->space && config.prefix && !config.prefix->empty()) {
      return refuse("JOV instance mount requires prefix to be unset or empty");
    }
  }

  const bool memory_store = config.seq_write_store == SeqWriteStore::memory;
  if (memory_store && config.compatible_mode) {
    return refuse("seq_write_store=memory requires compatible_mode=false");
  }
  const std::uint64_t part_mib = config.part_size / kMiB;
  if (part_mib < 4 || part_mib > 5120) {
    return refuse(fmt::format("part_size must be between 4 and 5120 MiB, got {} MiB", part_mib));
  }
  for (const auto& [name, value] : {std::pair{"meta_queue_capacity", config.meta_queue_capacity},
                                    std::pair{"io_queue_capacity", config.io_queue_capacity}}) {
    if (value && (*value == 0 || *value > kSchedulerLimit)) {
      return refuse(fmt::format("{} must be positive and fit the scheduler capacity", name));
    }
  }
  for (const auto& [name, value] : {std::pair{"max_meta_threads", config.max_meta_threads},
                                    std::pair{"max_io_threads", config.max_io_threads}}) {
    if (value && *value > kSchedulerLimit) {
      return refuse(fmt::format("{} exceeds the supported concurrency", name));
    }
  }
  if (auto checked = check_hidden_object_prefix(config.hidden_object_prefix); !checked) {
    return refuse(checked.error());
  }
  if (config.open_handle_soft_limit_percent > 100) {
    return refuse("open_handle_soft_limit_percent must be between 0 and 100");
  }
  if (config.irp_capacity < 100 || config.irp_capacity > 1000) {
    return refuse(fmt::format("irp_capacity must be between {} and {}", 100, 1000));
  }
  if (memory_store && config.part_size > 20 * kMiB) {
    return refuse(fmt::format("seq_write_store=memory requires part_size <= {} MiB, got {} MiB", 20,
                              part_mib));
  }
  if (memory_store && config.max_io_buffer_size != 0) {
    constexpr std::uint64_t step = 4 * kMiB;
    const std::uint64_t rounded = (config.part_size + step - 1) / step * step;
    if (std::max(config.max_io_buffer_size, 10 * kMiB) < rounded) {
      return refuse(fmt::format(
          "seq_write_store=memory requires max_io_buffer_size >= {} MiB for part_size={} MiB",
          rounded / kMiB, part_mib));
    }
  }
  if (config.log_max_file_size_mb < 1 || config.log_max_file_size_mb > 4096) {
    return refuse(fmt::format("log_max_file_size_mb must be between {} and {} MiB, got {} MiB", 1,
                              4096, config.log_max_file_size_mb));
  }
  if (config.log_max_file_number < 1 || config.log_max_file_number > 10000) {
    return refuse(fmt::format("log_max_file_number must be between {} and {}, got {}", 1, 10000,
                              config.log_max_file_number));
  }
  return {};
}

}  // namespace qoz::fs
