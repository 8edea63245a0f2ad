// The bridge to the native client as the core sees it: only the calls the core makes so far.
// The bridge itself (built from the runtime configuration, owning the native-client runtime and
// client) implements this interface; tests use a fake.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/bridge/credential_client.hpp"

namespace qoz::fs::bridge {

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
  // Closes the native client and its runtime; called once, last, at unmount.
  virtual void shutdown() = 0;
};

}  // namespace qoz::fs::bridge
