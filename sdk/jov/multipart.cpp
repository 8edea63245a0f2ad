#include "sdk/jov/multipart.hpp"

#include "base/text.hpp"

namespace qoz::jov {

boost::asio::awaitable<std::expected<UploadPartOutput, JovSdkError>> upload_part(const JovClient& client,
                                                                                 UploadPartInput input) {
  QueryList query = {{"uploadId", input.upload_id}, {"partNumber", std::to_string(input.part_number)}};
  std::optional<std::uint64_t> content_length = input.content_length;
  if (!content_length) content_length = co_await body_content_length(input.body, client.blocking_executor());
  std::optional<Crc64Cell> cell;
  if (client.config().verify_crc64) cell.emplace();

  JovRequest request;
  request.method = http::Method::put;
  request.path = fmt::format("/v1/instances/{}/spaces/{}/files/{}:uploadPart", path_piece(input.instance_id),
                             path_piece(input.space_id), path_piece(input.file_path));
  request.query = std::move(query);
  request.content_type = "application/octet-stream";
  request.body = std::move(input.body);
  request.content_length = content_length;
  request.crc_cell = cell;
  request.rate_limiter = std::move(input.rate_limiter);
  auto answer = co_await request_json_answer(client, std::move(request), false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto decoded = sdk::records::jov::deserialize_upload_part_output(answer->body);
  if (!decoded) co_return std::unexpected(JovSdkError::json(decoded.error().to_string()));
  UploadPartOutput out = std::move(*decoded);
  out.response_info = response_info_from_headers(answer->status, answer->headers);
  if (cell && cell->load() != out.hash_crc64_ecma) {
    co_return std::unexpected(JovSdkError::client(fmt::format("CRC64 checksum mismatch for part {}: expected {}, got {}",
                                                              input.part_number, cell->load(), out.hash_crc64_ecma)));
  }
  co_return out;
}

std::expected<void, JovSdkError> check_upload_part_copy_etag(const UploadPartCopyOutput& output) {
  if (!base::trim_unicode_space(output.etag).empty()) return {};
  return std::unexpected(JovSdkError::invalid_response("upload_part_copy response missing ETag"));
}

}  // namespace qoz::jov
