// Multipart uploads of the directory adapter: initiate, parts from chunks, a stream or a file,
// complete and abort. The service lists no open uploads, so that listing is refused.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "nativeclient/backend/jov_frame.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "nativeclient/services/common.hpp"
#include "sdk/jov/content_type.hpp"
#include "sdk/jov/multipart.hpp"
#include "sdk/records/jov_multipart_records.hpp"

namespace qoz::nc {
namespace frame = jov_frame;
namespace rec = sdk::records::jov;
using frame::kOnce;

namespace {

struct PartCall {
  std::string_view operation;
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::int64_t part_number = 0;
  jov::JovRequestBody body;
  std::int64_t content_length = -1;
  std::optional<UniRateLimiter> rate_limiter;
  std::optional<UniSse> sse;
  std::optional<std::string> content_md5;  // file variant only
};

UniFuture<UniUploadPartOutput> upload_part(const jov::JovClient& client, PartCall call) {
  if (call.sse) co_return std::unexpected(frame::unsupported_args(call.operation, "sse"));
  if (call.content_md5) {
    QLOG(warn, common_log_target(),
         fmt::format("{}::content_md5 is ignored for jov client, bucket: {}, key: {}", call.operation, call.bucket,
                     call.key),
         base::log::kv("module", frame::kModule));
  }
  auto ns = split_namespace(std::move(call.bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  jov::UploadPartInput input;
  input.content_length = frame::given_length(call.content_length);
  input.body = std::move(call.body);
  input.instance_id = std::move(ns->first);
  input.space_id = std::move(ns->second);
  input.file_path = std::move(call.key);
  input.upload_id = std::move(call.upload_id);
  input.rate_limiter = frame::jov_limiter(call.rate_limiter);
  input.part_number = frame::clamp_i32(call.part_number);
  auto answer = co_await jov::upload_part(client, std::move(input));
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  UniUploadPartOutput out;
  frame::fill(out, answer->response_info);
  out.etag = std::move(answer->etag);
  out.part_number = answer->part_number;
  out.hash_crc64ecma = answer->hash_crc64_ecma;
  co_return out;
}

}  // namespace

UniFuture<UniCreateMultipartUploadOutput> JovUniClient::create_multipart_upload(
    std::string bucket, std::string key, UniWriteOptions write_options,
    std::optional<UniMetaParameters> meta_parameters) {
  if (write_options.storage_class && *write_options.storage_class != "STANDARD") {
    co_return std::unexpected(frame::unsupported_args("create_multipart_upload", "storage_class"));
  }
  if (write_options.sse || write_options.canned_acl) {
    co_return std::unexpected(frame::unsupported_args("create_multipart_upload", "sse|canned_acl"));
  }
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  jov::InitiateMultipartUploadRequest request;
  request.content_type = write_options.content_type;
  if (auto& m = meta_parameters) {
    if (!m->cache_control.empty() || !m->content_disposition.empty() || !m->content_encoding.empty() ||
        !m->content_language.empty() || m->expires) {
      co_return std::unexpected(frame::unsupported_args(
          "create_multipart_upload", "cache_control|content_disposition|content_encoding|content_language|expires"));
    }
    if (!request.content_type || request.content_type->empty()) request.content_type = std::move(m->content_type);
    if (!m->meta.empty()) request.meta = jov::MetaMap(m->meta.begin(), m->meta.end());
  }
  if (!request.content_type && write_client_.config().detect_content_type) {
    request.content_type = jov::content_type_by_extension(key);
  }
  jov::HeaderMap no_headers;
  auto answer = co_await jov::request_json<rec::InitiateMultipartUploadOutput>(
      write_client_, http::Method::post, frame::file_path(ns->first, ns->second, key, ":initiateMultipart"),
      std::nullopt, std::move(no_headers), jov::to_json(request),
      &rec::deserialize_initiate_multipart_upload_output);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  // The answer names the upload's file as the request did when the service leaves it out.
  if (answer->instance_id.empty()) answer->instance_id = ns->first;
  if (answer->space_id.empty()) answer->space_id = ns->second;
  if (answer->file_path.empty()) answer->file_path = key;
  UniCreateMultipartUploadOutput out;
  frame::fill(out, answer->response_info);
  out.upload_id = std::move(answer->upload_id);
  co_return out;
}

UniFuture<UniUploadPartOutput> JovUniClient::upload_part_from_buffer(std::string bucket, std::string key,
                                                                     std::string upload_id, std::int64_t part_number,
                                                                     std::optional<UniChunks> content,
                                                                     std::int64_t content_length,
                                                                     std::optional<UniRateLimiter> rate_limiter,
                                                                     std::optional<UniSse> sse,
                                                                     std::optional<std::uint64_t>) {
  PartCall call{"upload_part_from_buffer", std::move(bucket), std::move(key), std::move(upload_id),
                part_number, frame::chunks_body(std::move(content)), content_length,
                std::move(rate_limiter), std::move(sse), std::nullopt};
  // A named record: GCC 12 destroys a braced temporary handed to a coroutine twice.
  co_return co_await upload_part(write_client_, std::move(call));
}

UniFuture<UniUploadPartOutput> JovUniClient::upload_part_from_stream(std::string bucket, std::string key,
                                                                     std::string upload_id, std::int64_t part_number,
                                                                     UniBody content, std::int64_t content_length,
                                                                     std::optional<UniRateLimiter> rate_limiter,
                                                                     std::optional<UniSse> sse) {
  PartCall call{"upload_part_from_stream", std::move(bucket), std::move(key), std::move(upload_id),
                part_number, frame::stream_body(std::move(content)), content_length,
                std::move(rate_limiter), std::move(sse), std::nullopt};
  // A named record: GCC 12 destroys a braced temporary handed to a coroutine twice.
  co_return co_await upload_part(write_client_, std::move(call));
}

UniFuture<UniUploadPartOutput> JovUniClient::upload_part_from_file(std::string bucket, std::string key,
                                                                   std::string upload_id, std::int64_t part_number,
                                                                   std::string file_path, std::int64_t content_length,
                                                                   std::optional<std::string> content_md5,
                                                                   std::optional<UniRateLimiter> rate_limiter,
                                                                   std::optional<UniSse> sse) {
  PartCall call{"upload_part_from_file", std::move(bucket), std::move(key), std::move(upload_id),
                part_number, jov::FileBody{std::move(file_path)}, content_length,
                std::move(rate_limiter), std::move(sse), std::move(content_md5)};
  // A named record: GCC 12 destroys a braced temporary handed to a coroutine twice.
  co_return co_await upload_part(write_client_, std::move(call));
}

UniFuture<UniCompleteMultipartUploadOutput> JovUniClient::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<UniCompletedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) {
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  // The service joins the parts in the order listed; callers collect them as uploads finish.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const UniCompletedPart& a, const UniCompletedPart& b) { return a.part_number < b.part_number; });
  jov::CompleteMultipartUploadRequest request;
  request.upload_id = std::move(upload_id);
  request.parts.reserve(parts.size());
  for (auto& part : parts) {
    request.parts.push_back(jov::CompletedPart{frame::clamp_i32(part.part_number), std::move(part.etag)});
  }
  jov::HeaderMap headers;
  if (auto applied = jov::apply_if_match_header(headers, forbid_overwrite, if_match); !applied) {
    co_return std::unexpected(frame::from_sdk(jov::JovSdkError::client(std::move(applied.error()))));
  }
  auto answer = co_await jov::request_json<rec::CompleteMultipartUploadOutput>(
      write_client_, http::Method::post, frame::file_path(ns->first, ns->second, key, ":completeMultipart"),
      std::nullopt, std::move(headers), jov::to_json(request),
      &rec::deserialize_jov_complete_multipart_upload_output, kOnce);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  auto crc32c = frame::answer_crc32c(answer->response_info);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  UniCompleteMultipartUploadOutput out;
  frame::fill(out, answer->response_info);
  out.etag = std::move(answer->etag);
  out.hash_crc32c = *crc32c;
  out.hash_crc64ecma = answer->hash_crc64_ecma;
  co_return out;
}

UniFuture<UniAbortMultipartUploadOutput> JovUniClient::abort_multipart_upload(std::string bucket, std::string key,
                                                                              std::string upload_id) {
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  jov::QueryList query;
  query.emplace_back("uploadId", std::move(upload_id));
  jov::HeaderMap no_headers;
  auto answer = co_await jov::request_json<rec::AbortMultipartUploadOutput>(
      write_client_, http::Method::del, frame::file_path(ns->first, ns->second, key, ":abortMultipart"),
      std::move(query), std::move(no_headers), std::nullopt,
      &rec::deserialize_abort_multipart_upload_output);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  UniAbortMultipartUploadOutput out;
  frame::fill(out, answer->response_info);
  co_return out;
}

UniFuture<UniListMultipartUploadsOutput> JovUniClient::list_multipart_uploads(std::string, std::string,
                                                                              std::string, std::string,
                                                                              std::int64_t) {
  co_return std::unexpected(frame::unsupported_operation("list_multipart_uploads"));
}

}  // namespace qoz::nc
