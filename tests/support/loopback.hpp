// Loopback helpers for tests that talk to a server on this machine: a host resolver that sends
// every name to 127.0.0.1, and a port that refuses every connection.
#pragma once

#include <cstdint>

#include "sdk/qoz/dns_cache.hpp"

namespace qoz::test_support {

// Every host is 127.0.0.1, so virtual-hosted bucket names reach a local qoz-emulator.
class LoopbackResolver final : public sdk::HostResolver {
 public:
  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, std::string>> lookup(
      std::string host) override;
};

// A loopback port that is bound but never listens: every connection to it is refused, and no
// other socket can take the port while this object lives. A failure to bind throws.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const noexcept { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qoz::test_support
