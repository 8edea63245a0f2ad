#include "core/config/apply_config.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"

namespace qoz::fs {
namespace {

namespace log = qoz::base::log;

constexpr std::uint64_t kMaxMiBCount = (1ULL << 44) - 1;
constexpr std::uint64_t kMaxGiBCount = (1ULL << 34) - 1;

constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
constexpr std::string_view kIntInvalid = "invalid digit found in string";
constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
constexpr std::string_view kIntTooSmall = "number too small to fit in target type";

std::string invalid_value(std::string_view key, std::string_view detail) {
  return fmt::format("Invalid value for {}: {}", key, detail);
}

std::expected<std::uint64_t, std::string> scale(std::string_view key, std::uint64_t count,
                                                std::uint64_t max_count, int shift,
                                                std::string_view unit) {
  if (count > max_count) {
    return std::unexpected(
        invalid_value(key, fmt::format("value in {} overflows byte quota", unit)));
  }
  return count << shift;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

std::unexpected<FsError> internal(std::string text) {
  return std::unexpected(FsError::internal(std::move(text)));
}

}  // namespace

bool is_blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max,
                                                         unsigned radix) {
  if (text.empty()) return std::unexpected(std::string(kIntEmpty));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string(kIntInvalid));
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = digit_value(c);
    if (digit >= static_cast<int>(radix)) return std::unexpected(std::string(kIntInvalid));
    if (value > (max - static_cast<std::uint64_t>(digit)) / radix) {
      return std::unexpected(std::string(kIntTooLarge));
    }
    value = value * radix + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::expected<std::int64_t, std::string> parse_signed(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(kIntEmpty));
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // One sign only: the magnitude below must not take a second "+".
    if (text.empty() || text.front() == '+') return std::unexpected(std::string(kIntInvalid));
  }
  constexpr std::uint64_t max_positive = std::numeric_limits<std::int64_t>::max();
  auto magnitude = parse_unsigned(text, max_positive + (negative ? 1 : 0));
  if (!magnitude) {
    if (magnitude.error() == kIntTooLarge && negative) {
      return std::unexpected(std::string(kIntTooSmall));
    }
    return std::unexpected(magnitude.error());
  }
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

std::expected<std::uint64_t, std::string> mib_to_bytes(std::string_view key, std::uint64_t count) {
  return scale(key, count, kMaxMiBCount, 20, "MiB");
}

std::expected<std::uint64_t, std::string> gib_to_bytes(std::string_view key, std::uint64_t count) {
  return scale(key, count, kMaxGiBCount, 30, "GiB");
}

std::expected<std::uint64_t, std::string> size_from_mib(std::string_view key,
                                                        std::string_view value) {
  auto count = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
  if (!count) return std::unexpected(invalid_value(key, count.error()));
  return mib_to_bytes(key, *count);
}

std::expected<std::uint64_t, std::string> size_from_gib(std::string_view key,
                                                        std::string_view value) {
  auto count = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
  if (!count) return std::unexpected(invalid_value(key, count.error()));
  return gib_to_bytes(key, *count);
}

std::expected<void, FsError> apply_config_file(FuseConfig& config, FuseConfigFile file) {
  auto& f = file;
  auto copy = [](auto& field, auto& value) {
    if (value) field = *std::move(value);
  };
  auto copy_optional = [](auto& field, auto& value) {
    if (value) field = *std::move(value);
  };
  auto secs = [](ConfigDuration& field, const std::optional<std::uint64_t>& value) {
    if (value) field = ConfigDuration::from_secs(*value);
  };
  auto mib = [](std::uint64_t& field, std::string_view key,
                const std::optional<std::uint64_t>& value) -> std::expected<void, FsError> {
    if (!value) return {};
    auto bytes = mib_to_bytes(key, *value);
    if (!bytes) return internal(bytes.error());
    field = *bytes;
    return {};
  };
  auto gib = [](std::uint64_t& field, std::string_view key,
                const std::optional<std::uint64_t>& value) -> std::expected<void, FsError> {
    if (!value) return {};
    auto bytes = gib_to_bytes(key, *value);
    if (!bytes) return internal(bytes.error());
    field = *bytes;
    return {};
  };

  if (f.storage_type) {
    if (auto value = storage_type_from_text(*f.storage_type)) {
      config.storage_type = *value;
    } else {
      QLOG(warn, kConfigLogTarget, "Unknown storage_type, defaulting to qoz",
           log::kv("value", *f.storage_type));
      config.storage_type = StorageType::qoz;
    }
  }
  copy(config.region, f.region);
  copy(config.endpoint, f.endpoint);
  copy_optional(config.access_key_id, f.access_key_id);
  copy_optional(config.secret_access_key, f.secret_access_key);
  copy_optional(config.security_token, f.security_token);
  if (f.credential_filepath)
    config.credential_filepath = std::filesystem::path(*f.credential_filepath);
  copy_optional(config.credential_timeout_sec, f.credential_timeout_sec);
  copy_optional(config.qoz_auth_role_wql, f.qoz_auth_role_wql);
  copy_optional(config.qoz_auth_type, f.qoz_auth_type);
  copy(config.qoz_allow_delete, f.qoz_allow_delete);
  copy_optional(config.qoz_sse, f.qoz_sse);
  copy_optional(config.qoz_sse_kms_key_id, f.qoz_sse_kms_key_id);
  copy_optional(config.qoz_sse_c_key, f.qoz_sse_c_key);
  copy_optional(config.qoz_sse_c_key_md5, f.qoz_sse_c_key_md5);
  if (f.storage_class) {
    if (auto value = storage_class_from_text(*f.storage_class)) config.storage_class = *value;
  }
  copy(config.ro, f.ro);
  if (auto r = mib(config.max_io_buffer_size, "max_io_buffer_size", f.max_io_buffer_size); !r) {
    return r;
  }
  copy(config.shared_prefetch_tasks, f.shared_prefetch_tasks);
  copy(config.shared_upload_part_tasks, f.shared_upload_part_tasks);
  copy_optional(config.max_io_threads, f.max_io_threads);
  copy_optional(config.max_meta_threads, f.max_meta_threads);
  copy_optional(config.max_nc_threads, f.max_nc_threads);
  if (f.read_cache_dir) config.read_cache_dir = std::filesystem::path(*f.read_cache_dir);
  if (auto r = gib(config.max_read_cache_size, "max_read_cache_size", f.max_read_cache_size); !r) {
    return r;
  }
  if (f.temp_dir) config.temp_dir = *f.temp_dir;
  if (auto r = gib(config.max_temp_dir_size, "max_temp_dir_size", f.max_temp_dir_size); !r) {
    return r;
  }
  if (auto r = mib(config.part_size, "part_size", f.part_size); !r) return r;
  copy(config.max_inode_num, f.max_inode_num);
  copy(config.max_open_fuse_handles, f.max_open_fuse_handles);
  if (f.open_handle_soft_limit_percent) {
    QLOG(warn, kConfigLogTarget,
         "open_handle_soft_limit_percent 已废弃，仅兼容解析，不再限制句柄准入");
    config.open_handle_soft_limit_percent = *f.open_handle_soft_limit_percent;
  }
  copy_optional(config.meta_queue_capacity, f.meta_queue_capacity);
  copy_optional(config.io_queue_capacity, f.io_queue_capacity);
  if (auto r = mib(config.open_handle_min_free_buffer_mb, "open_handle_min_free_buffer_mb",
                   f.open_handle_min_free_buffer_mb);
      !r) {
    return r;
  }
  copy(config.uid, f.uid);
  copy(config.gid, f.gid);
  copy(config.file_mode, f.file_mode);
  copy(config.dir_mode, f.dir_mode);
  copy(config.enable_verify_ssl, f.enable_verify_ssl);
  copy(config.max_retry_count, f.max_retry_count);
  copy(config.connection_timeout, f.connection_timeout);
  copy(config.request_timeout, f.request_timeout);
  copy(config.qoz_is_custom_domain, f.qoz_is_custom_domain);
  if (f.persist_dir) config.persist_dir = *f.persist_dir;
  if (f.log_file) config.log_file = std::filesystem::path(*f.log_file);
  if (f.log_dir) config.log_dir = *f.log_dir;
  copy(config.log_max_file_size_mb, f.log_max_file_size_mb);
  copy(config.log_rotate_daily, f.log_rotate_daily);
  copy(config.log_max_file_number, f.log_max_file_number);
  copy_optional(config.log_level, f.log_level);
  copy_optional(config.nc_log_level, f.nc_log_level);
  copy_optional(config.audit_log_level, f.audit_log_level);
  copy_optional(config.watchdog_log_level, f.watchdog_log_level);
  copy(config.diagnostic_mode, f.diagnostic_mode);
  if (f.diagnostic_request_log_file) {
    if (is_blank(*f.diagnostic_request_log_file)) {
      config.diagnostic_request_log_file.reset();
    } else {
      config.diagnostic_request_log_file = std::filesystem::path(*f.diagnostic_request_log_file);
    }
  }
  copy(config.allow_other, f.allow_other);
  copy(config.auto_unmount, f.auto_unmount);
  secs(config.attr_ttl, f.attr_ttl);
  secs(config.entry_ttl, f.entry_ttl);
  secs(config.kernel_attr_ttl, f.kernel_attr_ttl);
  secs(config.kernel_entry_ttl, f.kernel_entry_ttl);
  secs(config.negative_ttl, f.negative_ttl);
  if (f.qoz_directory_cache_negative_ttl_ms) {
    config.qoz_directory_cache_negative_ttl_ms =
        ConfigDuration::from_millis(*f.qoz_directory_cache_negative_ttl_ms);
  }
  if (f.fresh_create_mode) {
    auto value = fresh_create_mode_from_text(*f.fresh_create_mode);
    if (!value) {
      return internal(fmt::format(
          "Unknown fresh_create_mode: {} (expected 'deferred', 'deferred_if_cached_absent', or "
          "'strict')",
          *f.fresh_create_mode));
    }
    config.fresh_create_mode = *value;
  }
  copy(config.hidden_object_prefix, f.hidden_object_prefix);
  secs(config.readdir_cache_ttl, f.readdir_cache_ttl);
  if (f.readdir_mode) {
    auto value = readdir_mode_from_text(*f.readdir_mode);
    if (!value) {
      return internal(fmt::format("Unknown readdir_mode: {} (expected 'snapshot' or 'stream')",
                                  *f.readdir_mode));
    }
    config.readdir_mode = *value;
  }
  secs(config.instance_space_cache_ttl, f.instance_space_cache_ttl);
  copy(config.compatible_mode, f.compatible_mode);
  if (f.seq_write_store) {
    auto value = seq_write_store_from_text(*f.seq_write_store);
    if (!value) {
      return internal(fmt::format("Unknown seq_write_store: {} (expected 'disk' or 'memory')",
                                  *f.seq_write_store));
    }
    config.seq_write_store = *value;
  }
  if (f.write_policy) {
    if (auto value = write_policy_from_text(*f.write_policy)) config.write_policy = *value;
  }
  copy(config.max_background, f.max_background);
  copy(config.irp_capacity, f.irp_capacity);
  copy(config.max_readahead, f.max_readahead);
  copy(config.max_write, f.max_write);
  copy(config.random_write_flush_interval, f.random_write_flush_interval);
  copy(config.random_write_max_flush_once, f.random_write_max_flush_once);
  copy(config.random_write_recycle_interval, f.random_write_recycle_interval);
  copy(config.random_write_recycle_closed_interval, f.random_write_recycle_closed_interval);
  copy(config.max_open_disk_files, f.max_open_disk_files);
  copy(config.pprof_port, f.pprof_port);
  if (f.mount_startup_timeout_sec) {
    if (*f.mount_startup_timeout_sec == 0) {
      config.mount_startup_timeout_sec.reset();
    } else {
      config.mount_startup_timeout_sec = ConfigDuration::from_secs(*f.mount_startup_timeout_sec);
    }
  }
  if (f.metrics_sdk) {
    if (auto value = metrics_sdk_from_text(*f.metrics_sdk)) {
      config.metrics_sdk = *value;
    } else {
      QLOG(warn, kConfigLogTarget, "Unknown metrics_sdk, defaulting to kestro",
           log::kv("value", *f.metrics_sdk));
      config.metrics_sdk = MetricsSdk::kestro;
    }
  }
  if (f.disk_file_io_mode) {
    auto value = disk_file_io_mode_from_text(*f.disk_file_io_mode);
    if (!value) {
      return internal(fmt::format("Unknown disk_file_io_mode: {} (expected 'asio' or 'std')",
                                  *f.disk_file_io_mode));
    }
    config.disk_file_io_mode = *value;
  }
  if (f.premount) {
    if (auto checked = premount::check_premount_config(*f.premount); !checked) {
      return internal(
          fmt::format("Invalid premount configuration: {}", premount::to_text(checked.error())));
    }
    config.premount = *std::move(f.premount);
  }
  if (!config.compatible_mode) config.no_writeback_cache = true;
  return {};
}

}  // namespace qoz::fs
