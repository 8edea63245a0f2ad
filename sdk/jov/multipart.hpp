// Upload of one part of a multipart upload, and the check of an upload-part-copy answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sdk/jov/client.hpp"
#include "sdk/records/jov_multipart_records.hpp"

namespace qoz::jov {

using UploadPartOutput = sdk::records::jov::UploadPartOutput;
using UploadPartCopyOutput = sdk::records::jov::UploadPartCopyOutput;

struct UploadPartInput {
  std::optional<std::uint64_t> content_length;
  JovRequestBody body = RawBody{};
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string upload_id;
  std::shared_ptr<JovRateLimiter> rate_limiter;
  std::int32_t part_number = 0;
};

boost::asio::awaitable<std::expected<UploadPartOutput, JovSdkError>> upload_part(const JovClient& client,
                                                                                 UploadPartInput input);

std::expected<void, JovSdkError> check_upload_part_copy_etag(const UploadPartCopyOutput& output);

}  // namespace qoz::jov
