// Input records of the object-storage operations: what a caller fills for one call. Each input's
// request is built by its translator (sdk/qoz/request/translators.hpp) once per attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.hpp"
#include "sdk/qoz/content_buffer.hpp"
#include "sdk/qoz/credentials.hpp"
#include "sdk/qoz/error.hpp"
#include "sdk/qoz/header_writers.hpp"
#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/rate_limiter.hpp"
#include "sdk/qoz/request.hpp"
#include "sdk/qoz/response.hpp"
#include "sdk/records/qoz_value_enums.hpp"

namespace qoz::sdk {

// Options of every input that the sender applies (the translators never read them).
struct CommonRequestOptions {
  std::string host_override;
  std::optional<ParamMap> extra_headers;
  std::optional<ParamMap> extra_query;
  std::optional<UtcTime> request_date;
};

// Progress and bandwidth settings of a data-carrying input; at most one listener travels with a
// request and the synchronous one wins.
struct TransferSettings {
  std::shared_ptr<QozRateLimiter> rate_limiter;
  std::shared_ptr<TransferListener> data_transfer_listener;
  std::shared_ptr<TransferListener> async_data_transfer_listener;
  // The CRC-64 of the body as the caller already computed it over the same bytes: the answer is
  // checked against it and the body is not read a second time to compute it.
  std::optional<std::uint64_t> body_crc64;
};

// A stream body handed over once: the first translation takes it. A cell made empty is filled
// later with put().
class StreamCell {
 public:
  StreamCell() = default;
  explicit StreamCell(std::unique_ptr<http::BodySource> source) : source_(std::move(source)) {}
  void put(std::unique_ptr<http::BodySource> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }
  std::unique_ptr<http::BodySource> take() {
    std::lock_guard lock(mutex_);
    return std::move(source_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<http::BodySource> source_;
};

enum class MetadataDirective : std::uint8_t { copy, replace, replace_new };
enum class TaggingDirective : std::uint8_t { copy, replace };
enum class DocSourceType : std::uint8_t { doc, docx, ppt, pptx, xls, xlsx };
enum class DocTargetType : std::uint8_t { pdf, html, png, jpg };

std::string_view to_string(MetadataDirective v) noexcept;
std::string_view to_string(TaggingDirective v) noexcept;
std::string_view to_string(DocSourceType v) noexcept;
std::string_view to_string(DocTargetType v) noexcept;

// ---- buckets ----------------------------------------------------------------------------------

struct HeadBucketInput {
  std::string bucket;
  CommonRequestOptions options;
};

struct DeleteBucketInput {
  std::string bucket;
  CommonRequestOptions options;
};

struct ListBucketsInput {
  std::string project_name;
  std::optional<BucketType> bucket_type;
  CommonRequestOptions options;

  // A listing of all buckets names none: the answer is unsupported_error().
  QozResult<std::string_view> bucket() const { return std::unexpected(unsupported_error()); }
};

struct CreateBucketInput {
  std::string bucket;
  AclFields acl;
  std::optional<StorageClass> storage_class;
  std::optional<AzRedundancy> az_redundancy;
  std::string project_name;
  std::string tagging;
  std::optional<BucketType> bucket_type;
  CommonRequestOptions options;
};

// ---- object reads -----------------------------------------------------------------------------

struct ConditionFields {
  std::string if_match;
  std::string if_none_match;
  std::optional<UtcTime> if_modified_since;
  std::optional<UtcTime> if_unmodified_since;
};

struct GetObjectInput {
  std::string bucket;
  std::string key;
  std::string version_id;
  ConditionFields conditions;
  SsecFields ssec;
  std::string range;
  std::int64_t range_start = -1;
  std::int64_t range_end = -1;
  std::int64_t traffic_limit = 0;
  std::string upload_id;
  std::int64_t part_number = -1;
  std::string response_cache_control;
  std::string response_content_disposition;
  std::string response_content_encoding;
  std::string response_content_language;
  std::string response_content_type;
  std::optional<UtcTime> response_expires;
  std::string process;
  std::string save_bucket;
  std::string save_object;
  std::int64_t doc_page = 0;
  std::optional<DocSourceType> doc_src_type;
  std::optional<DocTargetType> doc_dst_type;
  TransferSettings transfer;
  CommonRequestOptions options;
};

struct HeadObjectInput {
  std::string bucket;
  std::string key;
  std::string version_id;
  ConditionFields conditions;
  SsecFields ssec;
  CommonRequestOptions options;
};

struct GetSymlinkInput {
  std::string bucket;
  std::string key;
  std::string version_id;
  CommonRequestOptions options;
};

struct GetFileStatusInput {
  std::string bucket;
  std::string key;
  CommonRequestOptions options;
};

struct GetObjectTaggingInput {
  std::string bucket;
  std::string key;
  std::string version_id;
  CommonRequestOptions options;
};

// ---- listings ---------------------------------------------------------------------------------

struct ListObjectsType2Input {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  std::string encoding_type;
  std::string start_after;
  std::string continuation_token;
  std::int64_t max_keys = -1;
  bool fetch_meta = false;
  bool list_meta = false;
  bool single_page = false;  // never sent: one request, one page
  CommonRequestOptions options;
};

struct ListObjectVersionsInput {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  std::string encoding_type;
  std::string key_marker;
  std::string version_id_marker;
  std::int64_t max_keys = -1;
  bool fetch_meta = false;
  CommonRequestOptions options;
};

struct ListMultipartUploadsInput {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  std::string encoding_type;
  std::string key_marker;
  std::string upload_id_marker;
  std::int64_t max_uploads = -1;
  CommonRequestOptions options;
};

// ---- object writes ----------------------------------------------------------------------------

struct PutObjectBasicInput {
  std::string bucket;
  std::string key;
  HttpMetaFields http;  // content_length -1: not given
  AclFields acl;
  SseFields sse;
  SsecFields ssec;
  UserMeta meta;
  StorageClassFields storage;
  std::string content_md5;
  std::string content_sha256;
  std::string callback;
  std::string callback_var;
  bool forbid_overwrite = false;
  std::int64_t traffic_limit = 0;
  std::string if_match;
  std::string if_none_match;
  std::string tagging;
  std::int64_t object_expires = -1;
  std::string notification_custom_parameters;
  TransferSettings transfer;
  CommonRequestOptions options;
};

struct PutObjectInput : PutObjectBasicInput {
  std::shared_ptr<StreamCell> content;
};

struct PutObjectFromBufferInput : PutObjectBasicInput {
  std::optional<ContentBuffer> content;
};

struct PutObjectFromFileInput : PutObjectBasicInput {
  std::string file_path;
};

struct PutSymlinkInput {
  std::string bucket;
  std::string key;
  std::string symlink_target_key;
  std::string symlink_target_bucket;
  HttpMetaFields http;  // content_length is not sent
  AclFields acl;
  UserMeta meta;
  std::optional<StorageClass> storage_class;
  bool forbid_overwrite = false;
  std::string tagging;
  CommonRequestOptions options;
};

struct CopyObjectInput {
  std::string bucket;
  std::string key;
  std::string src_bucket;
  std::string src_key;
  std::string src_version_id;
  std::string copy_source_if_match;
  std::string copy_source_if_none_match;
  std::optional<UtcTime> copy_source_if_modified_since;
  std::optional<UtcTime> copy_source_if_unmodified_since;
  SsecFields copy_source_ssec;
  HttpMetaFields http;  // content_length is not sent
  SsecFields ssec;
  SseFields sse;
  AclFields acl;
  UserMeta meta;
  StorageClassFields storage;
  std::optional<MetadataDirective> metadata_directive;
  std::string tagging;
  std::optional<TaggingDirective> tagging_directive;
  bool forbid_overwrite = false;
  std::int64_t traffic_limit = 0;
  std::string if_match;
  std::string if_none_match;
  std::int64_t object_expires = -1;
  CommonRequestOptions options;
};

struct SetObjectMetaInput {
  std::string bucket;
  std::string key;
  std::string version_id;
  HttpMetaFields http;  // content_length is not sent
  UserMeta meta;
  std::optional<MetadataDirective> metadata_directive;
  CommonRequestOptions options;
};

struct RenameObjectInput {
  std::string bucket;
  std::string key;
  std::string new_key;
  std::string notification_custom_parameters;
  bool recursive_mkdir = false;
  bool forbid_overwrite = false;
  CommonRequestOptions options;
};

// ---- deletes and tags -------------------------------------------------------------------------

struct DeleteObjectInput {
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string if_match;
  bool recursive = false;
  bool skip_trash = false;
  CommonRequestOptions options;
};

struct ObjectToDelete {
  std::string key;
  std::string version_id;
};

struct DeleteMultiObjectsInput {
  std::string bucket;
  std::vector<ObjectToDelete> objects;
  bool quiet = false;
  bool recursive = false;
  bool skip_trash = false;
  CommonRequestOptions options;
};

struct InputTag {
  std::string key;
  std::string value;
};

struct PutObjectTaggingInput {
  std::string bucket;
  std::string key;
  std::string version_id;
  std::vector<InputTag> tags;
  CommonRequestOptions options;
};

struct DeleteObjectTaggingInput {
  std::string bucket;
  std::string key;
  std::string version_id;
  CommonRequestOptions options;
};

// ---- append and modify ------------------------------------------------------------------------

struct AppendObjectBasicInput {
  std::string bucket;
  std::string key;
  std::int64_t offset = 0;
  HttpMetaFields http;  // content_length -1: not given
  AclFields acl;
  StorageClassFields storage;
  UserMeta meta;
  std::string if_match;
  std::string if_none_match;
  std::string notification_custom_parameters;
  std::int64_t traffic_limit = 0;
  std::int64_t object_expires = -1;
  std::uint64_t pre_hash_crc64 = 0;  // CRC-64 of the object before this append; 0: not given
  TransferSettings transfer;
  CommonRequestOptions options;
};

struct AppendObjectFromBufferInput : AppendObjectBasicInput {
  std::optional<ContentBuffer> content;
};

struct AppendObjectFromFileInput : AppendObjectBasicInput {
  std::string file_path;
};

struct ModifyObjectFromFileInput {
  std::string bucket;
  std::string key;
  std::string file_path;
  std::int64_t offset = 0;
  std::int64_t content_length = -1;
  std::int64_t traffic_limit = 0;
  std::string notification_custom_parameters;
  std::string if_match;
  std::uint64_t pre_hash_crc64 = 0;
  std::shared_ptr<TransferListener> async_data_transfer_listener;
  CommonRequestOptions options;
};

struct ModifyObjectFromBufferInput {
  std::string bucket;
  std::string key;
  std::int64_t offset = 0;
  std::int64_t content_length = -1;
  std::int64_t traffic_limit = 0;
  std::string notification_custom_parameters;
  std::string if_match;
  std::uint64_t pre_hash_crc64 = 0;
  std::shared_ptr<TransferListener> async_data_transfer_listener;
  std::optional<ContentBuffer> content;
  CommonRequestOptions options;
};

// ---- multipart --------------------------------------------------------------------------------

struct CreateMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::string encoding_type;
  HttpMetaFields http;  // content_length is not sent
  AclFields acl;
  SseFields sse;
  SsecFields ssec;
  UserMeta meta;
  StorageClassFields storage;
  std::string tagging;
  bool forbid_overwrite = false;
  std::string if_match;
  std::string if_none_match;
  std::int64_t object_expires = -1;
  CommonRequestOptions options;
};

struct UploadPartBasicInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::int64_t part_number = 0;
  std::string content_md5;
  SsecFields ssec;
  std::int64_t traffic_limit = 0;
  TransferSettings transfer;
  CommonRequestOptions options;
};

struct UploadPartInput : UploadPartBasicInput {
  std::shared_ptr<StreamCell> content;
  std::int64_t content_length = -1;
};

struct UploadPartFromBufferInput : UploadPartBasicInput {
  std::optional<ContentBuffer> content;
  std::int64_t content_length = -1;
};

struct UploadPartFromFileInput : UploadPartBasicInput {
  std::string file_path;
  std::int64_t offset = 0;
  std::int64_t part_size = -1;  // -1: the rest of the file
};

struct UploadPartCopyInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::int64_t part_number = 0;
  std::string src_bucket;
  std::string src_key;
  std::string src_version_id;
  std::string copy_source_range;
  std::int64_t copy_source_range_start = -1;
  std::int64_t copy_source_range_end = -1;
  std::string copy_source_if_match;
  std::string copy_source_if_none_match;
  std::optional<UtcTime> copy_source_if_modified_since;
  std::optional<UtcTime> copy_source_if_unmodified_since;
  SsecFields ssec;
  SsecFields copy_source_ssec;
  std::int64_t traffic_limit = 0;
  CommonRequestOptions options;
};

struct CompletePart {
  std::int64_t part_number = 0;
  std::string etag;
};

struct CompleteMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::vector<CompletePart> parts;
  bool complete_all = false;
  std::string callback;
  std::string callback_var;
  std::string if_match;
  std::string if_none_match;
  bool forbid_overwrite = false;
  CommonRequestOptions options;
};

struct AbortMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  CommonRequestOptions options;
};

// ---- constructors ------------------------------------------------------------------------------
// The defaults every caller starts from: texts empty, counts that 0 would set at -1, flags false,
// listeners and limiter absent. A default input translates to a request of fixed parts only.

inline PutObjectBasicInput new_put_object_basic_input() { return {}; }
inline PutObjectFromFileInput new_put_object_from_file_input() { return {}; }
inline PutObjectFromBufferInput new_put_object_from_buffer_input() { return {}; }
inline GetObjectInput new_get_object_input() { return {}; }
inline ListObjectsType2Input new_list_objects_type2_input() { return {}; }
inline ListObjectVersionsInput new_list_object_versions_input() { return {}; }
inline AppendObjectBasicInput new_append_object_basic_input() { return {}; }
inline AppendObjectFromFileInput new_append_object_from_file_input() { return {}; }
inline ModifyObjectFromFileInput new_modify_object_from_file_input() { return {}; }
inline ModifyObjectFromBufferInput new_modify_object_from_buffer_input() { return {}; }

// The credentials requests are signed with, behind a fresh shared reference of their own.
inline std::shared_ptr<const Credentials> new_qoz_credentials(std::string access_key_id,
                                                              std::string secret_access_key,
                                                              std::string security_token) {
  return std::make_shared<const Credentials>(
      Credentials{std::move(access_key_id), std::move(secret_access_key), std::move(security_token)});
}

}  // namespace qoz::sdk
