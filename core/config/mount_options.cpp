#include "core/config/mount_options.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

#include "base/log.hpp"
#include "base/secret_mask.hpp"
#include "base/text.hpp"
#include "core/config/apply_config.hpp"

namespace qoz::fs {
namespace {

namespace log = qoz::base::log;

constexpr std::array<std::string_view, 69> kWindowsKeys = {
    "storage_type",
    "region",
    "endpoint",
    "access_key_id",
    "secret_access_key",
    "security_token",
    "credential_filepath",
    "credential_timeout_sec",
    "qoz_auth_role_wql",
    "qoz_auth_type",
    "qoz_allow_delete",
    "qoz_sse",
    "qoz_sse_kms_key_id",
    "qoz_sse_c_key",
    "qoz_sse_c_key_md5",
    "storage_class",
    "max_io_buffer_size",
    "shared_prefetch_tasks",
    "shared_upload_part_tasks",
    "max_nc_threads",
    "max_meta_threads",
    "max_io_threads",
    "irp_capacity",
    "meta_queue_capacity",
    "io_queue_capacity",
    "read_cache_dir",
    "max_read_cache_size",
    "temp_dir",
    "max_temp_dir_size",
    "part_size",
    "max_inode_num",
    "max_open_fuse_handles",
    "open_handle_min_free_buffer_mb",
    "uid",
    "gid",
    "file_mode",
    "dir_mode",
    "enable_verify_ssl",
    "max_retry_count",
    "connection_timeout",
    "request_timeout",
    "qoz_is_custom_domain",
    "log_dir",
    "log_max_file_size_mb",
    "log_rotate_daily",
    "log_max_file_number",
    "log_level",
    "nc_log_level",
    "audit_log_level",
    "attr_ttl",
    "entry_ttl",
    "negative_ttl",
    "qoz_directory_cache_negative_ttl_ms",
    "fresh_create_mode",
    "hidden_object_prefix",
    "readdir_cache_ttl",
    "readdir_mode",
    "instance_space_cache_ttl",
    "compatible_mode",
    "seq_write_store",
    "write_policy",
    "random_write_flush_interval",
    "random_write_max_flush_once",
    "random_write_recycle_interval",
    "random_write_recycle_closed_interval",
    "max_open_disk_files",
    "mount_startup_timeout_sec",
    "metrics_sdk",
    "disk_file_io_mode",
};

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string_view clean(std::string_view text) { return trim_quotes(base::trim_unicode_space(text)); }

// Every item between commas, empty ones included.
std::vector<std::string_view> split_items(std::string_view options) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    const auto comma = options.find(',', start);
    items.push_back(options.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

bool looks_secret(std::string_view key) {
  const std::string lowered = base::ascii_lower(key);
  return log::is_secret_field_name(key) || lowered.find("key") != std::string::npos ||
         lowered.find("token") != std::string::npos;
}

std::string invalid(std::string_view key, std::string_view detail) {
  return fmt::format("Invalid value for {}: {}", key, detail);
}

using Apply = std::expected<void, std::string>;

template <class T>
Apply set_unsigned(T& field, std::string_view key, std::string_view value, unsigned radix = 10) {
  auto parsed = parse_unsigned(value, std::numeric_limits<T>::max(), radix);
  if (!parsed) return std::unexpected(invalid(key, parsed.error()));
  field = static_cast<T>(*parsed);
  return {};
}

template <class T>
Apply set_unsigned(std::optional<T>& field, std::string_view key, std::string_view value) {
  T number{};
  if (auto r = set_unsigned(number, key, value); !r) return r;
  field = number;
  return {};
}

Apply set_signed(std::int64_t& field, std::string_view key, std::string_view value) {
  auto parsed = parse_signed(value);
  if (!parsed) return std::unexpected(invalid(key, parsed.error()));
  field = *parsed;
  return {};
}

Apply set_bool(bool& field, std::string_view key, std::string_view value) {
  if (value == "true") {
    field = true;
  } else if (value == "false") {
    field = false;
  } else {
    return std::unexpected(invalid(key, "provided string was not `true` or `false`"));
  }
  return {};
}

Apply set_seconds(ConfigDuration& field, std::string_view key, std::string_view value) {
  std::uint64_t count = 0;
  if (auto r = set_unsigned(count, key, value); !r) return r;
  field = ConfigDuration::from_secs(count);
  return {};
}

template <class E>
Apply set_enum(E& field, std::optional<E> parsed, std::string failure) {
  if (!parsed) return std::unexpected(std::move(failure));
  field = *parsed;
  return {};
}

Apply set_size(std::uint64_t& field, std::expected<std::uint64_t, std::string> bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  field = *bytes;
  return {};
}

}  // namespace

bool is_windows_option_key(std::string_view key) {
  for (auto known : kWindowsKeys) {
    if (known == key) return true;
  }
  return false;
}

Apply apply_mount_option(FuseConfig& c, std::string_view key, std::string_view value) {
  const std::string text(value);
  // Texts.
  if (key == "region") return c.region = text, Apply{};
  if (key == "endpoint") return c.endpoint = text, Apply{};
  if (key == "hidden_object_prefix") return c.hidden_object_prefix = text, Apply{};
  for (auto [name, field] :
       {std::pair{"access_key_id", &c.access_key_id},
        std::pair{"secret_access_key", &c.secret_access_key},
        std::pair{"security_token", &c.security_token},
        std::pair{"qoz_auth_role_wql", &c.qoz_auth_role_wql},
        std::pair{"qoz_auth_type", &c.qoz_auth_type}, std::pair{"qoz_sse", &c.qoz_sse},
        std::pair{"qoz_sse_kms_key_id", &c.qoz_sse_kms_key_id},
        std::pair{"qoz_sse_c_key", &c.qoz_sse_c_key},
        std::pair{"qoz_sse_c_key_md5", &c.qoz_sse_c_key_md5}, std::pair{"log_level", &c.log_level},
        std::pair{"nc_log_level", &c.nc_log_level},
        std::pair{"audit_log_level", &c.audit_log_level},
        std::pair{"watchdog_log_level", &c.watchdog_log_level}}) {
    if (key == name) return *field = text, Apply{};
  }
  // Paths.
  if (key == "temp_dir") return c.temp_dir = text, Apply{};
  if (key == "persist_dir") return c.persist_dir = text, Apply{};
  if (key == "log_dir") return c.log_dir = text, Apply{};
  if (key == "log_file") return c.log_file = std::filesystem::path(text), Apply{};
  if (key == "read_cache_dir") return c.read_cache_dir = std::filesystem::path(text), Apply{};
  if (key == "credential_filepath") {
    return c.credential_filepath = std::filesystem::path(text), Apply{};
  }
  if (key == "diagnostic_request_log_file") {
    if (is_blank(text)) {
      c.diagnostic_request_log_file.reset();
    } else {
      c.diagnostic_request_log_file = std::filesystem::path(text);
    }
    return {};
  }
  // Unsigned 32-bit.
  for (auto [name, field] :
       {std::pair{"uid", &c.uid}, std::pair{"gid", &c.gid}, std::pair{"max_write", &c.max_write},
        std::pair{"irp_capacity", &c.irp_capacity}, std::pair{"max_readahead", &c.max_readahead},
        std::pair{"max_retry_count", &c.max_retry_count},
        std::pair{"shared_prefetch_tasks", &c.shared_prefetch_tasks},
        std::pair{"shared_upload_part_tasks", &c.shared_upload_part_tasks},
        std::pair{"max_open_fuse_handles", &c.max_open_fuse_handles}}) {
    if (key == name) return set_unsigned(*field, key, value);
  }
  if (key == "max_nc_threads") return set_unsigned(c.max_nc_threads, key, value);
  if (key == "file_mode") return set_unsigned(c.file_mode, key, value, 8);
  if (key == "dir_mode") return set_unsigned(c.dir_mode, key, value, 8);
  if (key == "max_background") return set_unsigned(c.max_background, key, value);
  if (key == "open_handle_soft_limit_percent") {
    QLOG(warn, kConfigLogTarget,
         "open_handle_soft_limit_percent 已废弃，仅兼容解析，不再限制句柄准入");
    return set_unsigned(c.open_handle_soft_limit_percent, key, value);
  }
  // Unsigned 64-bit.
  for (auto [name, field] : {std::pair{"max_inode_num", &c.max_inode_num},
                             std::pair{"connection_timeout", &c.connection_timeout},
                             std::pair{"request_timeout", &c.request_timeout},
                             std::pair{"log_max_file_size_mb", &c.log_max_file_size_mb},
                             std::pair{"log_max_file_number", &c.log_max_file_number}}) {
    if (key == name) return set_unsigned(*field, key, value);
  }
  for (auto [name, field] : {std::pair{"credential_timeout_sec", &c.credential_timeout_sec},
                             std::pair{"max_io_threads", &c.max_io_threads},
                             std::pair{"max_meta_threads", &c.max_meta_threads},
                             std::pair{"meta_queue_capacity", &c.meta_queue_capacity},
                             std::pair{"io_queue_capacity", &c.io_queue_capacity}}) {
    if (key == name) return set_unsigned(*field, key, value);
  }
  // Signed 64-bit.
  for (auto [name, field] :
       {std::pair{"max_open_disk_files", &c.max_open_disk_files},
        std::pair{"random_write_flush_interval", &c.random_write_flush_interval},
        std::pair{"random_write_max_flush_once", &c.random_write_max_flush_once},
        std::pair{"random_write_recycle_interval", &c.random_write_recycle_interval},
        std::pair{"random_write_recycle_closed_interval",
                  &c.random_write_recycle_closed_interval}}) {
    if (key == name) return set_signed(*field, key, value);
  }
  if (key == "pprof_port") {
    if (base::ascii_lower(text) == "auto") return c.pprof_port = -1, Apply{};
    return set_signed(c.pprof_port, key, value);
  }
  // Durations.
  for (auto [name, field] :
       {std::pair{"attr_ttl", &c.attr_ttl}, std::pair{"entry_ttl", &c.entry_ttl},
        std::pair{"negative_ttl", &c.negative_ttl},
        std::pair{"kernel_attr_ttl", &c.kernel_attr_ttl},
        std::pair{"kernel_entry_ttl", &c.kernel_entry_ttl},
        std::pair{"readdir_cache_ttl", &c.readdir_cache_ttl},
        std::pair{"instance_space_cache_ttl", &c.instance_space_cache_ttl}}) {
    if (key == name) return set_seconds(*field, key, value);
  }
  if (key == "mount_startup_timeout_sec") {
    std::uint64_t count = 0;
    if (auto r = set_unsigned(count, key, value); !r) return r;
    if (count == 0) {
      c.mount_startup_timeout_sec.reset();
    } else {
      c.mount_startup_timeout_sec = ConfigDuration::from_secs(count);
    }
    return {};
  }
  if (key == "qoz_directory_cache_negative_ttl_ms") {
    std::uint64_t count = 0;
    if (auto r = set_unsigned(count, key, value); !r) return r;
    c.qoz_directory_cache_negative_ttl_ms = ConfigDuration::from_millis(count);
    return {};
  }
  // Sizes.
  if (key == "part_size") return set_size(c.part_size, size_from_mib(key, value));
  if (key == "max_io_buffer_size") return set_size(c.max_io_buffer_size, size_from_mib(key, value));
  if (key == "open_handle_min_free_buffer_mb") {
    return set_size(c.open_handle_min_free_buffer_mb, size_from_mib(key, value));
  }
  if (key == "max_temp_dir_size") return set_size(c.max_temp_dir_size, size_from_gib(key, value));
  if (key == "max_read_cache_size") {
    return set_size(c.max_read_cache_size, size_from_gib(key, value));
  }
  // Booleans.
  for (auto [name, field] : {std::pair{"qoz_allow_delete", &c.qoz_allow_delete},
                             std::pair{"log_rotate_daily", &c.log_rotate_daily},
                             std::pair{"diagnostic_mode", &c.diagnostic_mode},
                             std::pair{"compatible_mode", &c.compatible_mode},
                             std::pair{"enable_verify_ssl", &c.enable_verify_ssl},
                             std::pair{"qoz_is_custom_domain", &c.qoz_is_custom_domain}}) {
    if (key == name) return set_bool(*field, key, value);
  }
  // Enumerations.
  if (key == "storage_type") {
    return set_enum(c.storage_type, storage_type_from_text(value),
                    fmt::format("Unknown storage_type: {} (expected 'qoz' or 'jov')", value));
  }
  if (key == "storage_class") {
    return set_enum(c.storage_class, storage_class_from_text(value),
                    fmt::format("Unknown storage_class: {}", value));
  }
  if (key == "seq_write_store") {
    return set_enum(
        c.seq_write_store, seq_write_store_from_text(value),
        fmt::format("Unknown seq_write_store: {} (expected 'disk' or 'memory')", value));
  }
  if (key == "readdir_mode") {
    return set_enum(
        c.readdir_mode, readdir_mode_from_text(value),
        fmt::format("Unknown readdir_mode: {} (expected 'snapshot' or 'stream')", value));
  }
  if (key == "write_policy") {
    return set_enum(c.write_policy, write_policy_from_text(value),
                    fmt::format("Unknown write_policy: {}", value));
  }
  if (key == "metrics_sdk") {
    return set_enum(c.metrics_sdk, metrics_sdk_from_text(value),
                    fmt::format("Unknown metrics_sdk: {} (expected 'kestro' or 'none')", value));
  }
  if (key == "disk_file_io_mode") {
    return set_enum(c.disk_file_io_mode, disk_file_io_mode_from_text(value),
                    fmt::format("Unknown disk_file_io_mode: {} (expected 'asio' or 'std')", value));
  }
  if (key == "fresh_create_mode") {
    return set_enum(c.fresh_create_mode, fresh_create_mode_from_text(value),
                    fmt::format("Unknown fresh_create_mode: {} (expected 'deferred', "
                                "'deferred_if_cached_absent', or 'strict')",
                                value));
  }
  // A misspelt credential key must not put its secret into the log.
  QLOG(warn, kConfigLogTarget, "Unknown mount option, ignoring", log::kv("key", key),
       looks_secret(key) ? log::redacted_kv("value") : log::kv("value", value));
  return {};
}

Apply parse_mount_options(FuseConfig& config, std::string_view options) {
  for (std::string_view item : split_items(options)) {
    item = base::trim_unicode_space(item);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    if (equals != std::string_view::npos) {
      if (auto r = apply_mount_option(config, clean(item.substr(0, equals)),
                                      clean(item.substr(equals + 1)));
          !r) {
        return r;
      }
      continue;
    }
    if (item == "ro") {
      config.ro = true;
    } else if (item == "rw") {
      config.ro = false;
    } else if (item == "allow_other") {
      config.allow_other = true;
    } else if (item == "auto_unmount") {
      config.auto_unmount = true;
    } else if (item == "diagnostic_mode") {
      config.diagnostic_mode = true;
    } else if (item == "compatible_mode") {
      config.compatible_mode = true;
    } else if (item == "no_writeback_cache") {
      config.no_writeback_cache = true;
    } else {
      QLOG(warn, kConfigLogTarget, "Unknown boolean mount option, ignoring",
           log::kv("option", item));
    }
  }
  if (!config.compatible_mode) config.no_writeback_cache = true;
  return {};
}

std::expected<void, platform::IoError> filter_windows_options(FuseConfig& config,
                                                              std::string_view options) {
  const auto items = split_items(options);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string_view item = base::trim_unicode_space(items[i]);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    const bool admitted = equals != std::string_view::npos
                              ? is_windows_option_key(clean(item.substr(0, equals)))
                              : (item == "compatible_mode" || item == "ro" || item == "rw");
    if (!admitted) {
      return std::unexpected(platform::IoError::invalid_input(fmt::format(
          "Windows 不支持第 {} 个 -o 选项，或该选项缺少 '=值'，请检查名称和平台适用范围", i + 1)));
    }
  }
  if (auto applied = parse_mount_options(config, options); !applied) {
    return std::unexpected(
        platform::IoError::invalid_input("-o 挂载选项的值无效，请检查类型、单位和范围"));
  }
  return {};
}

}  // namespace qoz::fs
