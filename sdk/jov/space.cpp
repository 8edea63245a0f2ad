#include "sdk/jov/space.hpp"

namespace qoz::jov {

boost::asio::awaitable<std::expected<GetSpaceOutput, JovSdkError>> get_space(const JovClient& client,
                                                                             const GetSpaceInput& input) {
  co_return co_await request_json<GetSpaceOutput>(
      client, http::Method::get,
      fmt::format("/v1/instances/{}/spaces/{}", path_piece(input.instance_id), path_piece(input.space_id)), std::nullopt, HeaderMap{}, std::nullopt,
      [](std::string_view body) { return sdk::records::jov::deserialize_get_space_output(body); });
}

}  // namespace qoz::jov
