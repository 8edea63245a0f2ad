// Reads of the directory adapter: file data, file attributes and status, parts of an open
// multipart upload; symbolic links are not offered by the service.
#include <fmt/format.h>

#include "base/time.hpp"
#include "nativeclient/backend/conversions.hpp"
#include "nativeclient/backend/jov_frame.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"

namespace qoz::nc {
namespace frame = jov_frame;

namespace {

boost::asio::awaitable<UniResult<jov::HeadFileOutput>> head(const jov::JovClient& client, std::string bucket,
                                                             const std::string& key) {
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  jov::HeadFileInput input{std::move(ns->first), std::move(ns->second), key};
  auto answer = co_await jov::head_file(client, input);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  co_return std::move(*answer);
}

// "x-jov-file-updated-at" in milliseconds; a missing header counts as 0.
std::optional<UniTime> updated_at(const jov::HeadFileOutput& answer) {
  return frame::time_from_millis(answer.updated_at);
}

}  // namespace

UniFuture<UniGetObjectOutput> JovUniClient::get_object(std::string bucket, std::string key,
                                                       std::optional<std::string> version_id,
                                                       std::optional<std::string> if_match,
                                                       std::optional<std::string> range,
                                                       std::optional<UniRateLimiter> rate_limiter,
                                                       std::optional<UniSse> sse) {
  if (version_id || sse) co_return std::unexpected(frame::unsupported_args("get_object", "version_id|sse"));
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  jov::GetFileInput input;
  input.instance_id = std::move(ns->first);
  input.space_id = std::move(ns->second);
  input.file_path = std::move(key);
  input.range = std::move(range);
  // An empty condition is no condition: the read streams pass the etag of the answer they learnt
  // the file from, an empty text when it named none, and the service would compare the file's
  // etag with that empty text and refuse the read with 412.
  if (if_match && !if_match->empty()) input.if_match = std::move(*if_match);
  input.rate_limiter = frame::jov_limiter(rate_limiter);
  auto answer = co_await jov::get_file(read_client_, input);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  auto crc32c = frame::answer_crc32c(answer->response_info);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  UniGetObjectOutput out;
  frame::fill(out, answer->response_info);
  out.content_range = answer->content_range.value_or(std::string{});
  out.etag = answer->etag;
  out.hash_crc32c = *crc32c;
  out.hash_crc64ecma = answer->hash_crc64ecma;
  out.content_length = answer->size;
  out.body = frame::download_stream(std::move(*answer));
  co_return out;
}

UniFuture<UniHeadObjectOutput> JovUniClient::head_object(std::string bucket, std::string key,
                                                         std::optional<std::string> version_id,
                                                         std::optional<UniSse> sse) {
  if (version_id || sse) co_return std::unexpected(frame::unsupported_args("head_object", "version_id|sse"));
  auto answer = co_await head(read_client_, bucket, key);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto crc32c = frame::answer_crc32c(answer->response_info);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  const UniHeaderMap headers(answer->response_info.headers.begin(), answer->response_info.headers.end());
  UniHeadObjectOutput out;
  frame::fill(out, answer->response_info);
  auto& meta = out.object;
  const auto expires = lookup_header_text(headers, "expires");
  if (!expires.empty()) {
    const auto parsed = base::parse_http_date_seconds(expires);
    if (!parsed) {
      co_return std::unexpected(client_error_from_str(fmt::format("parse date time error with input {}", expires)));
    }
    meta.expires = *parsed;
  }
  meta.bucket = std::move(bucket);
  meta.key = std::move(key);
  meta.etag = std::move(answer->etag);
  meta.object_type = std::move(answer->file_type);
  meta.cache_control = lookup_header_text(headers, "cache-control");
  meta.content_disposition = lookup_header_text(headers, "content-disposition");
  meta.content_encoding = lookup_header_text(headers, "content-encoding");
  meta.content_language = lookup_header_text(headers, "content-language");
  meta.content_type = std::move(answer->content_type);
  meta.meta = UniTextMap(answer->meta.begin(), answer->meta.end());
  meta.hash_crc32c = *crc32c;
  meta.content_length = answer->size;
  meta.hash_crc64ecma = answer->hash_crc64ecma;
  meta.last_modified = updated_at(*answer);
  meta.storage_class = parse_storage_class(answer->storage_class);
  co_return out;
}

UniFuture<UniGetFileStatusOutput> JovUniClient::get_file_status(std::string bucket, std::string key) {
  auto answer = co_await head(read_client_, std::move(bucket), key);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto crc32c = frame::answer_crc32c(answer->response_info);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  UniGetFileStatusOutput out;
  frame::fill(out, answer->response_info);
  out.key = std::move(key);
  out.crc64 = std::to_string(answer->hash_crc64ecma);
  out.etag = std::move(answer->etag);
  out.object_type = std::move(answer->file_type);
  if (*crc32c) out.hash_crc32c = std::to_string(**crc32c);
  out.size = answer->size;
  out.last_modified = updated_at(*answer);
  co_return out;
}

UniFuture<UniGetObjectOutput> JovUniClient::do_get_uploaded_part(std::string bucket, std::string key,
                                                                 std::string upload_id, std::int64_t part_number,
                                                                 std::optional<std::string> if_match,
                                                                 std::optional<std::string> range,
                                                                 std::optional<UniRateLimiter> rate_limiter,
                                                                 std::optional<UniSse> sse) {
  if (sse) co_return std::unexpected(frame::unsupported_args("get_uploaded_part", "sse"));
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  jov::GetFileInput input;
  input.instance_id = std::move(ns->first);
  input.space_id = std::move(ns->second);
  input.file_path = std::move(key);
  input.range = std::move(range);
  // An empty condition is no condition: the read streams pass the etag of the answer they learnt
  // the file from, an empty text when it named none, and the service would compare the file's
  // etag with that empty text and refuse the read with 412.
  if (if_match && !if_match->empty()) input.if_match = std::move(*if_match);
  input.upload_id = std::move(upload_id);
  input.part_number = frame::clamp_i32(part_number);
  input.rate_limiter = frame::jov_limiter(rate_limiter);
  auto answer = co_await jov::get_file(read_client_, input);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  UniGetObjectOutput out;
  frame::fill(out, answer->response_info);
  out.content_range = answer->content_range.value_or(std::string{});
  out.etag = answer->etag;
  out.hash_crc64ecma = answer->hash_crc64ecma;
  out.content_length = answer->size;
  out.body = frame::download_stream(std::move(*answer));
  co_return out;
}

UniFuture<UniHeadUploadedPartOutput> JovUniClient::do_head_uploaded_part(std::string, std::string, std::string,
                                                                         std::int64_t, std::optional<UniSse>) {
  co_return std::unexpected(client_error_from_str("do_head_uploaded_part is not supported for jov client"));
}

UniFuture<UniPutSymlinkOutput> JovUniClient::put_symlink(std::string, std::string, std::string, std::string,
                                                         UniWriteOptions, std::optional<UniMetaParameters>) {
  co_return std::unexpected(frame::unsupported_operation("put_symlink"));
}

UniFuture<UniGetSymlinkOutput> JovUniClient::get_symlink(std::string, std::string) {
  co_return std::unexpected(frame::unsupported_operation("get_symlink"));
}

}  // namespace qoz::nc
