// Listing of a space's files and folders; the bucket operations, which the directory service does
// not have, are refused.
#include <fmt/format.h>

#include "base/log.hpp"
#include "nativeclient/backend/conversions.hpp"
#include "nativeclient/backend/jov_frame.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "nativeclient/services/common.hpp"
#include "sdk/records/jov_file_records.hpp"

namespace qoz::nc {
namespace frame = jov_frame;
namespace rec = sdk::records::jov;
using base::log::kv;

namespace {

bool trusted(std::string_view prefix, std::string_view delimiter, std::string_view name, bool is_common_prefix) {
  const auto reason = untrusted_listing_name(prefix, delimiter, name, is_common_prefix);
  if (!reason) return true;
  QLOG(warn, common_log_target(), "listing entry skipped", kv("name", printable(name)),
       kv("prefix", printable(prefix)), kv("reason", *reason), kv("module", frame::kModule));
  return false;
}

}  // namespace

UniFuture<UniListObjectsOutput> JovUniClient::list_objects(std::string bucket, std::string prefix,
                                                           std::int64_t max_keys, std::string delimiter,
                                                           std::string continuation_token, std::string start_after,
                                                           bool /*fsx_list_meta*/) {
  if (!start_after.empty()) co_return std::unexpected(frame::unsupported_args("list_objects", "start_after"));
  auto ns = split_namespace(bucket);
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  // Every parameter is sent, empty ones included; the limit as a signed 32-bit number.
  const auto query = jov::list_files_query(jov::ListFilesQuery{
      prefix, delimiter, frame::clamp_i32(max_keys), continuation_token});
  jov::HeaderMap no_headers;
  auto answer = co_await jov::request_json<rec::ListFilesOutput>(
      read_client_, http::Method::get,
      frame::space_path(ns->first, ns->second) + "/files", query, std::move(no_headers),
      std::nullopt, &rec::deserialize_list_files_output);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));

  UniListObjectsOutput out;
  frame::fill(out, answer->response_info);
  out.contents.reserve(answer->files.size());
  for (auto& file : answer->files) {
    if (!trusted(prefix, delimiter, file.file_path, false)) {
      ++out.left_out;
      continue;
    }
    UniObjectMeta meta;
    meta.bucket = bucket;
    meta.key = std::move(file.file_path);
    meta.etag = std::move(file.etag);
    meta.object_type = std::move(file.file_type);
    meta.meta = UniTextMap(file.meta.begin(), file.meta.end());
    meta.hash_crc32c = file.hash_crc32c;
    meta.content_length = file.size;
    meta.hash_crc64ecma = file.hash_crc64_ecma;
    meta.last_modified = frame::time_from_millis(file.updated_at);
    meta.storage_class = parse_storage_class(file.storage_class);
    out.contents.push_back(std::move(meta));
  }
  out.common_prefixes.reserve(answer->folders.size());
  for (auto& folder : answer->folders) {
    if (!trusted(prefix, delimiter, folder.folder, true)) {
      ++out.left_out;
      continue;
    }
    UniCommonPrefix common;
    common.prefix = std::move(folder.folder);
    common.last_modified = frame::time_from_millis(folder.updated_at);
    out.common_prefixes.push_back(std::move(common));
  }
  out.next_continuation_token = std::move(answer->next_marker);
  out.is_truncated = answer->is_truncated;
  co_return out;
}

UniFuture<UniListVersionsOutput> JovUniClient::list_versions(std::string, std::string, std::int64_t, std::string,
                                                             std::string, std::string) {
  co_return std::unexpected(frame::unsupported_operation("list_versions"));
}

UniFuture<UniListBucketsOutput> JovUniClient::list_buckets(std::optional<std::string>, std::optional<std::string>) {
  co_return std::unexpected(frame::unsupported_operation("list_buckets"));
}

UniFuture<UniHeadBucketOutput> JovUniClient::head_bucket(std::string) {
  co_return std::unexpected(frame::unsupported_operation("head_bucket"));
}

UniFuture<UniCreateBucketOutput> JovUniClient::create_bucket(std::string, std::string) {
  co_return std::unexpected(frame::unsupported_operation("create_bucket"));
}

UniFuture<UniDeleteBucketOutput> JovUniClient::delete_bucket(std::string) {
  co_return std::unexpected(frame::unsupported_operation("delete_bucket"));
}

}  // namespace qoz::nc
