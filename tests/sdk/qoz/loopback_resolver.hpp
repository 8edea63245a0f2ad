// A host resolver for tests against qoz-emulator: every host is the emulator on loopback.
#pragma once

#include "sdk/qoz/dns_cache.hpp"

namespace qoz::sdk::test_support {

class LoopbackResolver final : public HostResolver {
 public:
  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, std::string>> lookup(
      std::string) override {
    co_return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
  }
};

}  // namespace qoz::sdk::test_support
