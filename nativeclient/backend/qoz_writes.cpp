// QozUniClient: whole-object writes (from chunks, a stream, a file) and appends.
//
// A write's answer whose CRC-32C header is malformed or repeated with different values fails the
// call with the header reader's error, although the service may have stored the data.
#include "nativeclient/backend/qoz_frame.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"

namespace qoz::nc {

using namespace qoz_frame;

namespace {

void apply_put_options(sdk::PutObjectBasicInput& in, UniWriteOptions o, std::optional<UniMetaParameters> meta,
                       std::optional<UniRateLimiter> limiter) {
  apply_common_write_options(in, o);
  in.forbid_overwrite = o.forbid_overwrite;
  apply_write_sse(in.sse, in.ssec, o.sse);
  if (meta) apply_meta_parameters(in.http, in.meta, std::move(*meta));
  in.transfer.rate_limiter = qoz_limiter(std::move(limiter));
}

UniResult<UniPutObjectOutput> put_output(sdk::QozResult<sdk::PutObjectOutput> answer) {
  if (!answer) return fail<UniPutObjectOutput>(std::move(answer.error()));
  auto crc32c = crc32c_from_headers(answer->request_info.header, kCrc32cHeader);
  if (!crc32c) return std::unexpected(std::move(crc32c.error()));
  UniPutObjectOutput out;
  out.etag = std::move(answer->etag);
  out.hash_crc32c = *crc32c;
  out.hash_crc64ecma = answer->hash_crc64ecma;
  fill_info(out, answer->request_info);
  return out;
}

void apply_append_options(sdk::AppendObjectBasicInput& in, std::int64_t content_length,
                          std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64ecma,
                          const UniWriteOptions& o, std::optional<UniRateLimiter> limiter) {
  in.http.content_length = content_length;
  if (offset) in.offset = *offset;
  if (pre_hash_crc64ecma) in.pre_hash_crc64 = *pre_hash_crc64ecma;
  apply_common_write_options(in, o);
  in.transfer.rate_limiter = qoz_limiter(std::move(limiter));
}

UniResult<UniAppendObjectOutput> append_output(sdk::QozResult<sdk::AppendObjectOutput> answer) {
  if (!answer) return fail<UniAppendObjectOutput>(std::move(answer.error()));
  auto crc32c = crc32c_from_headers(answer->request_info.header, kCrc32cHeader);
  if (!crc32c) return std::unexpected(std::move(crc32c.error()));
  UniAppendObjectOutput out;
  out.next_append_offset = answer->next_append_offset;
  out.hash_crc64ecma = answer->hash_crc64ecma;
  out.hash_crc32c = *crc32c;
  fill_info(out, answer->request_info);
  return out;
}

}  // namespace

UniFuture<UniPutObjectOutput> QozUniClient::put_object_from_buffer(std::string bucket, std::string key,
                                                                   std::optional<UniChunks> content,
                                                                   std::int64_t content_length,
                                                                   UniWriteOptions write_options,
                                                                   std::optional<UniMetaParameters> meta_parameters,
                                                                   std::optional<UniRateLimiter> rate_limiter) {
  sdk::PutObjectFromBufferInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  if (content) in.content = collect_body_chunks(std::move(*content));
  in.http.content_length = content_length;
  apply_put_options(in, std::move(write_options), std::move(meta_parameters), std::move(rate_limiter));
  auto answer = co_await sdk::put_object_from_buffer(*write_, in);
  co_return put_output(std::move(answer));
}

UniFuture<UniPutObjectOutput> QozUniClient::put_object_from_stream(std::string bucket, std::string key,
                                                                   UniBody content, std::int64_t content_length,
                                                                   UniWriteOptions write_options,
                                                                   std::optional<UniMetaParameters> meta_parameters,
                                                                   std::optional<UniRateLimiter> rate_limiter) {
  sdk::PutObjectInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  if (content) in.content = stream_cell(std::move(content));
  in.http.content_length = content_length;
  apply_put_options(in, std::move(write_options), std::move(meta_parameters), std::move(rate_limiter));
  auto answer = co_await sdk::put_object(*write_, in);
  co_return put_output(std::move(answer));
}

UniFuture<UniPutObjectOutput> QozUniClient::put_object_from_file(std::string bucket, std::string key,
                                                                 std::string file_path, std::int64_t content_length,
                                                                 std::optional<std::string> content_md5,
                                                                 UniWriteOptions write_options,
                                                                 std::optional<UniMetaParameters> meta_parameters,
                                                                 std::optional<UniRateLimiter> rate_limiter) {
  sdk::PutObjectFromFileInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.file_path = std::move(file_path);
  if (content_md5) in.content_md5 = std::move(*content_md5);
  in.http.content_length = content_length;
  apply_put_options(in, std::move(write_options), std::move(meta_parameters), std::move(rate_limiter));
  auto answer = co_await sdk::put_object_from_file(*write_, in);
  co_return put_output(std::move(answer));
}

UniFuture<UniAppendObjectOutput> QozUniClient::append_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64ecma,
    UniWriteOptions write_options, std::optional<UniRateLimiter> rate_limiter) {
  if (write_options.sse) {
    co_return std::unexpected(client_error_from_str("append_object_from_file::sse is not supported for qoz client"));
  }
  sdk::AppendObjectFromFileInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.file_path = std::move(file_path);
  apply_append_options(in, content_length, offset, pre_hash_crc64ecma, write_options, std::move(rate_limiter));
  auto answer = co_await sdk::append_object_from_file(*write_, in);
  co_return append_output(std::move(answer));
}

UniFuture<UniAppendObjectOutput> QozUniClient::append_object_from_buffer(
    std::string bucket, std::string key, std::optional<UniChunks> content, std::int64_t content_length,
    std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64ecma,
    UniWriteOptions write_options, std::optional<UniRateLimiter> rate_limiter) {
  if (write_options.sse) {
    co_return std::unexpected(
        client_error_from_str("append_object_from_buffer::sse is not supported for qoz client"));
  }
  sdk::AppendObjectFromBufferInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  if (content) in.content = collect_body_chunks(std::move(*content));
  apply_append_options(in, content_length, offset, pre_hash_crc64ecma, write_options, std::move(rate_limiter));
  auto answer = co_await sdk::append_object(*write_, in);
  co_return append_output(std::move(answer));
}

}  // namespace qoz::nc
