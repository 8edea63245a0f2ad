// What the credential watcher needs of the native client: handing it fresh credentials.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qoz::fs::bridge {

class CredentialClient {
 public:
  virtual ~CredentialClient() = default;
  // Replaces the credentials later requests sign with; an error text when refused.
  virtual boost::asio::awaitable<std::expected<void, std::string>> refresh_credential(
      std::string access_key_id, std::string secret_access_key,
      std::optional<std::string> security_token) = 0;
};

}  // namespace qoz::fs::bridge
