// FuseConfigFile: the record read from the TOML configuration file. 85 optional keys, the last
// of them the nested premount record. Keys are matched exactly; keys outside the list are
// skipped. The record carries no defaults: applying it lays present values over a FuseConfig.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/premount.hpp"

namespace qoz::fs {

// The keys in their fixed order (index 0 to 83), each with its value type; `premount` (84)
// follows them. X(key, type) with type one of text, boolean, u8, u16, u32, u64, i64.
#define QOZ_FUSE_CONFIG_FILE_KEYS(X)           \
  X(storage_type, text)                        \
  X(region, text)                              \
  X(endpoint, text)                            \
  X(access_key_id, text)                       \
  X(secret_access_key, text)                   \
  X(security_token, text)                      \
  X(credential_filepath, text)                 \
  X(credential_timeout_sec, u64)               \
  X(qoz_auth_role_wql, text)                   \
  X(qoz_auth_type, text)                       \
  X(qoz_allow_delete, boolean)                 \
  X(qoz_sse, text)                             \
  X(qoz_sse_kms_key_id, text)                  \
  X(qoz_sse_c_key, text)                       \
  X(qoz_sse_c_key_md5, text)                   \
  X(storage_class, text)                       \
  X(ro, boolean)                               \
  X(max_io_buffer_size, u64)                   \
  X(shared_prefetch_tasks, u32)                \
  X(shared_upload_part_tasks, u32)             \
  X(max_io_threads, u64)                       \
  X(max_meta_threads, u64)                     \
  X(max_nc_threads, u32)                       \
  X(read_cache_dir, text)                      \
  X(max_read_cache_size, u64)                  \
  X(temp_dir, text)                            \
  X(max_temp_dir_size, u64)                    \
  X(part_size, u64)                            \
  X(max_inode_num, u64)                        \
  X(max_open_fuse_handles, u32)                \
  X(open_handle_soft_limit_percent, u8)        \
  X(meta_queue_capacity, u64)                  \
  X(io_queue_capacity, u64)                    \
  X(open_handle_min_free_buffer_mb, u64)       \
  X(uid, u32)                                  \
  X(gid, u32)                                  \
  X(file_mode, u32)                            \
  X(dir_mode, u32)                             \
  X(enable_verify_ssl, boolean)                \
  X(max_retry_count, u32)                      \
  X(connection_timeout, u64)                   \
  X(request_timeout, u64)                      \
  X(qoz_is_custom_domain, boolean)             \
  X(persist_dir, text)                         \
  X(log_file, text)                            \
  X(log_dir, text)                             \
  X(log_max_file_size_mb, u64)                 \
  X(log_rotate_daily, boolean)                 \
  X(log_max_file_number, u64)                  \
  X(log_level, text)                           \
  X(nc_log_level, text)                        \
  X(audit_log_level, text)                     \
  X(watchdog_log_level, text)                  \
  X(diagnostic_mode, boolean)                  \
  X(diagnostic_request_log_file, text)         \
  X(allow_other, boolean)                      \
  X(auto_unmount, boolean)                     \
  X(attr_ttl, u64)                             \
  X(entry_ttl, u64)                            \
  X(kernel_attr_ttl, u64)                      \
  X(kernel_entry_ttl, u64)                     \
  X(negative_ttl, u64)                         \
  X(qoz_directory_cache_negative_ttl_ms, u64)  \
  X(fresh_create_mode, text)                   \
  X(hidden_object_prefix, text)                \
  X(readdir_cache_ttl, u64)                    \
  X(readdir_mode, text)                        \
  X(instance_space_cache_ttl, u64)             \
  X(compatible_mode, boolean)                  \
  X(seq_write_store, text)                     \
  X(write_policy, text)                        \
  X(max_background, u16)                       \
  X(irp_capacity, u32)                         \
  X(max_readahead, u32)                        \
  X(max_write, u32)                            \
  X(random_write_flush_interval, i64)          \
  X(random_write_max_flush_once, i64)          \
  X(random_write_recycle_interval, i64)        \
  X(random_write_recycle_closed_interval, i64) \
  X(max_open_disk_files, i64)                  \
  X(pprof_port, i64)                           \
  X(mount_startup_timeout_sec, u64)            \
  X(metrics_sdk, text)                         \
  X(disk_file_io_mode, text)

namespace config_file_types {
using text = std::string;
using boolean = bool;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
}  // namespace config_file_types

struct FuseConfigFile {
#define QOZ_FUSE_CONFIG_FILE_FIELD(key, type) std::optional<config_file_types::type> key;
  QOZ_FUSE_CONFIG_FILE_KEYS(QOZ_FUSE_CONFIG_FILE_FIELD)
#undef QOZ_FUSE_CONFIG_FILE_FIELD
  std::optional<premount::Config> premount;
};

inline constexpr std::size_t kFuseConfigFileKeyCount = 85;

// The index 0 to 84 of a top-level key, or 85 for any other text. Exact byte comparison.
std::size_t fuse_config_field_index(std::string_view key);

// A reading error: the reader's own description (never shown to users), the key path, and the
// 1-based line of the offending key or value where known.
struct ConfigReadError {
  std::string message;
  std::string path;
  std::optional<std::uint32_t> line;
};

// Parses a TOML text and reads its top-level table as a FuseConfigFile. The text must be valid
// UTF-8.
std::expected<FuseConfigFile, ConfigReadError> parse_fuse_config_file(std::string_view text);

}  // namespace qoz::fs
