// Request translators: each input record becomes the QozRequest of one attempt (and its body).
// Pure and synchronous except the file-backed ones, which open the file; a failed check is a
// client error with a fixed message and nothing is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/qoz/config.hpp"
#include "sdk/qoz/error.hpp"
#include "sdk/qoz/input_descriptor.hpp"
#include "sdk/qoz/object/inputs.hpp"
#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

struct TranslatedRequest {
  QozRequest request;
  std::optional<RequestBody> body;
};

using Translation = QozResult<TranslatedRequest>;

Translation trans_head_bucket(const HeadBucketInput& in, const QozClientConfig& config);
Translation trans_list_buckets(const ListBucketsInput& in, const QozClientConfig& config);
Translation trans_create_bucket(const CreateBucketInput& in, const QozClientConfig& config);
Translation trans_delete_bucket(const DeleteBucketInput& in, const QozClientConfig& config);

Translation trans_get_object(const GetObjectInput& in, const QozClientConfig& config);
Translation trans_head_object(const HeadObjectInput& in, const QozClientConfig& config);
Translation trans_get_symlink(const GetSymlinkInput& in, const QozClientConfig& config);
Translation trans_get_file_status(const GetFileStatusInput& in, const QozClientConfig& config);
Translation trans_get_object_tagging(const GetObjectTaggingInput& in, const QozClientConfig& config);

Translation trans_list_objects_type2(const ListObjectsType2Input& in, const QozClientConfig& config);
Translation trans_list_object_versions(const ListObjectVersionsInput& in, const QozClientConfig& config);
Translation trans_list_multipart_uploads(const ListMultipartUploadsInput& in, const QozClientConfig& config);

Translation trans_put_object(const PutObjectInput& in, const QozClientConfig& config);
Translation trans_put_object_from_buffer(const PutObjectFromBufferInput& in, const QozClientConfig& config);
Translation trans_put_object_from_file(const PutObjectFromFileInput& in, const QozClientConfig& config);
Translation trans_put_symlink(const PutSymlinkInput& in, const QozClientConfig& config);
Translation trans_copy_object(const CopyObjectInput& in, const QozClientConfig& config);
Translation trans_set_object_meta(const SetObjectMetaInput& in, const QozClientConfig& config);
Translation trans_rename_object(const RenameObjectInput& in, const QozClientConfig& config);

Translation trans_delete_object(const DeleteObjectInput& in, const QozClientConfig& config);
Translation trans_delete_multi_objects(const DeleteMultiObjectsInput& in, const QozClientConfig& config);
Translation trans_put_object_tagging(const PutObjectTaggingInput& in, const QozClientConfig& config);
Translation trans_delete_object_tagging(const DeleteObjectTaggingInput& in, const QozClientConfig& config);

Translation trans_append_object(const AppendObjectFromBufferInput& in, const QozClientConfig& config);
Translation trans_append_object_from_file(const AppendObjectFromFileInput& in, const QozClientConfig& config);
Translation trans_modify_object_from_buffer(const ModifyObjectFromBufferInput& in, const QozClientConfig& config);
Translation trans_modify_object_from_file(const ModifyObjectFromFileInput& in, const QozClientConfig& config);

struct ModifyRequestParts {
  std::optional<TransferOptions> transfer;
  ParamMap header;
  ParamMap query;
  HttpMethod method = HttpMethod::post;
};
QozResult<ModifyRequestParts> modify_object_request_parts(const ModifyObjectFromFileInput& in);

Translation trans_create_multipart_upload(const CreateMultipartUploadInput& in, const QozClientConfig& config);
Translation trans_upload_part(const UploadPartInput& in, const QozClientConfig& config);
Translation trans_upload_part_from_buffer(const UploadPartFromBufferInput& in, const QozClientConfig& config);
Translation trans_upload_part_from_file(const UploadPartFromFileInput& in, const QozClientConfig& config);
Translation trans_upload_part_copy(const UploadPartCopyInput& in, const QozClientConfig& config);
Translation trans_complete_multipart_upload(const CompleteMultipartUploadInput& in, const QozClientConfig& config);
Translation trans_abort_multipart_upload(const AbortMultipartUploadInput& in, const QozClientConfig& config);

// A translator that stands in for an input and builds nothing: both of its questions fail with a
// client error (no cause, empty request URL). The operation runner takes its trans() wherever it
// takes an input's translation; no operation of the SDK supplies one.
struct MockAsyncInputTranslator {
  // Always "invoke MockAsyncInputTranslator.trans": no request, so nothing is sent.
  Translation trans(const QozClientConfig& config) const;
  // Always "invoke MockAsyncInputTranslator.bucket".
  QozResult<std::string_view> bucket() const;
};

// Its descriptor: "MockAsyncInputTranslator" with an empty bucket and key. The bucket answer's
// error is dropped, so this never fails, custom domain or not.
QozResult<InputDescription> describe_mock_translator_input(const MockAsyncInputTranslator& translator,
                                                           bool skip_bucket_check);

// Compact JSON bodies, byte for byte as the service expects them.
std::string delete_multi_objects_body(const DeleteMultiObjectsInput& in);
std::string put_object_tagging_body(const PutObjectTaggingInput& in);
// Parts sorted by part number (stable).
std::string complete_multipart_upload_body(const CompleteMultipartUploadInput& in);
// JSON string escaping: \" \\ \b \t \n \f \r, \u00xx for other controls, UTF-8 unchanged.
void append_json_string(std::string& out, std::string_view text);
// "bucket/uri-encoded-key[?versionId=v]" with the bucket trimmed; the two source checks first.
QozResult<std::string> copy_source_header(std::string_view src_bucket, std::string_view src_key,
                                          std::string_view src_version_id);

}  // namespace qoz::sdk
