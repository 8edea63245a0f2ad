// QozUniClient: listings (objects, versions, buckets) and the bucket operations.
//
// Names read from a listing are not trusted: an entry whose name the file system could not hold
// safely (empty, ".", "..", a "/" beyond the delimiter rule, a NUL byte, a key outside the listed
// prefix) is left out of the page with a warning, and counted. A listing without delimiter is a
// walk of keys, never of names: there only a key outside the prefix is left out.
#include <charconv>

#include "base/log.hpp"
#include "nativeclient/backend/qoz_frame.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/services/common.hpp"

namespace qoz::nc {

using namespace qoz_frame;

namespace {

// The module named in this back end's log records, written under the native client's common target.
constexpr std::string_view kModule = "qoznativeclient_core::uni_client_qoz";

// An optional "+" and one or more decimal digits that fit the type; anything else is invalid.
template <class T>
std::optional<T> listed_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

UniTextMap text_map(sdk::records::TextMap& m) {
  return UniTextMap(std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
}

UniObjectMeta listed_object(const std::string& bucket, sdk::records::ListedObject& o) {
  UniObjectMeta m;
  m.bucket = bucket;
  m.key = std::move(o.key);
  m.etag = std::move(o.etag);
  m.object_type = std::move(o.object_type);
  m.meta = text_map(o.meta);
  if (o.hash_crc32c) m.hash_crc32c = listed_number<std::uint32_t>(*o.hash_crc32c);
  m.content_length = o.size;
  m.hash_crc64ecma = listed_number<std::uint64_t>(o.hash_crc64ecma).value_or(0);
  m.last_modified = time_of(o.last_modified);
  m.is_dir = o.is_dir;
  m.storage_class = storage_code(o.storage_class);
  return m;
}

UniCommonPrefix listed_prefix(sdk::records::ListedCommonPrefix& p) {
  UniCommonPrefix out;
  out.prefix = std::move(p.prefix);
  if (p.content) {
    out.meta = text_map(p.content->meta);
    out.is_dir = p.content->is_dir;
  }
  out.last_modified = time_of(p.last_modified);
  return out;
}

bool trusted(std::string_view bucket, std::string_view prefix, std::string_view delimiter, std::string_view key,
             bool is_common_prefix) {
  const auto problem = untrusted_listing_name(prefix, delimiter, key, is_common_prefix);
  if (!problem) return true;
  QLOG(warn, common_log_target(), "listing entry skipped", base::log::kv("bucket", bucket),
       base::log::kv("key", printable(key)), base::log::kv("reason", *problem), base::log::kv("module", kModule));
  return false;
}

sdk::ListObjectsType2Input listing_input(std::string bucket, std::string prefix, std::int64_t max_keys,
                                         std::string delimiter, std::string continuation_token,
                                         std::string start_after, bool fsx_list_meta) {
  sdk::ListObjectsType2Input in;
  in.bucket = std::move(bucket);
  in.prefix = std::move(prefix);
  in.delimiter = std::move(delimiter);
  in.start_after = std::move(start_after);
  in.continuation_token = std::move(continuation_token);
  in.max_keys = max_keys;
  in.list_meta = fsx_list_meta;
  in.single_page = true;
  in.fetch_meta = true;
  return in;
}

// One answer as the native client's page; untrusted names are left out.
UniListObjectsOutput converted_listing(const sdk::ListObjectsType2Input& in, sdk::ListObjectsType2Output& answer) {
  UniListObjectsOutput out;
  out.contents.reserve(answer.contents.size());
  for (auto& o : answer.contents) {
    if (trusted(in.bucket, in.prefix, in.delimiter, o.key, false)) {
      out.contents.push_back(listed_object(in.bucket, o));
    } else {
      ++out.left_out;
    }
  }
  out.common_prefixes.reserve(answer.common_prefixes.size());
  for (auto& p : answer.common_prefixes) {
    if (trusted(in.bucket, in.prefix, in.delimiter, p.prefix, true)) {
      out.common_prefixes.push_back(listed_prefix(p));
    } else {
      ++out.left_out;
    }
  }
  out.next_continuation_token = std::move(answer.next_continuation_token);
  out.is_truncated = answer.is_truncated;
  fill_info(out, answer.request_info);
  return out;
}

}  // namespace

UniFuture<UniListObjectsOutput> QozUniClient::list_objects(std::string bucket, std::string prefix,
                                                           std::int64_t max_keys, std::string delimiter,
                                                           std::string continuation_token, std::string start_after,
                                                           bool fsx_list_meta) {
  const sdk::ListObjectsType2Input in =
      listing_input(std::move(bucket), std::move(prefix), max_keys, std::move(delimiter),
                    std::move(continuation_token), std::move(start_after), fsx_list_meta);
  auto answer = co_await sdk::list_objects_type2(*read_, in);
  if (!answer) co_return fail<UniListObjectsOutput>(std::move(answer.error()));
  co_return converted_listing(in, *answer);
}

UniFuture<UniListVersionsOutput> QozUniClient::list_versions(std::string bucket, std::string prefix,
                                                             std::int64_t max_keys, std::string delimiter,
                                                             std::string key_marker, std::string version_id_marker) {
  sdk::ListObjectVersionsInput in;
  in.bucket = bucket;
  in.prefix = prefix;
  in.delimiter = delimiter;
  in.key_marker = std::move(key_marker);
  in.version_id_marker = std::move(version_id_marker);
  in.max_keys = max_keys;
  auto answer = co_await sdk::list_object_versions(*read_, in);
  if (!answer) co_return fail<UniListVersionsOutput>(std::move(answer.error()));
  UniListVersionsOutput out;
  for (auto& v : answer->versions) {
    if (!trusted(bucket, prefix, delimiter, v.key, false)) continue;
    UniObjectVersion o;
    o.bucket = bucket;
    o.key = std::move(v.key);
    o.version_id = std::move(v.version_id);
    o.etag = std::move(v.etag);
    o.object_type = std::move(v.object_type);
    o.meta = text_map(v.meta);
    o.content_length = v.size;
    o.hash_crc64ecma = listed_number<std::uint64_t>(v.hash_crc64ecma).value_or(0);
    o.last_modified = time_of(v.last_modified);
    o.is_latest = v.is_latest;
    o.storage_class = storage_code(v.storage_class);
    out.versions.push_back(std::move(o));
  }
  for (auto& d : answer->delete_markers) {
    if (!trusted(bucket, prefix, delimiter, d.key, false)) continue;
    out.delete_markers.push_back(
        UniDeleteMarker{bucket, std::move(d.key), std::move(d.version_id), time_of(d.last_modified), d.is_latest});
  }
  for (auto& p : answer->common_prefixes) {
    if (trusted(bucket, prefix, delimiter, p.prefix, true)) out.common_prefixes.push_back(listed_prefix(p));
  }
  out.next_key_marker = std::move(answer->next_key_marker);
  out.next_version_id_marker = std::move(answer->next_version_id_marker);
  out.is_truncated = answer->is_truncated;
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniListBucketsOutput> QozUniClient::list_buckets(std::optional<std::string> project_name,
                                                           std::optional<std::string> bucket_type) {
  sdk::ListBucketsInput in;
  if (project_name) in.project_name = std::move(*project_name);
  if (bucket_type == "fns") in.bucket_type = sdk::BucketType::fns;
  if (bucket_type == "hns") in.bucket_type = sdk::BucketType::hns;
  auto answer = co_await sdk::list_buckets(*read_, in);
  if (!answer) co_return fail<UniListBucketsOutput>(std::move(answer.error()));
  UniListBucketsOutput out;
  out.buckets.reserve(answer->buckets.size());
  for (auto& b : answer->buckets) {
    out.buckets.push_back(UniBucketInfo{std::move(b.name), std::move(b.creation_date), {},
                                        std::string(sdk::to_string(b.bucket_type)), std::move(b.project_name)});
  }
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniHeadBucketOutput> QozUniClient::head_bucket(std::string bucket) {
  sdk::HeadBucketInput in;
  in.bucket = bucket;
  auto answer = co_await sdk::head_bucket(*read_, in);
  if (!answer) co_return fail<UniHeadBucketOutput>(std::move(answer.error()));
  UniHeadBucketOutput out;
  out.bucket.name = std::move(bucket);
  out.bucket.az_redundancy = sdk::to_string(answer->az_redundancy.value_or(sdk::AzRedundancy::single_az));
  out.bucket.bucket_type = sdk::to_string(answer->bucket_type.value_or(sdk::BucketType::fns));
  out.bucket.project_name = std::move(answer->project_name);
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniCreateBucketOutput> QozUniClient::create_bucket(std::string bucket, std::string bucket_type) {
  sdk::CreateBucketInput in;
  in.bucket = std::move(bucket);
  if (bucket_type == "hns") in.bucket_type = sdk::BucketType::hns;
  auto answer = co_await sdk::create_bucket(*write_, in);
  if (!answer) co_return fail<UniCreateBucketOutput>(std::move(answer.error()));
  co_return info_only<UniCreateBucketOutput>(answer->request_info);
}

UniFuture<UniDeleteBucketOutput> QozUniClient::delete_bucket(std::string bucket) {
  sdk::DeleteBucketInput in;
  in.bucket = std::move(bucket);
  auto answer = co_await sdk::delete_bucket(*write_, in);
  if (!answer) co_return fail<UniDeleteBucketOutput>(std::move(answer.error()));
  co_return info_only<UniDeleteBucketOutput>(answer->request_info);
}

}  // namespace qoz::nc
