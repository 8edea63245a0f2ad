#include "sdk/qoz/request/translators.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/time.hpp"
#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"
#include "sdk/qoz/reader/file_body_reader.hpp"

namespace qoz::sdk {

namespace {

QozRequest start(std::string_view operation, std::string_view bucket, std::string_view key, HttpMethod method) {
  QozRequest r;
  r.operation = std::string(operation);
  r.bucket = std::string(base::trim_unicode_space(bucket));
  r.key = std::string(key);
  r.method = method;
  return r;
}

std::string http_date(UtcTime t) { return base::format_http_date(t); }

void put_date(ParamMap& map, std::string_view name, const std::optional<UtcTime>& t) {
  if (t) map.insert_or_assign(std::string(name), http_date(*t));
}

void put_flag(ParamMap& map, std::string_view name, bool flag) {
  if (flag) map.insert_or_assign(std::string(name), "true");
}

void put_positive(ParamMap& map, std::string_view name, std::int64_t v) {
  if (v > 0) map.insert_or_assign(std::string(name), std::to_string(v));
}

void put_non_negative(ParamMap& map, std::string_view name, std::int64_t v) {
  if (v >= 0) map.insert_or_assign(std::string(name), std::to_string(v));
}

ParamMap& query_of(QozRequest& r) {
  if (!r.query) r.query.emplace();
  return *r.query;
}

// The transfer-progress slot: absent when nothing travels.
std::optional<TransferOptions> transfer_slot(const TransferSettings& t, std::uint64_t init_crc64 = 0) {
  if (!t.rate_limiter && !t.data_transfer_listener && !t.async_data_transfer_listener && init_crc64 == 0 &&
      !t.body_crc64) {
    return std::nullopt;
  }
  TransferOptions slot;
  slot.rate_limiter = t.rate_limiter;
  slot.body_crc64 = t.body_crc64;
  slot.listener = t.data_transfer_listener ? t.data_transfer_listener : t.async_data_transfer_listener;
  if (init_crc64 != 0) slot.init_crc64 = init_crc64;
  return slot;
}

QozResult<void> ssec_only(ParamMap& header, const SsecFields& ssec) {
  return set_ssec_headers(header, ssec, false);
}

RequestBody buffer_body(const ContentBuffer& content) { return RequestBody::buffer(content.chunks); }

// Content-Length of a buffer body: the given length when 0 or more, else the buffer's total.
void buffer_length(ParamMap& header, std::int64_t content_length, const ContentBuffer& content) {
  if (content_length < 0) header.insert_or_assign("Content-Length", std::to_string(content.total));
}

std::string content_md5(std::string_view body) {
  const auto digest = base::md5(body);
  return base::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

void json_body(TranslatedRequest& t, std::string body) {
  t.request.header.insert_or_assign("Content-MD5", content_md5(body));
  t.request.header.insert_or_assign("Content-Length", std::to_string(body.size()));
  t.body = RequestBody::bytes(std::move(body));
}

// A buffer body, absent when no buffer was given; Content-Length as buffer_length sets it.
std::optional<RequestBody> buffer_body_of(ParamMap& header, std::int64_t content_length,
                                          const std::optional<ContentBuffer>& content) {
  if (!content) return std::nullopt;
  buffer_length(header, content_length, *content);
  return buffer_body(*content);
}

// A streamed body, absent when no stream was given or it was already taken.
std::optional<RequestBody> stream_body_of(const std::shared_ptr<StreamCell>& content, std::int64_t content_length) {
  if (!content) return std::nullopt;
  if (auto stream = content->take()) return RequestBody::stream(std::move(stream), content_length);
  return std::nullopt;
}

// A whole-file body, opened off the runtime workers before the attempt is sent; Content-Length
// comes from the file when the caller gave none.
RequestBody whole_file_body(const std::string& file_path, std::int64_t content_length) {
  return unopened_file_body(file_path, 0, content_length, content_length < 0);
}

// Server-side encryption headers; customer-key headers are refused alongside a managed algorithm.
QozResult<void> set_encryption_headers(ParamMap& header, const SseFields& sse, const SsecFields& ssec) {
  if (auto s = set_sse_headers(header, sse); !s) return s;
  return set_ssec_headers(header, ssec, !sse.algorithm.empty());
}

// A range given either as "bytes=…" text or as first and last byte (used when the text is empty).
QozResult<void> put_range(ParamMap& header, std::string_view name, const std::string& range, std::int64_t start,
                          std::int64_t end, std::string_view malformed_message) {
  if (!range.empty()) {
    if (!range.starts_with("bytes=")) return std::unexpected(client_error(std::string(malformed_message)));
    header.insert_or_assign(std::string(name), range);
  } else if (start >= 0 && start <= end) {
    header.insert_or_assign(std::string(name), fmt::format("bytes={}-{}", start, end));
  }
  return {};
}

HttpMetaFields without_length(HttpMetaFields http) {
  http.content_length = -1;
  return http;
}

// Steps shared by PutObject and its buffer and file forms.
QozResult<QozRequest> put_object_request(const PutObjectBasicInput& in, const QozClientConfig& config) {
  QozRequest r = start("PutObject", in.bucket, in.key, HttpMethod::put);
  r.transfer = transfer_slot(in.transfer);
  set_http_meta_headers(r.header, config.disable_header_encoding, in.http);
  set_acl_headers(r.header, in.acl);
  if (auto s = set_encryption_headers(r.header, in.sse, in.ssec); !s) return std::unexpected(std::move(s.error()));
  r.meta_headers = user_meta_to_headers(in.meta, config.disable_header_encoding);
  set_storage_class_headers(r.header, in.storage);
  insert_if_not_empty(r.header, "x-qoz-callback", in.callback);
  insert_if_not_empty(r.header, "x-qoz-callback-var", in.callback_var);
  insert_if_not_empty(r.header, "Content-MD5", in.content_md5);
  insert_if_not_empty(r.header, "x-qoz-content-sha256", in.content_sha256);
  put_flag(r.header, "x-qoz-forbid-overwrite", in.forbid_overwrite);
  put_positive(r.header, "x-qoz-traffic-limit", in.traffic_limit);
  insert_if_not_empty(r.header, "If-Match", in.if_match);
  insert_if_not_empty(r.header, "If-None-Match", in.if_none_match);
  insert_if_not_empty(r.header, "x-qoz-tagging", in.tagging);
  put_non_negative(r.header, "x-qoz-object-expires", in.object_expires);
  insert_if_not_empty(r.header, "x-qoz-notification-custom-parameters", in.notification_custom_parameters);
  return r;
}

// What every append form shares: a negative offset is refused; then the POST with the transfer
// slot, the HTTP, ACL, user-metadata and storage-class headers, the traffic limit, the two
// conditions, expiry and notification parameters, and the "append" and "offset" query.
QozResult<QozRequest> append_request(const AppendObjectBasicInput& in, const QozClientConfig& config) {
  if (in.offset < 0) return std::unexpected(client_error("invalid offset for append object"));
  QozRequest r = start("AppendObject", in.bucket, in.key, HttpMethod::post);
  r.transfer = transfer_slot(in.transfer, in.pre_hash_crc64);
  set_http_meta_headers(r.header, config.disable_header_encoding, in.http);
  set_acl_headers(r.header, in.acl);
  r.meta_headers = user_meta_to_headers(in.meta, config.disable_header_encoding);
  set_storage_class_headers(r.header, in.storage);
  put_positive(r.header, "x-qoz-traffic-limit", in.traffic_limit);
  insert_if_not_empty(r.header, "If-Match", in.if_match);
  insert_if_not_empty(r.header, "If-None-Match", in.if_none_match);
  put_non_negative(r.header, "x-qoz-object-expires", in.object_expires);
  insert_if_not_empty(r.header, "x-qoz-notification-custom-parameters", in.notification_custom_parameters);
  ParamMap& q = query_of(r);
  q.insert_or_assign("append", "");
  q.insert_or_assign("offset", std::to_string(in.offset));
  return r;
}

struct ModifyFields {
  std::int64_t offset;
  std::int64_t content_length;
  std::int64_t traffic_limit;
  const std::string& notification_custom_parameters;
  const std::string& if_match;
  std::uint64_t pre_hash_crc64;
  const std::shared_ptr<TransferListener>& listener;
};

QozResult<ModifyRequestParts> modify_parts(const ModifyFields& in) {
  if (in.offset < 0) return std::unexpected(client_error("invalid offset for modify object"));
  ModifyRequestParts parts;
  if (in.listener || in.pre_hash_crc64 != 0) {
    TransferOptions slot;
    slot.listener = in.listener;
    if (in.pre_hash_crc64 != 0) slot.init_crc64 = in.pre_hash_crc64;
    parts.transfer = std::move(slot);
  }
  put_non_negative(parts.header, "Content-Length", in.content_length);
  put_positive(parts.header, "x-qoz-traffic-limit", in.traffic_limit);
  insert_if_not_empty(parts.header, "x-qoz-notification-custom-parameters", in.notification_custom_parameters);
  insert_if_not_empty(parts.header, "If-Match", in.if_match);
  parts.query.insert_or_assign("modify", "");
  parts.query.insert_or_assign("offset", std::to_string(in.offset));
  return parts;
}

QozRequest modify_request(std::string_view operation, std::string_view bucket, std::string_view key,
                          ModifyRequestParts parts) {
  QozRequest r = start(operation, bucket, key, parts.method);
  r.transfer = std::move(parts.transfer);
  r.header = std::move(parts.header);
  r.query = std::move(parts.query);
  return r;
}

// What every part upload shares: the PUT with its transfer slot, Content-MD5, the customer-key
// headers (refused when incomplete), the traffic limit, and the upload id and part number query.
QozResult<QozRequest> upload_part_request(const UploadPartBasicInput& in) {
  QozRequest r = start("UploadPart", in.bucket, in.key, HttpMethod::put);
  r.transfer = transfer_slot(in.transfer);
  insert_if_not_empty(r.header, "Content-MD5", in.content_md5);
  if (auto s = ssec_only(r.header, in.ssec); !s) return std::unexpected(std::move(s.error()));
  put_positive(r.header, "x-qoz-traffic-limit", in.traffic_limit);
  if (auto s = set_upload_id_and_part_number(query_of(r), in.upload_id, in.part_number); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return r;
}

QozResult<void> copy_source_ssec(ParamMap& header, const SsecFields& ssec) {
  if (ssec.algorithm.empty()) return {};
  if (ssec.algorithm != "AES256") return std::unexpected(client_error("invalid copy source encryption-decryption algorithm"));
  if (ssec.key.empty() || ssec.key_md5.empty()) {
    return std::unexpected(client_error("empty copy source ssec key or ssec key md5"));
  }
  header.insert_or_assign("x-qoz-copy-source-server-side-encryption-customer-algorithm", "AES256");
  header.insert_or_assign("x-qoz-copy-source-server-side-encryption-customer-key", ssec.key);
  header.insert_or_assign("x-qoz-copy-source-server-side-encryption-customer-key-md5", ssec.key_md5);
  return {};
}

void copy_source_conditions(ParamMap& h, const std::string& if_match, const std::optional<UtcTime>& modified,
                            const std::string& if_none_match, const std::optional<UtcTime>& unmodified) {
  insert_if_not_empty(h, "x-qoz-copy-source-if-match", if_match);
  put_date(h, "x-qoz-copy-source-if-modified-since", modified);
  insert_if_not_empty(h, "x-qoz-copy-source-if-none-match", if_none_match);
  put_date(h, "x-qoz-copy-source-if-unmodified-since", unmodified);
}

void conditions(ParamMap& h, const ConditionFields& c) {
  insert_if_not_empty(h, "If-Match", c.if_match);
  put_date(h, "If-Modified-Since", c.if_modified_since);
  insert_if_not_empty(h, "If-None-Match", c.if_none_match);
  put_date(h, "If-Unmodified-Since", c.if_unmodified_since);
}

Translation done(QozRequest r, std::optional<RequestBody> body = std::nullopt) {
  return TranslatedRequest{std::move(r), std::move(body)};
}

}  // namespace

std::string_view to_string(MetadataDirective v) noexcept {
  switch (v) {
    case MetadataDirective::copy: return "COPY";
    case MetadataDirective::replace: return "REPLACE";
    case MetadataDirective::replace_new: return "REPLACE_NEW";
  }
  return "COPY";
}
std::string_view to_string(TaggingDirective v) noexcept {
  return v == TaggingDirective::copy ? "COPY" : "REPLACE";
}
namespace {
// The name of an enumerator, or "" for a value outside the table (a cast from a bad integer).
template <std::size_t N>
std::string_view name_in(const std::string_view (&names)[N], std::size_t index) noexcept {
  return index < N ? names[index] : std::string_view();
}
}  // namespace

std::string_view to_string(DocSourceType v) noexcept {
  constexpr std::string_view kNames[] = {"doc", "docx", "ppt", "pptx", "xls", "xlsx"};
  return name_in(kNames, static_cast<std::size_t>(v));
}
std::string_view to_string(DocTargetType v) noexcept {
  constexpr std::string_view kNames[] = {"pdf", "html", "png", "jpg"};
  return name_in(kNames, static_cast<std::size_t>(v));
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string delete_multi_objects_body(const DeleteMultiObjectsInput& in) {
  std::string out;
  out.reserve(128);
  out += "{\"Objects\":[";
  for (std::size_t i = 0; i < in.objects.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += "{\"Key\":";
    append_json_string(out, in.objects[i].key);
    if (!in.objects[i].version_id.empty()) {
      out += ",\"VersionId\":";
      append_json_string(out, in.objects[i].version_id);
    }
    out.push_back('}');
  }
  out += "],\"Quiet\":";
  out += in.quiet ? "true" : "false";
  out.push_back('}');
  return out;
}

std::string put_object_tagging_body(const PutObjectTaggingInput& in) {
  std::string out;
  out.reserve(128);
  out += "{\"TagSet\":{";
  if (!in.tags.empty()) {
    out += "\"Tags\":[";
    for (std::size_t i = 0; i < in.tags.size(); ++i) {
      if (i != 0) out.push_back(',');
      out += "{\"Key\":";
      append_json_string(out, in.tags[i].key);
      out += ",\"Value\":";
      append_json_string(out, in.tags[i].value);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out += "}}";
  return out;
}

std::string complete_multipart_upload_body(const CompleteMultipartUploadInput& in) {
  std::vector<const CompletePart*> parts;
  parts.reserve(in.parts.size());
  for (const auto& p : in.parts) parts.push_back(&p);
  std::stable_sort(parts.begin(), parts.end(),
                   [](const CompletePart* a, const CompletePart* b) { return a->part_number < b->part_number; });
  std::string out;
  out.reserve(128);
  out += "{\"Parts\":[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += fmt::format("{{\"PartNumber\":{},\"ETag\":", parts[i]->part_number);
    append_json_string(out, parts[i]->etag);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

QozResult<std::string> copy_source_header(std::string_view src_bucket, std::string_view src_key,
                                          std::string_view src_version_id) {
  if (src_key.empty()) return std::unexpected(client_error("invalid source object name"));
  const std::string_view bucket = base::trim_unicode_space(src_bucket);
  if (bucket.empty()) return std::unexpected(client_error("invalid source bucket name"));
  std::string out = fmt::format("{}/{}", bucket, uri_encode(src_key, "/"));
  if (!src_version_id.empty()) out += fmt::format("?versionId={}", src_version_id);
  return out;
}

// ---- buckets ----------------------------------------------------------------------------------

Translation trans_head_bucket(const HeadBucketInput& in, const QozClientConfig&) {
  return done(start("HeadBucket", in.bucket, "", HttpMethod::head));
}

Translation trans_delete_bucket(const DeleteBucketInput& in, const QozClientConfig&) {
  return done(start("DeleteBucket", in.bucket, "", HttpMethod::del));
}

Translation trans_list_buckets(const ListBucketsInput& in, const QozClientConfig&) {
  QozRequest r = start("ListBuckets", "", "", HttpMethod::get);
  insert_if_not_empty(r.header, "x-qoz-project-name", in.project_name);
  if (in.bucket_type) r.header.insert_or_assign("x-qoz-bucket-type", std::string(to_string(*in.bucket_type)));
  return done(std::move(r));
}

Translation MockAsyncInputTranslator::trans(const QozClientConfig&) const {
  return std::unexpected(client_error("invoke MockAsyncInputTranslator.trans"));
}

QozResult<std::string_view> MockAsyncInputTranslator::bucket() const {
  return std::unexpected(client_error("invoke MockAsyncInputTranslator.bucket"));
}

QozResult<InputDescription> describe_mock_translator_input(const MockAsyncInputTranslator& translator,
                                                           bool skip_bucket_check) {
  return describe_input("MockAsyncInputTranslator", InputShape::bucket_only, translator.bucket(), {},
                        skip_bucket_check);
}

Translation trans_create_bucket(const CreateBucketInput& in, const QozClientConfig&) {
  QozRequest r = start("CreateBucket", in.bucket, "", HttpMethod::put);
  set_acl_headers(r.header, in.acl);
  if (in.storage_class) r.header.insert_or_assign("x-qoz-storage-class", std::string(to_string(*in.storage_class)));
  if (in.az_redundancy) r.header.insert_or_assign("x-qoz-az-redundancy", std::string(to_string(*in.az_redundancy)));
  insert_if_not_empty(r.header, "x-qoz-project-name", in.project_name);
  insert_if_not_empty(r.header, "x-qoz-tagging", in.tagging);
  if (in.bucket_type) r.header.insert_or_assign("x-qoz-bucket-type", std::string(to_string(*in.bucket_type)));
  return done(std::move(r));
}

// ---- object reads -----------------------------------------------------------------------------

Translation trans_get_object(const GetObjectInput& in, const QozClientConfig&) {
  QozRequest r = start("GetObject", in.bucket, in.key, HttpMethod::get);
  r.transfer = transfer_slot(in.transfer);
  conditions(r.header, in.conditions);
  if (auto s = ssec_only(r.header, in.ssec); !s) return std::unexpected(std::move(s.error()));
  if (auto s = put_range(r.header, "Range", in.range, in.range_start, in.range_end, "invalid range format"); !s) {
    return std::unexpected(std::move(s.error()));
  }
  put_positive(r.header, "x-qoz-traffic-limit", in.traffic_limit);
  ParamMap& q = query_of(r);
  insert_if_not_empty(q, "versionId", in.version_id);
  insert_if_not_empty(q, "uploadId", in.upload_id);
  put_positive(q, "partNumber", in.part_number);
  insert_if_not_empty(q, "response-cache-control", in.response_cache_control);
  if (!in.response_content_disposition.empty()) {
    q.insert_or_assign("response-content-disposition", encode_header_value(in.response_content_disposition));
  }
  insert_if_not_empty(q, "response-content-encoding", in.response_content_encoding);
  insert_if_not_empty(q, "response-content-language", in.response_content_language);
  insert_if_not_empty(q, "response-content-type", in.response_content_type);
  put_date(q, "response-expires", in.response_expires);
  insert_if_not_empty(q, "x-qoz-process", in.process);
  insert_if_not_empty(q, "x-qoz-save-bucket", in.save_bucket);
  insert_if_not_empty(q, "x-qoz-save-object", in.save_object);
  put_positive(q, "x-qoz-doc-page", in.doc_page);
  if (in.doc_src_type) {
    const auto name = to_string(*in.doc_src_type);
    if (name.empty()) return std::unexpected(client_error("invalid document source type"));
    q.insert_or_assign("x-qoz-doc-src-type", std::string(name));
  }
  if (in.doc_dst_type) {
    const auto name = to_string(*in.doc_dst_type);
    if (name.empty()) return std::unexpected(client_error("invalid document target type"));
    q.insert_or_assign("x-qoz-doc-dst-type", std::string(name));
  }
  return done(std::move(r));
}

Translation trans_head_object(const HeadObjectInput& in, const QozClientConfig&) {
  QozRequest r = start("HeadObject", in.bucket, in.key, HttpMethod::head);
  if (!in.version_id.empty()) query_of(r).insert_or_assign("versionId", in.version_id);
  conditions(r.header, in.conditions);
  if (auto s = ssec_only(r.header, in.ssec); !s) return std::unexpected(std::move(s.error()));
  return done(std::move(r));
}

Translation trans_get_symlink(const GetSymlinkInput& in, const QozClientConfig&) {
  QozRequest r = start("GetSymlink", in.bucket, in.key, HttpMethod::get);
  query_of(r).insert_or_assign("symlink", "");
  insert_if_not_empty(query_of(r), "versionId", in.version_id);
  return done(std::move(r));
}

Translation trans_get_file_status(const GetFileStatusInput& in, const QozClientConfig&) {
  QozRequest r = start("GetFileStatus", in.bucket, in.key, HttpMethod::get);
  query_of(r).insert_or_assign("stat", "");
  return done(std::move(r));
}

Translation trans_get_object_tagging(const GetObjectTaggingInput& in, const QozClientConfig&) {
  QozRequest r = start("GetObjectTagging", in.bucket, in.key, HttpMethod::get);
  query_of(r).insert_or_assign("tagging", "");
  insert_if_not_empty(query_of(r), "versionId", in.version_id);
  return done(std::move(r));
}

// ---- listings ---------------------------------------------------------------------------------

Translation trans_list_objects_type2(const ListObjectsType2Input& in, const QozClientConfig&) {
  QozRequest r = start("ListObjectsType2", in.bucket, "", HttpMethod::get);
  if (in.list_meta) r.header.insert_or_assign("x-qoz-fsx-listmeta", "v1");
  ParamMap& q = query_of(r);
  insert_if_not_empty(q, "prefix", in.prefix);
  insert_if_not_empty(q, "delimiter", in.delimiter);
  insert_if_not_empty(q, "encoding-type", in.encoding_type);
  insert_if_not_empty(q, "start-after", in.start_after);
  insert_if_not_empty(q, "continuation-token", in.continuation_token);
  put_non_negative(q, "max-keys", in.max_keys);
  put_flag(q, "fetch-meta", in.fetch_meta);
  q.insert_or_assign("list-type", "2");
  q.insert_or_assign("fetch-owner", "true");
  return done(std::move(r));
}

Translation trans_list_object_versions(const ListObjectVersionsInput& in, const QozClientConfig&) {
  QozRequest r = start("ListObjectVersions", in.bucket, "", HttpMethod::get);
  ParamMap& q = query_of(r);
  q.insert_or_assign("versions", "");
  insert_if_not_empty(q, "prefix", in.prefix);
  insert_if_not_empty(q, "delimiter", in.delimiter);
  insert_if_not_empty(q, "encoding-type", in.encoding_type);
  insert_if_not_empty(q, "key-marker", in.key_marker);
  insert_if_not_empty(q, "version-id-marker", in.version_id_marker);
  put_non_negative(q, "max-keys", in.max_keys);
  put_flag(q, "fetch-meta", in.fetch_meta);
  return done(std::move(r));
}

Translation trans_list_multipart_uploads(const ListMultipartUploadsInput& in, const QozClientConfig&) {
  QozRequest r = start("ListMultipartUploads", in.bucket, "", HttpMethod::get);
  ParamMap& q = query_of(r);
  q.insert_or_assign("uploads", "");
  insert_if_not_empty(q, "prefix", in.prefix);
  insert_if_not_empty(q, "delimiter", in.delimiter);
  insert_if_not_empty(q, "encoding-type", in.encoding_type);
  insert_if_not_empty(q, "key-marker", in.key_marker);
  insert_if_not_empty(q, "upload-id-marker", in.upload_id_marker);
  put_non_negative(q, "max-uploads", in.max_uploads);
  return done(std::move(r));
}

// ---- object writes ----------------------------------------------------------------------------

Translation trans_put_object(const PutObjectInput& in, const QozClientConfig& config) {
  auto r = put_object_request(in, config);
  if (!r) return std::unexpected(std::move(r.error()));
  auto body = stream_body_of(in.content, in.http.content_length);
  return done(std::move(*r), std::move(body));
}

Translation trans_put_object_from_buffer(const PutObjectFromBufferInput& in, const QozClientConfig& config) {
  auto r = put_object_request(in, config);
  if (!r) return std::unexpected(std::move(r.error()));
  r->operation = "PutObjectFromBuffer";
  auto body = buffer_body_of(r->header, in.http.content_length, in.content);
  return done(std::move(*r), std::move(body));
}

Translation trans_put_object_from_file(const PutObjectFromFileInput& in, const QozClientConfig& config) {
  auto r = put_object_request(in, config);
  if (!r) return std::unexpected(std::move(r.error()));
  r->operation = "PutObjectFromFile";
  return done(std::move(*r), whole_file_body(in.file_path, in.http.content_length));
}

Translation trans_put_symlink(const PutSymlinkInput& in, const QozClientConfig& config) {
  if (in.symlink_target_key.empty()) return std::unexpected(client_error("empty symlink target key"));
  QozRequest r = start("PutSymlink", in.bucket, in.key, HttpMethod::put);
  set_http_meta_headers(r.header, config.disable_header_encoding, without_length(in.http));
  set_acl_headers(r.header, in.acl);
  r.meta_headers = user_meta_to_headers(in.meta, config.disable_header_encoding);
  if (in.storage_class) r.header.insert_or_assign("x-qoz-storage-class", std::string(to_string(*in.storage_class)));
  put_flag(r.header, "x-qoz-forbid-overwrite", in.forbid_overwrite);
  insert_if_not_empty(r.header, "x-qoz-tagging", in.tagging);
  r.header.insert_or_assign("x-qoz-symlink-target", uri_encode(in.symlink_target_key, "/"));
  insert_if_not_empty(r.header, "x-qoz-symlink-bucket", in.symlink_target_bucket);
  query_of(r).insert_or_assign("symlink", "");
  return done(std::move(r));
}

Translation trans_copy_object(const CopyObjectInput& in, const QozClientConfig& config) {
  auto source = copy_source_header(in.src_bucket, in.src_key, in.src_version_id);
  if (!source) return std::unexpected(std::move(source.error()));
  QozRequest r = start("CopyObject", in.bucket, in.key, HttpMethod::put);
  r.header.insert_or_assign("x-qoz-copy-source", std::move(*source));
  copy_source_conditions(r.header, in.copy_source_if_match, in.copy_source_if_modified_since,
                         in.copy_source_if_none_match, in.copy_source_if_unmodified_since);
  set_http_meta_headers(r.header, config.disable_header_encoding, without_length(in.http));
  if (auto s = set_encryption_headers(r.header, in.sse, in.ssec); !s) return std::unexpected(std::move(s.error()));
  if (auto s = copy_source_ssec(r.header, in.copy_source_ssec); !s) return std::unexpected(std::move(s.error()));
  set_acl_headers(r.header, in.acl);
  r.meta_headers = user_meta_to_headers(in.meta, config.disable_header_encoding);
  set_storage_class_headers(r.header, in.storage);
  if (in.metadata_directive) {
    r.header.insert_or_assign("x-qoz-metadata-directive", std::string(to_string(*in.metadata_directive)));
  }
  put_flag(r.header, "x-qoz-forbid-overwrite", in.forbid_overwrite);
  put_positive(r.header, "x-qoz-traffic-limit", in.traffic_limit);
  insert_if_not_empty(r.header, "If-Match", in.if_match);
  insert_if_not_empty(r.header, "If-None-Match", in.if_none_match);
  if (!in.tagging.empty()) {
    if (in.tagging_directive) {
      r.header.insert_or_assign("x-qoz-tagging-directive", std::string(to_string(*in.tagging_directive)));
    }
    r.header.insert_or_assign("x-qoz-tagging", in.tagging);
  }
  put_non_negative(r.header, "x-qoz-object-expires", in.object_expires);
  return done(std::move(r));
}

Translation trans_set_object_meta(const SetObjectMetaInput& in, const QozClientConfig& config) {
  QozRequest r = start("SetObjectMeta", in.bucket, in.key, HttpMethod::post);
  set_http_meta_headers(r.header, config.disable_header_encoding, without_length(in.http));
  r.meta_headers = user_meta_to_headers(in.meta, config.disable_header_encoding);
  if (in.metadata_directive) {
    r.header.insert_or_assign("x-qoz-metadata-directive", std::string(to_string(*in.metadata_directive)));
  }
  query_of(r).insert_or_assign("metadata", "");
  insert_if_not_empty(query_of(r), "versionId", in.version_id);
  return done(std::move(r));
}

Translation trans_rename_object(const RenameObjectInput& in, const QozClientConfig&) {
  if (in.new_key.empty()) return std::unexpected(client_error("empty new key"));
  QozRequest r = start("RenameObject", in.bucket, in.key, HttpMethod::put);
  put_flag(r.header, "x-qoz-recursive-mkdir", in.recursive_mkdir);
  put_flag(r.header, "x-qoz-forbid-overwrite", in.forbid_overwrite);
  insert_if_not_empty(r.header, "x-qoz-notification-custom-parameters", in.notification_custom_parameters);
  query_of(r).insert_or_assign("rename", "");
  query_of(r).insert_or_assign("name", in.new_key);
  return done(std::move(r));
}

// ---- deletes and tags -------------------------------------------------------------------------

Translation trans_delete_object(const DeleteObjectInput& in, const QozClientConfig&) {
  QozRequest r = start("DeleteObject", in.bucket, in.key, HttpMethod::del);
  insert_if_not_empty(r.header, "If-Match", in.if_match);
  if (!in.version_id.empty() || in.recursive || in.skip_trash) {
    ParamMap& q = query_of(r);
    insert_if_not_empty(q, "versionId", in.version_id);
    put_flag(q, "recursive", in.recursive);
    put_flag(q, "skipTrash", in.skip_trash);
  }
  return done(std::move(r));
}

Translation trans_delete_multi_objects(const DeleteMultiObjectsInput& in, const QozClientConfig&) {
  if (in.objects.empty()) return std::unexpected(client_error("empty objects for delete"));
  TranslatedRequest t{start("DeleteMultiObjects", in.bucket, "", HttpMethod::post), std::nullopt};
  json_body(t, delete_multi_objects_body(in));
  ParamMap& q = query_of(t.request);
  put_flag(q, "recursive", in.recursive);
  put_flag(q, "skipTrash", in.skip_trash);
  q.insert_or_assign("delete", "");
  return t;
}

Translation trans_put_object_tagging(const PutObjectTaggingInput& in, const QozClientConfig&) {
  TranslatedRequest t{start("PutObjectTagging", in.bucket, in.key, HttpMethod::put), std::nullopt};
  query_of(t.request).insert_or_assign("tagging", "");
  insert_if_not_empty(query_of(t.request), "versionId", in.version_id);
  json_body(t, put_object_tagging_body(in));
  return t;
}

Translation trans_delete_object_tagging(const DeleteObjectTaggingInput& in, const QozClientConfig&) {
  QozRequest r = start("DeleteObjectTagging", in.bucket, in.key, HttpMethod::del);
  query_of(r).insert_or_assign("tagging", "");
  insert_if_not_empty(query_of(r), "versionId", in.version_id);
  return done(std::move(r));
}

// ---- append and modify ------------------------------------------------------------------------

Translation trans_append_object(const AppendObjectFromBufferInput& in, const QozClientConfig& config) {
  auto r = append_request(in, config);
  if (!r) return std::unexpected(std::move(r.error()));
  r->operation = "AppendObjectFromBuffer";
  auto body = buffer_body_of(r->header, in.http.content_length, in.content);
  return done(std::move(*r), std::move(body));
}

Translation trans_append_object_from_file(const AppendObjectFromFileInput& in, const QozClientConfig& config) {
  auto r = append_request(in, config);
  if (!r) return std::unexpected(std::move(r.error()));
  r->operation = "AppendObjectFromFile";
  return done(std::move(*r), whole_file_body(in.file_path, in.http.content_length));
}

QozResult<ModifyRequestParts> modify_object_request_parts(const ModifyObjectFromFileInput& in) {
  return modify_parts(ModifyFields{in.offset, in.content_length, in.traffic_limit,
                                   in.notification_custom_parameters, in.if_match, in.pre_hash_crc64,
                                   in.async_data_transfer_listener});
}

Translation trans_modify_object_from_buffer(const ModifyObjectFromBufferInput& in, const QozClientConfig&) {
  auto parts = modify_parts(ModifyFields{in.offset, in.content_length, in.traffic_limit,
                                         in.notification_custom_parameters, in.if_match, in.pre_hash_crc64,
                                         in.async_data_transfer_listener});
  if (!parts) return std::unexpected(std::move(parts.error()));
  QozRequest r = modify_request("ModifyObjectFromBuffer", in.bucket, in.key, std::move(*parts));
  auto body = buffer_body_of(r.header, in.content_length, in.content);
  return done(std::move(r), std::move(body));
}

Translation trans_modify_object_from_file(const ModifyObjectFromFileInput& in, const QozClientConfig&) {
  auto parts = modify_object_request_parts(in);
  if (!parts) return std::unexpected(std::move(parts.error()));
  QozRequest r = modify_request("ModifyObjectFromFile", in.bucket, in.key, std::move(*parts));
  return done(std::move(r), whole_file_body(in.file_path, in.content_length));
}

// ---- multipart --------------------------------------------------------------------------------

Translation trans_create_multipart_upload(const CreateMultipartUploadInput& in, const QozClientConfig& config) {
  QozRequest r = start("CreateMultipartUpload", in.bucket, in.key, HttpMethod::post);
  set_http_meta_headers(r.header, config.disable_header_encoding, without_length(in.http));
  set_acl_headers(r.header, in.acl);
  if (auto s = set_encryption_headers(r.header, in.sse, in.ssec); !s) return std::unexpected(std::move(s.error()));
  r.meta_headers = user_meta_to_headers(in.meta, config.disable_header_encoding);
  set_storage_class_headers(r.header, in.storage);
  insert_if_not_empty(r.header, "x-qoz-tagging", in.tagging);
  put_flag(r.header, "x-qoz-forbid-overwrite", in.forbid_overwrite);
  insert_if_not_empty(r.header, "If-Match", in.if_match);
  insert_if_not_empty(r.header, "If-None-Match", in.if_none_match);
  put_non_negative(r.header, "x-qoz-object-expires", in.object_expires);
  query_of(r).insert_or_assign("uploads", "");
  insert_if_not_empty(query_of(r), "encoding-type", in.encoding_type);
  return done(std::move(r));
}

Translation trans_upload_part(const UploadPartInput& in, const QozClientConfig&) {
  auto r = upload_part_request(in);
  if (!r) return std::unexpected(std::move(r.error()));
  auto body = stream_body_of(in.content, in.content_length);
  put_non_negative(r->header, "Content-Length", in.content_length);
  return done(std::move(*r), std::move(body));
}

Translation trans_upload_part_from_buffer(const UploadPartFromBufferInput& in, const QozClientConfig&) {
  auto r = upload_part_request(in);
  if (!r) return std::unexpected(std::move(r.error()));
  r->operation = "UploadPartFromBuffer";
  put_non_negative(r->header, "Content-Length", in.content_length);
  auto body = buffer_body_of(r->header, in.content_length, in.content);
  return done(std::move(*r), std::move(body));
}

Translation trans_upload_part_from_file(const UploadPartFromFileInput& in, const QozClientConfig&) {
  auto r = upload_part_request(in);
  if (!r) return std::unexpected(std::move(r.error()));
  r->operation = "UploadPartFromFile";
  return done(std::move(*r), unopened_file_body(in.file_path, in.offset, in.part_size, true));
}

Translation trans_upload_part_copy(const UploadPartCopyInput& in, const QozClientConfig&) {
  QozRequest r = start("UploadPartCopy", in.bucket, in.key, HttpMethod::put);
  if (auto s = put_range(r.header, "x-qoz-copy-source-range", in.copy_source_range, in.copy_source_range_start,
                         in.copy_source_range_end, "invalid copy source range format");
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto source = copy_source_header(in.src_bucket, in.src_key, in.src_version_id);
  if (!source) return std::unexpected(std::move(source.error()));
  r.header.insert_or_assign("x-qoz-copy-source", std::move(*source));
  copy_source_conditions(r.header, in.copy_source_if_match, in.copy_source_if_modified_since,
                         in.copy_source_if_none_match, in.copy_source_if_unmodified_since);
  if (auto s = ssec_only(r.header, in.ssec); !s) return std::unexpected(std::move(s.error()));
  if (auto s = copy_source_ssec(r.header, in.copy_source_ssec); !s) return std::unexpected(std::move(s.error()));
  put_positive(r.header, "x-qoz-traffic-limit", in.traffic_limit);
  if (auto s = set_upload_id_and_part_number(query_of(r), in.upload_id, in.part_number); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return done(std::move(r));
}

Translation trans_complete_multipart_upload(const CompleteMultipartUploadInput& in, const QozClientConfig&) {
  TranslatedRequest t{start("CompleteMultipartUpload", in.bucket, in.key, HttpMethod::post), std::nullopt};
  if (in.complete_all) {
    t.request.header.insert_or_assign("x-qoz-complete-all", "yes");
  } else {
    if (in.parts.empty()) return std::unexpected(client_error("empty parts for complete multipart upload"));
    std::string body = complete_multipart_upload_body(in);
    t.request.header.insert_or_assign("Content-Length", std::to_string(body.size()));
    t.body = RequestBody::bytes(std::move(body));
  }
  insert_if_not_empty(t.request.header, "x-qoz-callback", in.callback);
  insert_if_not_empty(t.request.header, "x-qoz-callback-var", in.callback_var);
  insert_if_not_empty(t.request.header, "If-Match", in.if_match);
  insert_if_not_empty(t.request.header, "If-None-Match", in.if_none_match);
  put_flag(t.request.header, "x-qoz-forbid-overwrite", in.forbid_overwrite);
  if (auto s = set_upload_id(query_of(t.request), in.upload_id); !s) return std::unexpected(std::move(s.error()));
  return t;
}

Translation trans_abort_multipart_upload(const AbortMultipartUploadInput& in, const QozClientConfig&) {
  QozRequest r = start("AbortMultipartUpload", in.bucket, in.key, HttpMethod::del);
  if (auto s = set_upload_id(query_of(r), in.upload_id); !s) return std::unexpected(std::move(s.error()));
  return done(std::move(r));
}

}  // namespace qoz::sdk
