// FuseConfig: the runtime configuration of one mount. Built once at start from the defaults, the
// command line, the configuration file and the -o items, validated, then read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/premount.hpp"

namespace qoz::fs {

enum class StorageType : std::uint8_t { qoz, jov };
enum class ConfigStorageClass : std::uint8_t { standard, ia, archive_fr };
enum class SeqWriteStore : std::uint8_t { disk, memory };
enum class ReaddirMode : std::uint8_t { snapshot, stream };
enum class WritePolicy : std::uint8_t { local, remote };
enum class MetricsSdk : std::uint8_t { kestro, none };
// asio ("asio"): the asynchronous runtime's file operations; standard ("std"): blocking ones.
enum class DiskFileIoMode : std::uint8_t { asio, standard };
enum class FreshCreateMode : std::uint8_t { deferred, strict, deferred_if_cached_absent };

// Whole seconds plus nanoseconds; wide enough for any count of seconds a user can write.
struct ConfigDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static constexpr ConfigDuration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr ConfigDuration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
  }
  // As a chrono duration, saturating at its largest value.
  std::chrono::nanoseconds to_chrono() const noexcept;

  friend bool operator==(const ConfigDuration&, const ConfigDuration&) = default;
};

inline constexpr std::uint64_t kMiB = 1ULL << 20;
inline constexpr std::uint64_t kGiB = 1ULL << 30;

struct FuseConfig {
  // Mount identity (command line).
  std::string bucket;
  std::optional<std::string> prefix;
  std::filesystem::path mountpoint;

  // Storage service and credentials. The secrets are never logged or shown.
  StorageType storage_type = StorageType::qoz;
  std::string region;
  std::string endpoint;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> security_token;
  std::optional<std::filesystem::path> credential_filepath;
  std::optional<std::uint64_t> credential_timeout_sec;
  std::optional<std::string> qoz_auth_role_wql;
  std::optional<std::string> qoz_auth_type;
  bool qoz_allow_delete = true;
  std::optional<std::string> qoz_sse;
  std::optional<std::string> qoz_sse_kms_key_id;
  std::optional<std::string> qoz_sse_c_key;
  std::optional<std::string> qoz_sse_c_key_md5;
  ConfigStorageClass storage_class = ConfigStorageClass::standard;
  bool qoz_is_custom_domain = false;
  bool enable_verify_ssl = true;
  std::uint32_t max_retry_count = 3;
  std::uint64_t connection_timeout = 10000;  // milliseconds
  std::uint64_t request_timeout = 120000;    // milliseconds

  // Sizes (bytes), counts and concurrency.
  std::uint64_t max_io_buffer_size = 0;   // 0: sized from available memory
  std::uint64_t max_read_cache_size = 0;  // 0: no limit
  std::uint64_t max_temp_dir_size = 10 * kGiB;
  std::uint64_t part_size = 8 * kMiB;
  std::uint64_t open_handle_min_free_buffer_mb = 4 * kMiB;  // bytes, despite the name
  std::uint64_t max_inode_num = 10000000;
  std::uint32_t max_open_fuse_handles = 65535;
  std::uint8_t open_handle_soft_limit_percent = 50;  // deprecated, limits nothing
  std::uint32_t shared_prefetch_tasks = 32;
  std::uint32_t shared_upload_part_tasks = 32;
  std::optional<std::uint64_t> max_io_threads;
  std::optional<std::uint64_t> max_meta_threads;
  std::optional<std::uint32_t> max_nc_threads;
  std::optional<std::uint64_t> meta_queue_capacity;
  std::optional<std::uint64_t> io_queue_capacity;
  std::uint32_t irp_capacity = 1000;
  std::uint16_t max_background = 128;
  std::uint32_t max_readahead = 131072;
  std::uint32_t max_write = 1048576;
  std::int64_t max_open_disk_files = 1024;
  std::int64_t random_write_flush_interval = 30;
  std::int64_t random_write_max_flush_once = 10;
  std::int64_t random_write_recycle_interval = 60;
  std::int64_t random_write_recycle_closed_interval = 120;

  // POSIX identity of files.
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t file_mode = 0644;
  std::uint32_t dir_mode = 0755;

  // Folders and logging.
  std::filesystem::path temp_dir;
  std::optional<std::filesystem::path> read_cache_dir;
  std::filesystem::path persist_dir = "/opt/tmp/qoz-fuse";
  std::filesystem::path log_dir = "/var/log/qoz-fuse";
  std::optional<std::filesystem::path> log_file;
  std::uint64_t log_max_file_size_mb = 30;
  std::uint64_t log_max_file_number = 30;
  bool log_rotate_daily = true;
  std::optional<std::string> log_level;
  std::optional<std::string> nc_log_level;
  std::optional<std::string> audit_log_level;
  std::optional<std::string> watchdog_log_level;
  bool diagnostic_mode = false;
  std::optional<std::filesystem::path> diagnostic_request_log_file;
  std::int64_t pprof_port = 0;
  MetricsSdk metrics_sdk = MetricsSdk::kestro;

  // Caches and time-outs.
  ConfigDuration attr_ttl = ConfigDuration::from_secs(30);
  ConfigDuration entry_ttl = ConfigDuration::from_secs(30);
  ConfigDuration kernel_attr_ttl = ConfigDuration::from_secs(1);
  ConfigDuration kernel_entry_ttl = ConfigDuration::from_secs(1);
  ConfigDuration negative_ttl = ConfigDuration::from_secs(0);
  ConfigDuration qoz_directory_cache_negative_ttl_ms = ConfigDuration::from_secs(0);
  ConfigDuration readdir_cache_ttl = ConfigDuration::from_secs(30);
  ConfigDuration instance_space_cache_ttl = ConfigDuration::from_secs(300);
  std::optional<ConfigDuration> mount_startup_timeout_sec;  // absent: no bound

  // Behaviour.
  bool ro = false;
  bool allow_other = true;
  bool auto_unmount = false;
  bool compatible_mode = true;
  bool no_writeback_cache = true;  // forced true whenever compatible_mode is false
  SeqWriteStore seq_write_store = SeqWriteStore::disk;
  WritePolicy write_policy = WritePolicy::local;
  ReaddirMode readdir_mode = ReaddirMode::snapshot;
  FreshCreateMode fresh_create_mode = FreshCreateMode::deferred;
  DiskFileIoMode disk_file_io_mode = DiskFileIoMode::asio;
  std::string hidden_object_prefix = ".fuse_hidden";
  std::optional<premount::Config> premount;
};

// Every default; the staging folder is the system's temporary folder joined with "qoz-fuse".
FuseConfig default_fuse_config();

// A directory-service bucket text "instance[#space]".
struct InstanceSpace {
  std::string instance;
  std::optional<std::string> space;
  friend bool operator==(const InstanceSpace&, const InstanceSpace&) = default;
};
struct NotApplicable {
  friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
};
// Not applicable unless storage_type is jov; otherwise the bucket cut at its first "#", or the
// failure text for an empty instance or space.
std::expected<std::variant<NotApplicable, InstanceSpace>, std::string> split_instance_space(
    const FuseConfig& config);

// Enumeration texts. Matching ignores ASCII letter case (storage_class is compared upper-cased,
// the others lower-cased). Absent when the text names no value.
std::optional<StorageType> storage_type_from_text(std::string_view text);
std::optional<ConfigStorageClass> storage_class_from_text(std::string_view text);
std::optional<SeqWriteStore> seq_write_store_from_text(std::string_view text);
std::optional<ReaddirMode> readdir_mode_from_text(std::string_view text);
std::optional<WritePolicy> write_policy_from_text(std::string_view text);
std::optional<MetricsSdk> metrics_sdk_from_text(std::string_view text);
std::optional<DiskFileIoMode> disk_file_io_mode_from_text(std::string_view text);
std::optional<FreshCreateMode> fresh_create_mode_from_text(std::string_view text);

}  // namespace qoz::fs
