// The bridge to the native client as the core sees it: only the calls the core makes so far.
// The bridge itself (built from the runtime configuration, owning the native-client runtime and
// client) implements this interface; tests use a fake.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/bridge/credential_client.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs::bridge {

// One object as a status query found it.
struct ObjectStat {
  std::string etag;
  std::uint64_t size = 0;
  bool is_dir = false;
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

  // Namespace calls. Keys are the core's internal keys; service errors arrive mapped to error
  // numbers (a missing object is ENOENT).
  //
  // Lists `prefix` page by page and answers true at the first object that counts: keys in
  // `excluded` never count, and the object whose key equals `prefix` counts only when
  // `count_prefix_object`.
  virtual boost::asio::awaitable<std::expected<bool, FsError>> prefix_has_visible_object_excluding(
      std::string prefix, std::unordered_set<std::string> excluded, bool count_prefix_object) = 0;
  // Deletes the object at `key`; with `if_match`, only while its etag is that one (ESTALE when it
  // is not).
  virtual boost::asio::awaitable<std::expected<void, FsError>> delete_object(
      std::string key, std::optional<std::string> if_match) = 0;
  // The object at `key` (with `is_dir`, its directory marker), including keys under the hidden
  // prefix; nothing when there is none.
  virtual boost::asio::awaitable<std::expected<std::optional<ObjectStat>, FsError>> hidden_object_stat(
      std::string key, bool is_dir) = 0;
  // Writes the empty directory marker object at `key` (ending in "/").
  virtual boost::asio::awaitable<std::expected<void, FsError>> create_dir_marker(std::string key) = 0;

  // Closes the native client and its runtime; called once, last, at unmount.
  virtual void shutdown() = 0;
};

}  // namespace qoz::fs::bridge
