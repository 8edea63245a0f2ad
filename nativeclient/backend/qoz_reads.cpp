// QozUniClient: object reads, object descriptions, file status and symbolic links.
#include <fmt/format.h>

#include "nativeclient/backend/qoz_frame.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"

namespace qoz::nc {

using namespace qoz_frame;

namespace {

UniObjectMeta object_meta_from_head(std::string bucket, std::string key, sdk::HeadObjectOutput& h,
                                    std::optional<std::uint32_t> crc32c) {
  UniObjectMeta m;
  m.bucket = std::move(bucket);
  m.key = std::move(key);
  m.etag = std::move(h.etag);
  m.object_type = std::move(h.object_type);
  m.website_redirect_location = std::move(h.website_redirect_location);
  m.cache_control = std::move(h.cache_control);
  m.content_disposition = std::move(h.content_disposition);
  m.content_encoding = std::move(h.content_encoding);
  m.content_language = std::move(h.content_language);
  m.content_type = std::move(h.content_type);
  m.meta = UniTextMap(std::make_move_iterator(h.meta.begin()), std::make_move_iterator(h.meta.end()));
  m.expires = h.expires;
  m.hash_crc32c = crc32c;
  m.content_length = h.content_length;
  m.hash_crc64ecma = h.hash_crc64ecma;
  m.last_modified = time_of(h.last_modified);
  m.storage_class = storage_code(h.storage_class);
  return m;
}

}  // namespace

UniFuture<UniGetObjectOutput> QozUniClient::get_object(std::string bucket, std::string key,
                                                       std::optional<std::string> version_id,
                                                       std::optional<std::string> if_match,
                                                       std::optional<std::string> range,
                                                       std::optional<UniRateLimiter> rate_limiter,
                                                       std::optional<UniSse> sse) {
  sdk::GetObjectInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  if (version_id) in.version_id = std::move(*version_id);
  if (if_match) in.conditions.if_match = std::move(*if_match);
  if (range) in.range = std::move(*range);
  in.transfer.rate_limiter = qoz_limiter(std::move(rate_limiter));
  apply_customer_key(in.ssec, sse);
  auto answer = co_await sdk::get_object(*read_, in);
  if (!answer) co_return fail<UniGetObjectOutput>(std::move(answer.error()));
  auto crc32c = crc32c_from_headers(answer->request_info.header, kCrc32cHeader);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  UniGetObjectOutput out;
  out.content_range = std::move(answer->content_range);
  out.etag = std::move(answer->etag);
  out.hash_crc32c = *crc32c;
  out.hash_crc64ecma = answer->hash_crc64ecma;
  out.content_length = answer->content_length;
  fill_info(out, answer->request_info);
  out.body = object_body(std::move(answer->content));
  co_return out;
}

UniFuture<UniHeadObjectOutput> QozUniClient::head_object(std::string bucket, std::string key,
                                                         std::optional<std::string> version_id,
                                                         std::optional<UniSse> sse) {
  sdk::HeadObjectInput in;
  in.bucket = bucket;
  in.key = key;
  if (version_id) in.version_id = std::move(*version_id);
  apply_customer_key(in.ssec, sse);
  auto answer = co_await sdk::head_object(*read_, in);
  if (!answer) co_return fail<UniHeadObjectOutput>(std::move(answer.error()));
  auto crc32c = crc32c_from_headers(answer->request_info.header, kCrc32cHeader);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  UniHeadObjectOutput out;
  out.object = object_meta_from_head(std::move(bucket), std::move(key), *answer, *crc32c);
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniGetFileStatusOutput> QozUniClient::get_file_status(std::string bucket, std::string key) {
  sdk::GetFileStatusInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  auto answer = co_await sdk::get_file_status(*read_, in);
  if (!answer) co_return fail<UniGetFileStatusOutput>(std::move(answer.error()));
  auto crc32c = parse_crc32c_text(answer->crc32, "CRC32");
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  UniGetFileStatusOutput out;
  out.key = std::move(answer->key);
  out.crc32 = std::move(answer->crc32);
  out.crc64 = std::move(answer->crc64);
  out.etag = std::move(answer->etag);
  out.object_type = std::move(answer->object_type);
  if (*crc32c) out.hash_crc32c = fmt::format("{}", **crc32c);
  out.size = answer->size;
  out.last_modified = time_of(answer->last_modified);
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniGetSymlinkOutput> QozUniClient::get_symlink(std::string bucket, std::string key) {
  sdk::GetSymlinkInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  auto answer = co_await sdk::get_symlink(*read_, in);
  if (!answer) co_return fail<UniGetSymlinkOutput>(std::move(answer.error()));
  UniGetSymlinkOutput out;
  out.target_bucket = std::move(answer->symlink_target_bucket);
  out.target_key = std::move(answer->symlink_target_key);
  out.last_modified = time_of(answer->last_modified);
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniPutSymlinkOutput> QozUniClient::put_symlink(std::string bucket, std::string key,
                                                         std::string target_bucket, std::string target_key,
                                                         UniWriteOptions write_options,
                                                         std::optional<UniMetaParameters> meta_parameters) {
  if (write_options.sse || write_options.if_match) {
    co_return std::unexpected(client_error_from_str("put_symlink::sse|if_match is not supported for qoz client"));
  }
  sdk::PutSymlinkInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.symlink_target_key = std::move(target_key);
  in.symlink_target_bucket = std::move(target_bucket);
  in.storage_class = storage_class_of(write_options.storage_class);
  if (write_options.content_type) in.http.content_type = std::move(*write_options.content_type);
  in.acl.acl = canned_acl_of(write_options.canned_acl);
  in.forbid_overwrite = write_options.forbid_overwrite;
  if (meta_parameters) apply_meta_parameters(in.http, in.meta, std::move(*meta_parameters));
  auto answer = co_await sdk::put_symlink(*write_, in);
  if (!answer) co_return fail<UniPutSymlinkOutput>(std::move(answer.error()));
  co_return info_only<UniPutSymlinkOutput>(answer->request_info);
}

}  // namespace qoz::nc
