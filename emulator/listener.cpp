#include "emulator/listener.hpp"

#include <fmt/format.h>

namespace qoz::emulator {

std::string listener_url(const std::string& address, std::uint16_t port) {
  return address.find(':') != std::string::npos ? fmt::format("http://[{}]:{}", address, port)
                                                : fmt::format("http://{}:{}", address, port);
}

}  // namespace qoz::emulator
