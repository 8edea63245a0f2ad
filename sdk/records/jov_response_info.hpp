// Response facts kept with every output record of the directory service.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qoz::sdk::records::jov {

struct JovResponseInfo {
  std::string request_id;                      // empty when the answer carries none
  std::map<std::string, std::string> headers;  // lower-case names, usable values only
  std::uint16_t status = 0;

  bool operator==(const JovResponseInfo&) const = default;
};

}  // namespace qoz::sdk::records::jov
