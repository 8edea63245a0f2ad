// QozUniClient: server-side copies of whole objects and of ranges into upload parts.
#include "nativeclient/backend/qoz_frame.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"

namespace qoz::nc {

using namespace qoz_frame;

namespace {

std::optional<sdk::MetadataDirective> directive_named(const std::optional<std::string>& text) {
  if (text == "COPY") return sdk::MetadataDirective::copy;
  if (text == "REPLACE") return sdk::MetadataDirective::replace;
  if (text == "REPLACE_NEW") return sdk::MetadataDirective::replace_new;
  return std::nullopt;
}

}  // namespace

UniFuture<UniCopyObjectOutput> QozUniClient::copy_object(std::string bucket, std::string key, std::string src_bucket,
                                                         std::string src_key,
                                                         std::optional<std::string> copy_source_if_match,
                                                         std::optional<std::string> meta_directive,
                                                         UniWriteOptions write_options,
                                                         std::optional<UniMetaParameters> meta_parameters,
                                                         std::optional<UniSse> src_sse) {
  sdk::CopyObjectInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.src_bucket = std::move(src_bucket);
  in.src_key = std::move(src_key);
  if (copy_source_if_match) in.copy_source_if_match = std::move(*copy_source_if_match);
  in.metadata_directive = directive_named(meta_directive);
  apply_common_write_options(in, write_options);
  apply_write_sse(in.sse, in.ssec, write_options.sse);
  in.forbid_overwrite = write_options.forbid_overwrite;
  if (meta_parameters) apply_meta_parameters(in.http, in.meta, std::move(*meta_parameters));
  apply_customer_key(in.copy_source_ssec, src_sse);
  auto answer = co_await sdk::copy_object(*write_, in);
  if (!answer) co_return fail<UniCopyObjectOutput>(std::move(answer.error()));
  UniCopyObjectOutput out;
  out.etag = std::move(answer->etag);
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniUploadPartCopyOutput> QozUniClient::upload_part_copy(std::string bucket, std::string key,
                                                                  std::string src_bucket, std::string src_key,
                                                                  std::string upload_id, std::int64_t part_number,
                                                                  std::optional<std::string> copy_source_range,
                                                                  std::optional<std::string> copy_source_if_match,
                                                                  std::optional<UniSse> sse,
                                                                  std::optional<UniSse> src_sse) {
  sdk::UploadPartCopyInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.src_bucket = std::move(src_bucket);
  in.src_key = std::move(src_key);
  in.upload_id = std::move(upload_id);
  in.part_number = part_number;
  if (copy_source_range) in.copy_source_range = std::move(*copy_source_range);
  if (copy_source_if_match) in.copy_source_if_match = std::move(*copy_source_if_match);
  apply_customer_key(in.ssec, sse);
  apply_customer_key(in.copy_source_ssec, src_sse);
  auto answer = co_await sdk::upload_part_copy(*write_, in);
  if (!answer) co_return fail<UniUploadPartCopyOutput>(std::move(answer.error()));
  UniUploadPartCopyOutput out;
  out.etag = std::move(answer->etag);
  out.part_number = answer->part_number;
  fill_info(out, answer->request_info);
  co_return out;
}

}  // namespace qoz::nc
