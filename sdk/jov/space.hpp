// The space query of the directory service.
#pragma once

#include <string>

#include "sdk/jov/client.hpp"
#include "sdk/records/jov_space_records.hpp"

namespace qoz::jov {

using GetSpaceOutput = sdk::records::jov::GetSpaceOutput;

struct GetSpaceInput {
  std::string instance_id;
  std::string space_id;
};

boost::asio::awaitable<std::expected<GetSpaceOutput, JovSdkError>> get_space(const JovClient& client,
                                                                             const GetSpaceInput& input);

}  // namespace qoz::jov
