// The keys requests are signed with, the provider interface and the static provider.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qoz::sdk {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string security_token;  // empty: requests carry none

  // Without a key id or a secret, requests go out unsigned.
  bool anonymous() const noexcept { return access_key_id.empty() || secret_access_key.empty(); }
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // The current credentials, or the provider's error text.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<const Credentials>, std::string>>
  credentials(std::int64_t duration_seconds) = 0;
};

class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(std::shared_ptr<const Credentials> c) : credentials_(std::move(c)) {}
  boost::asio::awaitable<std::expected<std::shared_ptr<const Credentials>, std::string>> credentials(
      std::int64_t) override;

 private:
  std::shared_ptr<const Credentials> credentials_;
};

inline constexpr std::int64_t kCredentialsDurationSeconds = 36'000;

}  // namespace qoz::sdk
