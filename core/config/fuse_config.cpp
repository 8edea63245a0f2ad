#include "core/config/fuse_config.hpp"

#include <limits>

#include "base/text.hpp"
#include "platform/win/known_folders.hpp"

namespace qoz::fs {

std::chrono::nanoseconds ConfigDuration::to_chrono() const noexcept {
  constexpr auto max_ns = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(max_ns / 1000000000);
  if (seconds >= max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * 1000000000 + nanos);
}

FuseConfig default_fuse_config() {
  FuseConfig config;
  config.temp_dir = platform::win::system_temp_dir() / "qoz-fuse";
  return config;
}

std::expected<std::variant<NotApplicable, InstanceSpace>, std::string> split_instance_space(
    const FuseConfig& config) {
  if (config.storage_type != StorageType::jov) return NotApplicable{};
  const std::string& bucket = config.bucket;
  const auto hash = bucket.find('#');
  InstanceSpace result;
  result.instance = bucket.substr(0, hash);
  if (hash != std::string::npos) result.space = bucket.substr(hash + 1);
  if (result.instance.empty()) {
    return std::unexpected(std::string("Invalid JOV bucket: instance_id must not be empty"));
  }
  if (result.space && result.space->empty()) {
    return std::unexpected(std::string("Invalid JOV bucket: space_id must not be empty"));
  }
  return result;
}

std::optional<StorageType> storage_type_from_text(std::string_view text) {
  const auto t = base::ascii_lower(text);
  if (t == "qoz") return StorageType::qoz;
  if (t == "jov") return StorageType::jov;
  return std::nullopt;
}

std::optional<ConfigStorageClass> storage_class_from_text(std::string_view text) {
  const auto t = base::ascii_upper(text);
  if (t == "STANDARD") return ConfigStorageClass::standard;
  if (t == "IA") return ConfigStorageClass::ia;
  if (t == "ARCHIVE_FR") return ConfigStorageClass::archive_fr;
  return std::nullopt;
}

std::optional<SeqWriteStore> seq_write_store_from_text(std::string_view text) {
  const auto t = base::ascii_lower(text);
  if (t == "disk") return SeqWriteStore::disk;
  if (t == "memory" || t == "mem") return SeqWriteStore::memory;
  return std::nullopt;
}

std::optional<ReaddirMode> readdir_mode_from_text(std::string_view text) {
  const auto t = base::ascii_lower(text);
  if (t == "snapshot") return ReaddirMode::snapshot;
  if (t == "stream") return ReaddirMode::stream;
  return std::nullopt;
}

std::optional<WritePolicy> write_policy_from_text(std::string_view text) {
  const auto t = base::ascii_lower(text);
  if (t == "local") return WritePolicy::local;
  if (t == "remote") return WritePolicy::remote;
  return std::nullopt;
}

std::optional<MetricsSdk> metrics_sdk_from_text(std::string_view text) {
  const auto t = base::ascii_lower(text);
  if (t == "kestro" || t == "kestro-metrics") return MetricsSdk::kestro;
  if (t == "none" || t == "off" || t == "disable" || t == "disabled") return MetricsSdk::none;
  return std::nullopt;
}

std::optional<DiskFileIoMode> disk_file_io_mode_from_text(std::string_view text) {
  const auto t = base::ascii_lower(text);
  if (t == "asio") return DiskFileIoMode::asio;
  if (t == "std") return DiskFileIoMode::standard;
  return std::nullopt;
}

std::optional<FreshCreateMode> fresh_create_mode_from_text(std::string_view text) {
  const auto t = base::ascii_lower(text);
  if (t == "deferred") return FreshCreateMode::deferred;
  if (t == "strict") return FreshCreateMode::strict;
  if (t == "deferred_if_cached_absent") return FreshCreateMode::deferred_if_cached_absent;
  return std::nullopt;
}

}  // namespace qoz::fs
