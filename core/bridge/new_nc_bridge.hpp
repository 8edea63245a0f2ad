// Building the bridge from the mount's configuration: the namespace settings, the I/O buffer
// budget, the native-client runtime and client, the server-side encryption choice, and the
// options every write and the random read-write context start from. Runs once at mount, on the
// starting thread (never on a runtime worker: it blocks on the new runtime while the client is
// built); a failure releases everything built so far and returns no bridge.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/nc_bridge_impl.hpp"
#include "core/config/fuse_config.hpp"

namespace qoz::sdk {
class HostResolver;
}  // namespace qoz::sdk

namespace qoz::fs::bridge {

struct BridgeInitError {
  enum class Kind : std::uint8_t { config, runtime, client };
  Kind kind = Kind::config;
  std::string message;
};
// The message itself for `config`; "Failed to build NC runtime: {}" / "Failed to create
// QozClient: {}" for the others.
std::string describe_bridge_init_error(const BridgeInitError& error);

// The encryption applied to every write and read: none, service-managed keys, a KMS key or a
// customer key, from qoz_sse and its key options; the refusal's text for incomplete settings.
std::expected<std::optional<nc::UniSse>, std::string> parse_sse_option(const FuseConfig& config);

// The refusal of an encryption setting on a directory-service mount.
inline constexpr std::string_view kSseNotOnJov =
    "qoz_sse is not supported with storage_type jov: the directory service keeps no encrypted objects";

// The options a write of the bridge starts from: the storage class and the encryption choice.
nc::UniWriteOptions write_options_from_config(const FuseConfig& config, const std::optional<nc::UniSse>& sse);
// The random read-write context's settings from the configuration: part size, the flush and
// recycle intervals, the open-file limit, the write policy, the encryption of the streams' writes
// and of the stored objects they copy from, the storage class. Close always commits at once
// (no writeback close), and the recycle loop keeps files of parts in an open upload.
nc::RandomWriteOptions random_write_options_from_config(const FuseConfig& config,
                                                        const std::optional<nc::UniSse>& sse);

// The native client's memory budget: max_io_buffer_size, or, when it is 0, 60 % of the machine's
// memory (1 GiB when that is unknown); refused when that memory cannot give 10 MiB.
std::expected<std::uint64_t, std::string> io_buffer_budget(const FuseConfig& config,
                                                           std::optional<std::uint64_t> physical_memory);

// The client's options from the configuration (runtime and resolver left for the caller).
nc::QozClientOptions client_options_from_config(const FuseConfig& config, std::uint64_t buffer_budget);

// Test seams of the construction.
struct NcBridgeSeams {
  std::shared_ptr<sdk::HostResolver> resolver;  // host look-ups of the object back end
  std::optional<std::uint64_t> physical_memory;  // instead of probing the machine
};

std::expected<std::shared_ptr<NcBridge>, BridgeInitError> new_nc_bridge(const FuseConfig& config,
                                                                       NcBridgeSeams seams = {});

// new_nc_bridge as the file-system construction takes it: the core's view of the bridge, or the
// described error.
std::expected<std::shared_ptr<NCBridge>, std::string> make_mount_bridge(const FuseConfig& config);

}  // namespace qoz::fs::bridge
