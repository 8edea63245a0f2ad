// The bridge to the native client as the core sees it: only the calls the core makes so far.
// The bridge itself (built from the runtime configuration, owning the native-client runtime and
// client) implements this interface; tests use a fake.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/bridge/credential_client.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs::bridge {

// A native-client error as the service or the client raised it.
struct NcClientError {
  std::string message;
};
struct NcServerError {
  std::uint16_t status_code = 0;
  std::string code;
  std::string request_id;
  std::string ec;
  std::string message;
};
using NcError = std::variant<NcClientError, NcServerError>;

// The first bytes of an object and the size of the whole object.
struct ObjectPrefix {
  std::string bytes;
  std::uint64_t object_size = 0;
};

// The quota of the configured bucket (directory-service space); all byte counts as the service's
// decimal texts, unparsed.
struct QuotaRecord {
  std::string quota;
  std::string storage_size_quota;
};
struct BucketQuota {
  std::optional<QuotaRecord> quota;
  std::optional<std::string> storage_size_used;
};

class NCBridge {
 public:
  virtual ~NCBridge() = default;

  // The native-client runtime, where the core's asynchronous work runs.
  virtual boost::asio::any_io_executor runtime() const = 0;
  // The object-key prefix the root inode stands for: empty, or ending in "/".
  virtual std::string root_key() const = 0;
  // False for a directory-service instance mount, whose root lists spaces.
  virtual bool has_namespace() const = 0;
  // The native client's I/O buffer budget and its use, in bytes.
  virtual std::uint64_t io_buffer_limit() const = 0;
  virtual std::uint64_t io_buffer_used() const = 0;
  // The client the credential watcher refreshes.
  virtual std::shared_ptr<CredentialClient> credential_client() = 0;
  // The quota of the configured bucket. The object-storage back end answers every call with the
  // client error "get_bucket_quota not supported for qoz client". No deadline of its own: callers
  // bound it.
  virtual boost::asio::awaitable<std::expected<BucketQuota, NcError>> get_bucket_quota() = 0;
  // At most `max_bytes` from the start of the object under the internal key (one ranged read),
  // with the whole object's size. Errors mapped to error numbers as the native client's errors
  // are everywhere (404 ENOENT, 403 EACCES, ...).
  virtual boost::asio::awaitable<std::expected<ObjectPrefix, FsError>> get_object_prefix(
      std::string key, std::uint64_t max_bytes) = 0;
  // Closes the native client and its runtime; called once, last, at unmount.
  virtual void shutdown() = 0;
};

}  // namespace qoz::fs::bridge
