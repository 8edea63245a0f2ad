// QozUniClient: multipart uploads, their parts and the uploaded-part read.
#include <algorithm>

#include "nativeclient/backend/qoz_frame.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"

namespace qoz::nc {

using namespace qoz_frame;

namespace {

UniResult<UniUploadPartOutput> part_output(sdk::QozResult<sdk::UploadPartOutput> answer) {
  if (!answer) return fail<UniUploadPartOutput>(std::move(answer.error()));
  UniUploadPartOutput out;
  out.etag = std::move(answer->etag);
  out.part_number = answer->part_number;
  out.hash_crc64ecma = answer->hash_crc64ecma;
  fill_info(out, answer->request_info);
  return out;
}

}  // namespace

UniFuture<UniCreateMultipartUploadOutput> QozUniClient::create_multipart_upload(
    std::string bucket, std::string key, UniWriteOptions write_options,
    std::optional<UniMetaParameters> meta_parameters) {
  sdk::CreateMultipartUploadInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  apply_common_write_options(in, write_options);
  apply_write_sse(in.sse, in.ssec, write_options.sse);
  in.forbid_overwrite = write_options.forbid_overwrite;
  if (meta_parameters) apply_meta_parameters(in.http, in.meta, std::move(*meta_parameters));
  auto answer = co_await sdk::create_multipart_upload(*write_, in);
  if (!answer) co_return fail<UniCreateMultipartUploadOutput>(std::move(answer.error()));
  UniCreateMultipartUploadOutput out;
  out.upload_id = std::move(answer->upload_id);
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniUploadPartOutput> QozUniClient::upload_part_from_buffer(std::string bucket, std::string key,
                                                                     std::string upload_id, std::int64_t part_number,
                                                                     std::optional<UniChunks> content,
                                                                     std::int64_t content_length,
                                                                     std::optional<UniRateLimiter> rate_limiter,
                                                                     std::optional<UniSse> sse,
                                                                     std::optional<std::uint64_t> content_crc64) {
  sdk::UploadPartFromBufferInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.upload_id = std::move(upload_id);
  in.part_number = part_number;
  if (content) in.content = collect_body_chunks(std::move(*content));
  in.content_length = content_length;
  in.transfer.rate_limiter = qoz_limiter(std::move(rate_limiter));
  in.transfer.body_crc64 = content_crc64;
  apply_customer_key(in.ssec, sse);
  auto answer = co_await sdk::upload_part_from_buffer(*write_, in);
  co_return part_output(std::move(answer));
}

UniFuture<UniUploadPartOutput> QozUniClient::upload_part_from_stream(std::string bucket, std::string key,
                                                                     std::string upload_id, std::int64_t part_number,
                                                                     UniBody content, std::int64_t content_length,
                                                                     std::optional<UniRateLimiter> rate_limiter,
                                                                     std::optional<UniSse> sse) {
  sdk::UploadPartInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.upload_id = std::move(upload_id);
  in.part_number = part_number;
  if (content) in.content = stream_cell(std::move(content));
  in.content_length = content_length;
  in.transfer.rate_limiter = qoz_limiter(std::move(rate_limiter));
  apply_customer_key(in.ssec, sse);
  auto answer = co_await sdk::upload_part(*write_, in);
  co_return part_output(std::move(answer));
}

UniFuture<UniUploadPartOutput> QozUniClient::upload_part_from_file(std::string bucket, std::string key,
                                                                   std::string upload_id, std::int64_t part_number,
                                                                   std::string file_path, std::int64_t content_length,
                                                                   std::optional<std::string> content_md5,
                                                                   std::optional<UniRateLimiter> rate_limiter,
                                                                   std::optional<UniSse> sse) {
  sdk::UploadPartFromFileInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.upload_id = std::move(upload_id);
  in.part_number = part_number;
  in.file_path = std::move(file_path);
  if (content_md5) in.content_md5 = std::move(*content_md5);
  in.part_size = content_length;
  in.transfer.rate_limiter = qoz_limiter(std::move(rate_limiter));
  apply_customer_key(in.ssec, sse);
  auto answer = co_await sdk::upload_part_from_file(*write_, in);
  co_return part_output(std::move(answer));
}

UniFuture<UniCompleteMultipartUploadOutput> QozUniClient::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<UniCompletedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) {
  sdk::CompleteMultipartUploadInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.upload_id = std::move(upload_id);
  in.parts.reserve(parts.size());
  for (auto& p : parts) in.parts.push_back(sdk::CompletePart{p.part_number, std::move(p.etag)});
  std::stable_sort(in.parts.begin(), in.parts.end(),
                   [](const sdk::CompletePart& a, const sdk::CompletePart& b) { return a.part_number < b.part_number; });
  in.forbid_overwrite = forbid_overwrite;
  if (if_match) in.if_match = std::move(*if_match);
  auto answer = co_await sdk::complete_multipart_upload(*write_, in);
  if (!answer) co_return fail<UniCompleteMultipartUploadOutput>(std::move(answer.error()));
  auto crc32c = crc32c_from_headers(answer->request_info.header, kCrc32cHeader);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  UniCompleteMultipartUploadOutput out;
  out.etag = std::move(answer->etag);
  out.hash_crc32c = *crc32c;
  out.hash_crc64ecma = answer->hash_crc64ecma;
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniAbortMultipartUploadOutput> QozUniClient::abort_multipart_upload(std::string bucket, std::string key,
                                                                              std::string upload_id) {
  sdk::AbortMultipartUploadInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.upload_id = std::move(upload_id);
  auto answer = co_await sdk::abort_multipart_upload(*write_, in);
  if (!answer) co_return fail<UniAbortMultipartUploadOutput>(std::move(answer.error()));
  co_return info_only<UniAbortMultipartUploadOutput>(answer->request_info);
}

UniFuture<UniListMultipartUploadsOutput> QozUniClient::list_multipart_uploads(std::string bucket,
                                                                              std::string prefix,
                                                                              std::string key_marker,
                                                                              std::string upload_id_marker,
                                                                              std::int64_t max_uploads) {
  sdk::ListMultipartUploadsInput in;
  in.bucket = std::move(bucket);
  in.prefix = std::move(prefix);
  in.key_marker = std::move(key_marker);
  in.upload_id_marker = std::move(upload_id_marker);
  in.max_uploads = max_uploads;
  auto answer = co_await sdk::list_multipart_uploads(*read_, in);
  if (!answer) co_return fail<UniListMultipartUploadsOutput>(std::move(answer.error()));
  UniListMultipartUploadsOutput out;
  out.uploads.reserve(answer->uploads.size());
  for (auto& u : answer->uploads) out.uploads.push_back(UniMultipartUpload{std::move(u.key), std::move(u.upload_id)});
  out.next_key_marker = std::move(answer->next_key_marker);
  out.next_upload_id_marker = std::move(answer->next_upload_id_marker);
  out.is_truncated = answer->is_truncated;
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniHeadUploadedPartOutput> QozUniClient::do_head_uploaded_part(std::string, std::string, std::string,
                                                                         std::int64_t, std::optional<UniSse>) {
  co_return std::unexpected(client_error_from_str("do_head_uploaded_part is not supported for qoz client"));
}

UniFuture<UniGetObjectOutput> QozUniClient::do_get_uploaded_part(std::string bucket, std::string key,
                                                                 std::string upload_id, std::int64_t part_number,
                                                                 std::optional<std::string> if_match,
                                                                 std::optional<std::string> range,
                                                                 std::optional<UniRateLimiter> rate_limiter,
                                                                 std::optional<UniSse> sse) {
  sdk::GetObjectInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.upload_id = std::move(upload_id);
  in.part_number = part_number;
  if (if_match) in.conditions.if_match = std::move(*if_match);
  if (range) in.range = std::move(*range);
  in.transfer.rate_limiter = qoz_limiter(std::move(rate_limiter));
  apply_customer_key(in.ssec, sse);
  auto answer = co_await sdk::get_object(*read_, in);
  if (!answer) co_return fail<UniGetObjectOutput>(std::move(answer.error()));
  UniGetObjectOutput out;
  out.content_range = std::move(answer->content_range);
  out.etag = std::move(answer->etag);
  out.hash_crc64ecma = answer->hash_crc64ecma;
  out.content_length = answer->content_length;
  fill_info(out, answer->request_info);
  out.body = object_body(std::move(answer->content));
  co_return out;
}

}  // namespace qoz::nc
