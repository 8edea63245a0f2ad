#include "core/bridge/new_nc_bridge.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/bridge/blocking_entry.hpp"
#include "core/scheduler/memory_budget.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs::bridge {

namespace {

// The metadata sessions' view of the random read-write context: the stream a writer holds for an
// object, and whether a stream is still that one. The bridge owns the hook, so it outlives it; the
// context itself is closed by the bridge's shutdown right after the hook's close.
class RandomWriteSessionHook final : public SharedSessionHook {
 public:
  explicit RandomWriteSessionHook(NcBridge* bridge) : bridge_(bridge) {}
  boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> check(
      NcLocation location, std::uint64_t ino) override {
    return bridge_->random_write_check(std::move(location), ino);
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release(NcLocation location, std::uint64_t ino,
                                                              std::shared_ptr<RandomReadWriteStream> stream) override {
    return bridge_->random_write_release(std::move(location), ino, std::move(stream));
  }
  boost::asio::awaitable<void> close(bool) override { co_return; }
  // No stream can be shared before the mount's first random-write open.
  bool engaged() const override { return bridge_->random_write_started(); }

 private:
  NcBridge* const bridge_;
};

constexpr std::uint64_t kMinBudget = 10485760;
constexpr std::uint64_t kMinMemory = 17476270;  // the least memory whose 60 % exceeds kMinBudget

std::int64_t saturate(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

std::string lower_trimmed(std::string_view text) {
  auto trimmed = base::trim_ascii_space(text);
  std::string out(trimmed);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string_view sse_label(const nc::UniSse& sse) {
  if (std::holds_alternative<nc::UniSseCustomerKey>(sse)) return "SSE-C";
  if (std::holds_alternative<nc::UniSseKms>(sse)) return "SSE-KMS";
  return "SSE-QOZ";
}

std::string_view storage_class_text(ConfigStorageClass storage_class) {
  switch (storage_class) {
    case ConfigStorageClass::standard: return "STANDARD";
    case ConfigStorageClass::ia: return "IA";
    case ConfigStorageClass::archive_fr: return "ARCHIVE_FR";
  }
  return "STANDARD";
}

}  // namespace

std::string describe_bridge_init_error(const BridgeInitError& error) {
  switch (error.kind) {
    case BridgeInitError::Kind::config: return error.message;
    case BridgeInitError::Kind::runtime: return fmt::format("Failed to build NC runtime: {}", error.message);
    case BridgeInitError::Kind::client: return fmt::format("Failed to create QozClient: {}", error.message);
  }
  return error.message;
}

std::expected<std::optional<nc::UniSse>, std::string> parse_sse_option(const FuseConfig& config) {
  if (!present(config.qoz_sse)) return std::optional<nc::UniSse>{};
  const std::string v = lower_trimmed(*config.qoz_sse);
  if (v == "qoz" || v == "aes256" || v == "sse-qoz") return std::optional<nc::UniSse>{nc::UniSseServiceManaged{}};
  if (v == "kms" || v == "sse-kms") {
    if (!present(config.qoz_sse_kms_key_id)) {
      return std::unexpected(std::string("qoz_sse=kms requires qoz_sse_kms_key_id to be set"));
    }
    return std::optional<nc::UniSse>{nc::UniSseKms{*config.qoz_sse_kms_key_id}};
  }
  if (v == "c" || v == "ssec" || v == "sse-c" || v == "customer") {
    if (!present(config.qoz_sse_c_key)) {
      return std::unexpected(std::string("qoz_sse=c requires qoz_sse_c_key (base64 of 32-byte customer key)"));
    }
    if (!present(config.qoz_sse_c_key_md5)) {
      return std::unexpected(std::string("qoz_sse=c requires qoz_sse_c_key_md5 (base64 MD5 of the key)"));
    }
    return std::optional<nc::UniSse>{nc::UniSseCustomerKey{*config.qoz_sse_c_key, *config.qoz_sse_c_key_md5}};
  }
  return std::unexpected(fmt::format("Unknown qoz_sse value: {} (expected one of: qoz | kms | c)", v));
}

MetaWriteRequest new_meta_session() {
  MetaWriteRequest request;
  request.content_type = "application/x-directory";
  return request;
}

nc::UniWriteOptions write_options_from_config(const FuseConfig& config, const std::optional<nc::UniSse>& sse) {
  nc::UniWriteOptions options;
  options.storage_class = std::string(storage_class_text(config.storage_class));
  options.sse = sse;
  return options;
}

nc::RandomWriteOptions random_write_options_from_config(const FuseConfig& config,
                                                        const std::optional<nc::UniSse>& sse) {
  nc::RandomWriteOptions options;
  options.part_size = saturate(config.part_size);
  options.flush_interval_secs = config.random_write_flush_interval;
  options.max_flush_once = config.random_write_max_flush_once;
  options.recycle_interval_secs = config.random_write_recycle_interval;
  options.recycle_closed_interval_secs = config.random_write_recycle_closed_interval;
  options.max_open_disk_files = config.max_open_disk_files;
  options.remote_write_policy = config.write_policy == WritePolicy::remote;
  // The encryption of the stored objects the streams copy from is the mount's own.
  options.sse = sse;
  options.src_sse = sse;
  options.storage_class = std::string(storage_class_text(config.storage_class));
  return options;
}

std::expected<std::uint64_t, std::string> io_buffer_budget(const FuseConfig& config,
                                                           std::optional<std::uint64_t> physical_memory) {
  if (config.max_io_buffer_size != 0) return std::min<std::uint64_t>(config.max_io_buffer_size, INT64_MAX);
  std::uint64_t budget = kDefaultIoBufferBudget;
  if (physical_memory) {
    if (*physical_memory < kMinMemory) {
      return std::unexpected(fmt::format("available memory {} bytes cannot provide the minimum NC buffer budget {} bytes",
                                         *physical_memory, kMinBudget));
    }
    budget = std::min<std::uint64_t>(*physical_memory / 10 * 6, INT64_MAX);
  }
  QLOG(debug, kNcBridgeLog,
       fmt::format("NCBridge: max_io_buffer_size=auto → max_buffer_size={} bytes ({} MiB)", budget, budget / 1048576));
  return budget;
}

nc::QozClientOptions client_options_from_config(const FuseConfig& config, std::uint64_t buffer_budget) {
  nc::QozClientOptions o;
  o.connection_timeout_ms = saturate(config.connection_timeout);
  o.request_timeout_ms = saturate(config.request_timeout);
  o.region = config.region;
  o.endpoint = config.endpoint;
  if (config.read_cache_dir) o.read_cache_dir = config.read_cache_dir->string();
  o.cache_block_size = saturate(config.part_size);
  o.cache_capacity = saturate(config.max_read_cache_size);
  if (config.compatible_mode || config.seq_write_store == SeqWriteStore::disk) {
    o.temp_dir = config.temp_dir.string();
    o.temp_quota = saturate(config.max_temp_dir_size);
  }
  o.access_key_id = config.access_key_id.value_or("");
  o.secret_access_key = config.secret_access_key.value_or("");
  o.security_token = config.security_token;
  o.read_part_size = o.write_part_size = o.copy_part_size = saturate(config.part_size);
  o.max_retry_count = config.max_retry_count;
  o.prefetch_task_limit = config.shared_prefetch_tasks;
  o.upload_part_task_limit = config.shared_upload_part_tasks;
  o.buffer_quota = saturate(buffer_budget);
  o.metrics_enabled = config.metrics_sdk != MetricsSdk::none;
  o.stream_flag_default = true;
  o.dns_cache_async_refresh = config.storage_type == StorageType::qoz;
  o.unique_subfolders = true;
  o.verify_ssl = config.enable_verify_ssl;
  o.is_custom_domain = config.qoz_is_custom_domain;
  o.storage_type = config.storage_type == StorageType::jov ? nc::NcStorageType::jov : nc::NcStorageType::qoz;
  o.blocking_file_io = config.disk_file_io_mode == DiskFileIoMode::standard;
  return o;
}

std::expected<std::shared_ptr<NcBridge>, BridgeInitError> new_nc_bridge(const FuseConfig& config, NcBridgeSeams seams) {
  using Kind = BridgeInitError::Kind;
  auto names = build_namespace_config(config);
  if (!names) return std::unexpected(BridgeInitError{Kind::config, names.error()});
  auto budget = io_buffer_budget(config, seams.physical_memory ? seams.physical_memory : total_physical_memory());
  if (!budget) return std::unexpected(BridgeInitError{Kind::config, budget.error()});
  // The native client's runtime: max_nc_threads workers, or one per processor when unset.
  auto built = nc::new_nc_runtime(config.max_nc_threads.value_or(0));
  if (!built) return std::unexpected(BridgeInitError{Kind::runtime, built.error().to_string()});
  std::shared_ptr<base::Runtime> runtime = std::move(*built);

  auto options = client_options_from_config(config, *budget);
  options.executor = runtime->executor();
  options.blocking = runtime->blocking_executor();
  options.resolver = seams.resolver;
  auto client = block_on_runtime(runtime->executor(), nc::QozClient::create(std::move(options)));
  if (!client) return std::unexpected(BridgeInitError{Kind::client, client.error().display()});
  if (!*client) return std::unexpected(BridgeInitError{Kind::client, client->error().to_string()});
  // A refused encryption setting lets the new client go unclosed: it has made no folder, holds no
  // stream, and its background work ends with the runtime released right after it.
  auto sse = parse_sse_option(config);
  if (!sse) return std::unexpected(BridgeInitError{Kind::config, sse.error()});
  // The directory service refuses every encrypted read and write: a mount that asks for encryption
  // there could neither read nor write a file, and must not store data unencrypted either.
  if (*sse && config.storage_type == StorageType::jov) {
    return std::unexpected(BridgeInitError{Kind::config, std::string(kSseNotOnJov)});
  }
  if (*sse) QLOG(debug, kNcBridgeLog, fmt::format("NCBridge: SSE enabled ({})", sse_label(**sse)));

  NcBridgeParts parts;
  parts.names = std::move(*names);
  parts.runtime = std::move(runtime);
  parts.client = std::move(**client);
  parts.buffer_limiter = parts.client->resources().buffer_quota;
  parts.sse = *sse;
  parts.storage_type = config.storage_type;
  parts.write_options = write_options_from_config(config, *sse);
  parts.random_write = random_write_options_from_config(config, *sse);
  parts.instance_space_cache_ttl = config.instance_space_cache_ttl.to_chrono();
  auto bridge = std::make_shared<NcBridge>(std::move(parts));
  bridge->install_shared_session_hook(std::make_shared<RandomWriteSessionHook>(bridge.get()));
  return bridge;
}

std::expected<std::shared_ptr<NCBridge>, std::string> make_mount_bridge(const FuseConfig& config) {
  auto made = new_nc_bridge(config);
  if (!made) return std::unexpected(describe_bridge_init_error(made.error()));
  return std::shared_ptr<NCBridge>(std::move(*made));
}

}  // namespace qoz::fs::bridge
