#include "core/bridge/nc_bridge_impl.hpp"

#include <type_traits>

#include "base/log.hpp"
#include "core/bridge/blocking_entry.hpp"
#include "core/bridge/nc_errors.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs::bridge {

namespace {

// Hands fresh credentials to the backend; the answer's error as its display text.
class BackendCredentials final : public CredentialClient {
 public:
  explicit BackendCredentials(nc::UniClientRef backend) : backend_(std::move(backend)) {}
  boost::asio::awaitable<std::expected<void, std::string>> refresh_credential(
      std::string access_key_id, std::string secret_access_key, std::optional<std::string> security_token) override {
    auto done = co_await backend_->refresh_credential(std::move(access_key_id), std::move(secret_access_key),
                                                      std::move(security_token));
    if (!done) co_return std::unexpected(done.error().to_string());
    co_return std::expected<void, std::string>{};
  }

 private:
  nc::UniClientRef backend_;
};

}  // namespace

nc::UniWriteOptions sse_put_options(const NcBridge& bridge) {
  nc::UniWriteOptions options;
  options.sse = bridge.sse();
  return options;
}

NcBridge::NcBridge(NcBridgeParts parts)
    : parts_(std::move(parts)), credentials_(std::make_shared<BackendCredentials>(parts_.client->backend())) {
  if (parts_.names.is_instance() && parts_.instance_space_cache_ttl > base::Duration::zero()) {
    space_cache_ = std::make_shared<SpaceDirectoryCache>(parts_.instance_space_cache_ttl);
  }
}

NcBridge::~NcBridge() { stop_space_refresh(); }

boost::asio::any_io_executor NcBridge::runtime() const { return parts_.runtime->executor(); }

std::string NcBridge::root_key() const { return std::string(parts_.names.mount_prefix()); }

bool NcBridge::has_namespace() const { return !parts_.names.is_instance(); }

std::uint64_t NcBridge::io_buffer_limit() const { return parts_.buffer_limiter ? parts_.buffer_limiter->limit() : 0; }

std::uint64_t NcBridge::io_buffer_used() const { return parts_.buffer_limiter ? parts_.buffer_limiter->used() : 0; }

std::shared_ptr<CredentialClient> NcBridge::credential_client() { return credentials_; }

PutFailure put_failure_of(const nc::UniError& error) {
  PutFailure failure{PutFailure::Kind::other, nc_error_to_errno(error)};
  if (error.is_server()) {
    const auto status = error.status_code();
    if (status == 404) failure.kind = PutFailure::Kind::not_found;
    if (status == 409 || status == 412) failure.kind = PutFailure::Kind::conflict;
  }
  return failure;
}

std::optional<bool> head_marker(const nc::UniHeadObjectOutput& head) {
  // Both maps are MetaMaps already: looked at in place, not copied per HEAD.
  static_assert(std::is_same_v<nc::UniHeaderMap, MetaMap> && std::is_same_v<nc::UniTextMap, MetaMap>);
  if (auto marker = is_directory_marker(head.header)) return marker;
  return is_directory_marker(head.object.meta);
}

boost::asio::awaitable<HeadAnswer> NcBridge::head_location(NcLocation location) {
  auto head = co_await nc::timed::head_object(parts_.client->core(), std::move(location.namespace_id),
                                              std::move(location.key), std::nullopt, parts_.sse);
  if (head) co_return std::optional<nc::UniHeadObjectOutput>(std::move(*head));
  if (is_backend_not_found(head.error())) co_return std::optional<nc::UniHeadObjectOutput>();
  co_return std::unexpected(nc_error_to_errno(head.error()));
}

boost::asio::awaitable<HeadAnswer> NcBridge::head_key(std::string key) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  co_return co_await head_location(std::move(*location));
}

void NcBridge::shutdown() {
  if (shutdown_started_.exchange(true)) return;
  stop_space_refresh();
  session_hook_.close_at_shutdown(runtime(), true);
  // The random read-write context first: its streams commit their staged data. When that fails,
  // the client's folders stay, with the data, for the user to recover.
  auto body = [](NcBridge* self) -> boost::asio::awaitable<void> {
    const bool clean = co_await self->close_random_write();
    co_await self->parts_.client->close(kCloseBoundSeconds, self->parts_.remove_local_folders && clean);
  };
  auto closed = block_on_runtime(runtime(), body(this));
  if (!closed) {
    // Refused on a runtime worker: a later call from a plain thread may still close the client.
    shutdown_started_.store(false);
    QLOG(error, kNcBridgeLog, "native client close did not run", base::log::kv("error", closed.error().display()));
  }
}

}  // namespace qoz::fs::bridge
