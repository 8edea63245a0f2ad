// Output records of the object-storage operations and their output readers. Every output starts
// with the RequestInfo of its answer; the readers run for statuses up to 299 only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"
#include "sdk/qoz/body_reader.hpp"
#include "sdk/qoz/error.hpp"
#include "sdk/qoz/object/object_meta.hpp"
#include "sdk/qoz/request.hpp"
#include "sdk/qoz/response.hpp"
#include "sdk/records/qoz_listing_records.hpp"
#include "sdk/records/qoz_multipart_records.hpp"
#include "sdk/records/qoz_object_records.hpp"

namespace qoz::sdk {

template <class T>
using OutputAwaitable = boost::asio::awaitable<QozResult<T>>;

struct HeadBucketOutput {
  RequestInfo request_info;
  std::string region;
  std::optional<StorageClass> storage_class;
  std::optional<AzRedundancy> az_redundancy;
  std::string project_name;
  std::optional<BucketType> bucket_type;
};
struct ListBucketsOutput : records::ListBucketsOutput {
  RequestInfo request_info;
};
struct CreateBucketOutput {
  RequestInfo request_info;
  std::string location;
};
struct InfoOnlyOutput {
  RequestInfo request_info;
};
using DeleteBucketOutput = InfoOnlyOutput;
using RenameObjectOutput = InfoOnlyOutput;
using SetObjectMetaOutput = InfoOnlyOutput;
using DeleteObjectTaggingOutput = InfoOnlyOutput;
using AbortMultipartUploadOutput = InfoOnlyOutput;

// The body of a GetObject answer: counted against Content-Length, paced by the request's rate
// limiter, reported to its listener and, when verified, checked against the object's CRC-64.
class GetObjectBody {
 public:
  GetObjectBody() = default;
  GetObjectBody(http::ResponseBody body, const QozRequest& request, std::int64_t expected_length,
                std::optional<std::uint64_t> expected_crc64);

  // The next chunk, std::nullopt at the end, or the I/O error that ended the body: the transport's
  // text, "premature end, expected {}, actual {}" or "expect crc64 {}, actual crc64 {}".
  boost::asio::awaitable<std::expected<std::optional<http::Chunk>, QozErrorCause>> next();

 private:
  std::unique_ptr<QozBodyReader> reader_;
  std::shared_ptr<Crc64Cell> crc_;
  std::optional<std::uint64_t> expected_crc64_;
  bool finished_ = false;
};

struct GetObjectOutput : HeadObjectOutput {
  std::string content_range;
  GetObjectBody content;
};

struct PutObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::string version_id;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string sse_kms_key_id;
  std::string callback_result;
  std::uint64_t hash_crc64ecma = 0;
};

struct AppendObjectOutput {
  RequestInfo request_info;
  std::uint64_t next_append_offset = 0;  // "x-qoz-next-append-offset"
  std::uint64_t hash_crc64ecma = 0;
};
struct ModifyObjectOutput {
  RequestInfo request_info;
  std::uint64_t next_modify_offset = 0;  // "x-qoz-next-modify-offset"
  std::uint64_t hash_crc64ecma = 0;
};

struct CopyObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::optional<UtcTime> last_modified;
  std::string copy_source_version_id;
  std::string version_id;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string sse_kms_key_id;
};

struct GetSymlinkOutput {
  RequestInfo request_info;
  std::string symlink_target_key;
  std::string symlink_target_bucket;
  std::string version_id;
  std::string etag;
  std::optional<UtcTime> last_modified;
};
struct VersionOutput {
  RequestInfo request_info;
  std::string version_id;
};
using PutSymlinkOutput = VersionOutput;
using PutObjectTaggingOutput = VersionOutput;
struct DeleteObjectOutput {
  RequestInfo request_info;
  std::string version_id;
  bool delete_marker = false;
};

struct GetFileStatusOutput : records::GetFileStatusOutput {
  RequestInfo request_info;
};
struct GetObjectTaggingOutput : records::GetObjectTaggingOutput {
  RequestInfo request_info;
};
struct DeleteMultiObjectsOutput : records::DeleteMultiObjectsOutput {
  RequestInfo request_info;
};
struct ListObjectVersionsOutput : records::ListObjectVersionsOutput {
  RequestInfo request_info;
};
struct ListObjectsType2Output : records::ListObjectsType2Output {
  RequestInfo request_info;
};

struct CreateMultipartUploadOutput : records::CreateMultipartUploadOutput {
  RequestInfo request_info;
};
struct UploadPartOutput {
  RequestInfo request_info;
  std::string etag;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string sse_kms_key_id;
  std::int64_t part_number = 0;
  std::uint64_t hash_crc64ecma = 0;
};
struct UploadPartCopyOutput {
  RequestInfo request_info;
  std::string etag;
  std::string copy_source_version_id;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string sse_kms_key_id;
  std::int64_t part_number = 0;
  std::optional<UtcTime> last_modified;
};
struct CompleteMultipartUploadOutput : records::CompleteMultipartUploadOutput {
  RequestInfo request_info;
};
struct ListMultipartUploadsOutput : records::ListMultipartUploadsOutput {
  RequestInfo request_info;
};

// Output readers: (request as sent, response, request info, user metadata).
#define QOZ_OUTPUT_READER(Output, name) \
  OutputAwaitable<Output> name(QozRequest request, http::Response response, RequestInfo info, UserMeta meta)

QOZ_OUTPUT_READER(HeadBucketOutput, read_head_bucket_output);
QOZ_OUTPUT_READER(ListBucketsOutput, read_list_buckets_output);
QOZ_OUTPUT_READER(CreateBucketOutput, read_create_bucket_output);
QOZ_OUTPUT_READER(InfoOnlyOutput, read_info_only_output);
QOZ_OUTPUT_READER(GetObjectOutput, read_get_object_output);
QOZ_OUTPUT_READER(HeadObjectOutput, read_head_object_output);
QOZ_OUTPUT_READER(PutObjectOutput, read_put_object_output);
QOZ_OUTPUT_READER(AppendObjectOutput, read_append_object_output);
QOZ_OUTPUT_READER(ModifyObjectOutput, read_modify_object_output);
QOZ_OUTPUT_READER(CopyObjectOutput, read_copy_object_output);
QOZ_OUTPUT_READER(GetSymlinkOutput, read_get_symlink_output);
QOZ_OUTPUT_READER(VersionOutput, read_version_output);
QOZ_OUTPUT_READER(DeleteObjectOutput, read_delete_object_output);
QOZ_OUTPUT_READER(GetFileStatusOutput, read_get_file_status_output);
QOZ_OUTPUT_READER(GetObjectTaggingOutput, read_get_object_tagging_output);
QOZ_OUTPUT_READER(DeleteMultiObjectsOutput, read_delete_multi_objects_output);
QOZ_OUTPUT_READER(ListObjectVersionsOutput, read_list_object_versions_output);
QOZ_OUTPUT_READER(ListObjectsType2Output, read_list_objects_type2_output);
QOZ_OUTPUT_READER(CreateMultipartUploadOutput, read_create_multipart_upload_output);
QOZ_OUTPUT_READER(UploadPartOutput, read_upload_part_output);
QOZ_OUTPUT_READER(UploadPartCopyOutput, read_upload_part_copy_output);
QOZ_OUTPUT_READER(CompleteMultipartUploadOutput, read_complete_multipart_upload_output);
QOZ_OUTPUT_READER(ListMultipartUploadsOutput, read_list_multipart_uploads_output);

#undef QOZ_OUTPUT_READER

// The copy-result rule of CopyObject and UploadPartCopy: a record without ETag is a failed copy,
// reported as a server error with the answer's (success) status.
QozResult<void> check_copy_result(const records::TempCopyResult& result, const RequestInfo& info);

// Reads at most `limit` bytes of a body into `sink`; the chunk crossing the limit is cut there and
// nothing more is read. Returns the count appended.
// A failure of the body ends the call; what was appended stays in the sink.
boost::asio::awaitable<std::expected<std::size_t, std::string>> read_body_limited(http::BodySource& body,
                                                                                  std::string& sink, std::size_t limit);

}  // namespace qoz::sdk
