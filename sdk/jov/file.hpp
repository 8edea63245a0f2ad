// File calls of the directory service: download, attribute lookup and whole-file upload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/crc.hpp"
#include "sdk/jov/client.hpp"
#include "sdk/records/jov_file_outputs.hpp"

namespace qoz::jov {

using PutFileOutput = sdk::records::jov::PutFileOutput;
using CopyFileOutput = sdk::records::jov::CopyFileOutput;

struct GetFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> range;  // a ready Range value; wins over range_start/range_end
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;  // inclusive
  std::optional<std::string> if_match;
  std::optional<std::string> upload_id;
  std::optional<std::int32_t> part_number;
  std::shared_ptr<JovRateLimiter> rate_limiter;
};

// A failed read of a downloaded body.
struct BodyReadError {
  enum class Kind : std::uint8_t { other, invalid_data };
  Kind kind = Kind::other;
  std::string message;
};

struct GetFileOutput {
  JovResponseInfo response_info;
  std::int64_t size = 0;
  std::string content_type;
  std::optional<std::string> content_range;
  std::string etag;
  std::map<std::string, std::string> meta;
  std::uint64_t hash_crc64ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string file_type;
  std::string storage_class;
  bool is_folder = false;
  std::unique_ptr<http::BodySource> body;
  // Present while the whole download is being verified.
  std::optional<base::Crc64> running_crc;

  // The next chunk, std::nullopt at the end; a CRC-64 mismatch is reported as the last item.
  boost::asio::awaitable<std::expected<std::optional<http::Chunk>, BodyReadError>> next_body_chunk();
};

struct HeadFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
};

struct HeadFileOutput {
  JovResponseInfo response_info;
  std::int64_t size = 0;
  std::string content_type;
  std::string etag;
  std::uint64_t hash_crc64ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string file_type;
  std::string storage_class;
  std::map<std::string, std::string> meta;
  bool is_folder = false;
};

struct PutFileInput {
  std::optional<std::uint64_t> content_length;
  JovRequestBody body = RawBody{};
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> content_type;
  std::optional<std::string> if_match;
  std::optional<std::map<std::string, std::string>> meta;
  std::shared_ptr<JovRateLimiter> rate_limiter;
  bool forbid_overwrite = false;
  std::optional<bool> auto_index;
};

std::string file_resource_path(std::string_view instance_id, std::string_view space_id, std::string_view file_path);

boost::asio::awaitable<std::expected<GetFileOutput, JovSdkError>> get_file(const JovClient& client,
                                                                           const GetFileInput& input);
boost::asio::awaitable<std::expected<HeadFileOutput, JovSdkError>> head_file(const JovClient& client,
                                                                             const HeadFileInput& input);
boost::asio::awaitable<std::expected<PutFileOutput, JovSdkError>> put_file(const JovClient& client,
                                                                           PutFileInput input);

std::expected<void, JovSdkError> check_status(const CopyFileOutput& output);

PutFileInput put_request_with_text(PutFileInput input, std::string_view if_match);
PutFileInput put_request_with_shared(PutFileInput input, std::shared_ptr<JovRateLimiter> limiter);

// Exact, case-sensitive look-up in the answer's header map.
std::optional<std::string> response_header(const JovResponseInfo& info, std::string_view name);

// Reply-header readers: a value with bytes outside tab and 0x20..0x7E counts as missing.
std::optional<std::int64_t> parse_header_i64(std::string_view text) noexcept;
std::optional<std::uint64_t> parse_header_u64(std::string_view text) noexcept;

}  // namespace qoz::jov
