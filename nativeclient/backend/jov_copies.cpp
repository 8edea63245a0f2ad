// Copies of the directory adapter: a whole file, possibly into another space of the instance, and
// a part of a multipart upload filled from a file of the same space.
#include "nativeclient/backend/jov_frame.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "sdk/jov/multipart.hpp"
#include "sdk/records/jov_file_outputs.hpp"
#include "sdk/records/jov_multipart_records.hpp"

namespace qoz::nc {
namespace frame = jov_frame;
namespace rec = sdk::records::jov;
using frame::kOnce;

namespace {

// The source condition of a copy: checked like an If-Match value.
std::expected<void, UniError> add_copy_source_condition(jov::HeaderMap& headers,
                                                        const std::optional<std::string>& condition) {
  if (!condition) return {};
  if (!frame::header_value_ok(*condition)) {
    return std::unexpected(frame::from_sdk(
        jov::JovSdkError::client("invalid copy-source-if-match header: failed to parse header value")));
  }
  headers.set("x-jov-copy-source-if-match", *condition);
  return {};
}

}  // namespace

UniFuture<UniCopyObjectOutput> JovUniClient::copy_object(std::string bucket, std::string key, std::string src_bucket,
                                                         std::string src_key,
                                                         std::optional<std::string> copy_source_if_match,
                                                         std::optional<std::string> meta_directive,
                                                         UniWriteOptions write_options,
                                                         std::optional<UniMetaParameters> meta_parameters,
                                                         std::optional<UniSse> src_sse) {
  if (write_options.storage_class && *write_options.storage_class != "STANDARD") {
    co_return std::unexpected(frame::unsupported_args("copy_object", "storage_class"));
  }
  if (meta_directive && *meta_directive != "COPY") {
    co_return std::unexpected(frame::unsupported_args("copy_object", "meta_directive"));
  }
  if (write_options.content_type || write_options.if_match || write_options.sse || write_options.canned_acl ||
      write_options.forbid_overwrite || src_sse) {
    co_return std::unexpected(
        frame::unsupported_args("copy_object", "content_type|forbid_overwrite|if_match|sse|src_sse|canned_acl"));
  }
  if (meta_parameters) co_return std::unexpected(frame::unsupported_args("copy_object", "meta_parameters"));
  auto dst = split_namespace(std::move(bucket));
  if (!dst) co_return std::unexpected(std::move(dst.error()));
  auto src = split_namespace(std::move(src_bucket));
  if (!src) co_return std::unexpected(std::move(src.error()));
  if (src->first != dst->first) {
    co_return std::unexpected(frame::refusal("copy_object::src_instance_id must be same as instance_id"));
  }
  jov::HeaderMap headers;
  if (auto added = add_copy_source_condition(headers, copy_source_if_match); !added) {
    co_return std::unexpected(std::move(added.error()));
  }
  auto body = jov::to_json(jov::CopyFileRequest{std::move(dst->second), std::move(key), false});
  auto answer = co_await jov::request_json<rec::CopyFileOutput>(
      write_client_, http::Method::post, frame::file_path(dst->first, src->second, src_key, ":copy"), std::nullopt,
      std::move(headers), std::move(body), &rec::deserialize_copy_file_output, kOnce);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  if (auto ok = jov::check_copy_file_status(answer->status); !ok) {
    co_return std::unexpected(frame::from_sdk(ok.error()));
  }
  UniCopyObjectOutput out;  // the service's copy answer has no ETag
  frame::fill(out, answer->response_info);
  co_return out;
}

UniFuture<UniUploadPartCopyOutput> JovUniClient::upload_part_copy(std::string bucket, std::string key,
                                                                  std::string src_bucket, std::string src_key,
                                                                  std::string upload_id, std::int64_t part_number,
                                                                  std::optional<std::string> copy_source_range,
                                                                  std::optional<std::string> copy_source_if_match,
                                                                  std::optional<UniSse> sse,
                                                                  std::optional<UniSse> src_sse) {
  if (src_bucket != bucket) {
    co_return std::unexpected(frame::refusal("upload_part_copy::src_bucket must be same as bucket for jov client"));
  }
  if (sse || src_sse) co_return std::unexpected(frame::unsupported_args("upload_part_copy", "sse|src_sse"));
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  jov::HeaderMap headers;
  if (auto added = add_copy_source_condition(headers, copy_source_if_match); !added) {
    co_return std::unexpected(std::move(added.error()));
  }
  jov::UploadPartCopyRequest request;
  request.from_path = std::move(src_key);
  request.range = std::move(copy_source_range);
  jov::QueryList query;
  query.emplace_back("uploadId", std::move(upload_id));
  query.emplace_back("partNumber", std::to_string(frame::clamp_i32(part_number)));
  auto answer = co_await jov::request_json<rec::UploadPartCopyOutput>(
      write_client_, http::Method::put, frame::file_path(ns->first, ns->second, key, ":uploadPartCopy"),
      std::move(query), std::move(headers), jov::to_json(request),
      &rec::deserialize_upload_part_copy_output);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  if (auto ok = jov::check_upload_part_copy_etag(*answer); !ok) co_return std::unexpected(frame::from_sdk(ok.error()));
  UniUploadPartCopyOutput out;
  frame::fill(out, answer->response_info);
  out.etag = std::move(answer->etag);
  out.part_number = answer->part_number;
  co_return out;
}

}  // namespace qoz::nc
