// A UniClient for tests whose every operation fails with "<op> not offered by this test
// backend"; a test derives from it and overrides what it needs.
#pragma once

#include "nativeclient/uni_client.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace qoz::nc::testing {

class UnofferedUniClient : public UniClient {
 public:
  UniFuture<UniCreateBucketOutput> create_bucket(std::string bucket, std::string bucket_type) override {
    co_return std::unexpected(client_error_from_str("create_bucket not offered by this test backend"));
  }
  UniFuture<UniDeleteBucketOutput> delete_bucket(std::string bucket) override {
    co_return std::unexpected(client_error_from_str("delete_bucket not offered by this test backend"));
  }
  UniFuture<UniHeadBucketOutput> head_bucket(std::string bucket) override {
    co_return std::unexpected(client_error_from_str("head_bucket not offered by this test backend"));
  }
  UniFuture<UniGetBucketTypeOutput> get_bucket_type(std::string bucket) override {
    co_return std::unexpected(client_error_from_str("get_bucket_type not offered by this test backend"));
  }
  UniFuture<UniGetBucketQuotaOutput> get_bucket_quota(std::string bucket) override {
    co_return std::unexpected(client_error_from_str("get_bucket_quota not offered by this test backend"));
  }
  UniFuture<UniListBucketsOutput> list_buckets(std::optional<std::string> project_name, std::optional<std::string> bucket_type) override {
    co_return std::unexpected(client_error_from_str("list_buckets not offered by this test backend"));
  }
  UniFuture<UniListNamespacesOutput> list_namespaces(std::string instance_id, std::int64_t limit, std::string marker, std::string owner_type, std::string owner_id) override {
    co_return std::unexpected(client_error_from_str("list_namespaces not offered by this test backend"));
  }
  UniFuture<UniGetNamespaceOutput> get_namespace(std::string instance_id, std::string space_id) override {
    co_return std::unexpected(client_error_from_str("get_namespace not offered by this test backend"));
  }
  UniFuture<UniListObjectsOutput> list_objects(std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter, std::string continuation_token, std::string start_after, bool fsx_list_meta) override {
    co_return std::unexpected(client_error_from_str("list_objects not offered by this test backend"));
  }
  UniFuture<UniListVersionsOutput> list_versions(std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter, std::string key_marker, std::string version_id_marker) override {
    co_return std::unexpected(client_error_from_str("list_versions not offered by this test backend"));
  }
  UniFuture<UniHeadObjectOutput> head_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<UniSse> sse) override {
    co_return std::unexpected(client_error_from_str("head_object not offered by this test backend"));
  }
  UniFuture<UniGetFileStatusOutput> get_file_status(std::string bucket, std::string key) override {
    co_return std::unexpected(client_error_from_str("get_file_status not offered by this test backend"));
  }
  UniFuture<UniGetObjectOutput> get_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<std::string> if_match, std::optional<std::string> range, std::optional<UniRateLimiter> rate_limiter, std::optional<UniSse> sse) override {
    co_return std::unexpected(client_error_from_str("get_object not offered by this test backend"));
  }
  UniFuture<UniDeleteObjectOutput> delete_object(std::string bucket, std::string key, std::optional<std::string> version_id, std::optional<std::string> if_match, bool recursive) override {
    co_return std::unexpected(client_error_from_str("delete_object not offered by this test backend"));
  }
  UniFuture<UniDeleteMultiObjectsOutput> delete_multi_objects(std::string bucket, std::vector<std::string> keys) override {
    co_return std::unexpected(client_error_from_str("delete_multi_objects not offered by this test backend"));
  }
  UniFuture<UniPutObjectOutput> put_object_from_buffer(std::string bucket, std::string key, std::optional<UniChunks> content, std::int64_t content_length, UniWriteOptions write_options, std::optional<UniMetaParameters> meta_parameters, std::optional<UniRateLimiter> rate_limiter) override {
    co_return std::unexpected(client_error_from_str("put_object_from_buffer not offered by this test backend"));
  }
  UniFuture<UniPutObjectOutput> put_object_from_stream(std::string bucket, std::string key, UniBody content, std::int64_t content_length, UniWriteOptions write_options, std::optional<UniMetaParameters> meta_parameters, std::optional<UniRateLimiter> rate_limiter) override {
    co_return std::unexpected(client_error_from_str("put_object_from_stream not offered by this test backend"));
  }
  UniFuture<UniPutObjectOutput> put_object_from_file(std::string bucket, std::string key, std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5, UniWriteOptions write_options, std::optional<UniMetaParameters> meta_parameters, std::optional<UniRateLimiter> rate_limiter) override {
    co_return std::unexpected(client_error_from_str("put_object_from_file not offered by this test backend"));
  }
  UniFuture<UniAppendObjectOutput> append_object_from_file(std::string bucket, std::string key, std::string file_path, std::int64_t content_length, std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64ecma, UniWriteOptions write_options, std::optional<UniRateLimiter> rate_limiter) override {
    co_return std::unexpected(client_error_from_str("append_object_from_file not offered by this test backend"));
  }
  UniFuture<UniAppendObjectOutput> append_object_from_buffer(std::string bucket, std::string key, std::optional<UniChunks> content, std::int64_t content_length, std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64ecma, UniWriteOptions write_options, std::optional<UniRateLimiter> rate_limiter) override {
    co_return std::unexpected(client_error_from_str("append_object_from_buffer not offered by this test backend"));
  }
  UniFuture<UniRenameObjectOutput> rename_object(std::string bucket, std::string key, std::string new_key, bool recursive_mkdir, bool forbid_overwrite) override {
    co_return std::unexpected(client_error_from_str("rename_object not offered by this test backend"));
  }
  UniFuture<UniRenameFolderOutput> rename_folder(std::string bucket, std::string key, std::string new_key, bool recursive_mkdir, bool forbid_overwrite) override {
    co_return std::unexpected(client_error_from_str("rename_folder not offered by this test backend"));
  }
  UniFuture<UniCopyObjectOutput> copy_object(std::string bucket, std::string key, std::string src_bucket, std::string src_key, std::optional<std::string> copy_source_if_match, std::optional<std::string> meta_directive, UniWriteOptions write_options, std::optional<UniMetaParameters> meta_parameters, std::optional<UniSse> src_sse) override {
    co_return std::unexpected(client_error_from_str("copy_object not offered by this test backend"));
  }
  UniFuture<UniSetObjectMetaOutput> set_object_meta(std::string bucket, std::string key, std::optional<std::string> version_id, UniMetaParameters meta_parameters) override {
    co_return std::unexpected(client_error_from_str("set_object_meta not offered by this test backend"));
  }
  UniFuture<UniCreateMultipartUploadOutput> create_multipart_upload(std::string bucket, std::string key, UniWriteOptions write_options, std::optional<UniMetaParameters> meta_parameters) override {
    co_return std::unexpected(client_error_from_str("create_multipart_upload not offered by this test backend"));
  }
  UniFuture<UniUploadPartOutput> upload_part_from_buffer(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<UniChunks> content, std::int64_t content_length, std::optional<UniRateLimiter> rate_limiter, std::optional<UniSse> sse, std::optional<std::uint64_t> content_crc64 = std::nullopt) override {
    co_return std::unexpected(client_error_from_str("upload_part_from_buffer not offered by this test backend"));
  }
  UniFuture<UniUploadPartOutput> upload_part_from_stream(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, UniBody content, std::int64_t content_length, std::optional<UniRateLimiter> rate_limiter, std::optional<UniSse> sse) override {
    co_return std::unexpected(client_error_from_str("upload_part_from_stream not offered by this test backend"));
  }
  UniFuture<UniUploadPartOutput> upload_part_from_file(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5, std::optional<UniRateLimiter> rate_limiter, std::optional<UniSse> sse) override {
    co_return std::unexpected(client_error_from_str("upload_part_from_file not offered by this test backend"));
  }
  UniFuture<UniUploadPartCopyOutput> upload_part_copy(std::string bucket, std::string key, std::string src_bucket, std::string src_key, std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range, std::optional<std::string> copy_source_if_match, std::optional<UniSse> sse, std::optional<UniSse> src_sse) override {
    co_return std::unexpected(client_error_from_str("upload_part_copy not offered by this test backend"));
  }
  UniFuture<UniHeadUploadedPartOutput> do_head_uploaded_part(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<UniSse> sse) override {
    co_return std::unexpected(client_error_from_str("do_head_uploaded_part not offered by this test backend"));
  }
  UniFuture<UniGetObjectOutput> do_get_uploaded_part(std::string bucket, std::string key, std::string upload_id, std::int64_t part_number, std::optional<std::string> if_match, std::optional<std::string> range, std::optional<UniRateLimiter> rate_limiter, std::optional<UniSse> sse) override {
    co_return std::unexpected(client_error_from_str("do_get_uploaded_part not offered by this test backend"));
  }
  UniFuture<UniCompleteMultipartUploadOutput> complete_multipart_upload(std::string bucket, std::string key, std::string upload_id, std::vector<UniCompletedPart> parts, bool forbid_overwrite, std::optional<std::string> if_match) override {
    co_return std::unexpected(client_error_from_str("complete_multipart_upload not offered by this test backend"));
  }
  UniFuture<UniAbortMultipartUploadOutput> abort_multipart_upload(std::string bucket, std::string key, std::string upload_id) override {
    co_return std::unexpected(client_error_from_str("abort_multipart_upload not offered by this test backend"));
  }
  UniFuture<UniListMultipartUploadsOutput> list_multipart_uploads(std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker, std::int64_t max_uploads) override {
    co_return std::unexpected(client_error_from_str("list_multipart_uploads not offered by this test backend"));
  }
  UniFuture<UniPutObjectTagsOutput> put_object_tags(std::string bucket, std::string key, UniTextMap tags) override {
    co_return std::unexpected(client_error_from_str("put_object_tags not offered by this test backend"));
  }
  UniFuture<UniGetObjectTagsOutput> get_object_tags(std::string bucket, std::string key) override {
    co_return std::unexpected(client_error_from_str("get_object_tags not offered by this test backend"));
  }
  UniFuture<UniDeleteObjectTagsOutput> delete_object_tags(std::string bucket, std::string key) override {
    co_return std::unexpected(client_error_from_str("delete_object_tags not offered by this test backend"));
  }
  UniFuture<UniPutSymlinkOutput> put_symlink(std::string bucket, std::string key, std::string target_bucket, std::string target_key, UniWriteOptions write_options, std::optional<UniMetaParameters> meta_parameters) override {
    co_return std::unexpected(client_error_from_str("put_symlink not offered by this test backend"));
  }
  UniFuture<UniGetSymlinkOutput> get_symlink(std::string bucket, std::string key) override {
    co_return std::unexpected(client_error_from_str("get_symlink not offered by this test backend"));
  }
  UniFuture<UniPreSignedUrlOutput> pre_signed_url(std::string method, std::string bucket, std::string key, std::int64_t expires, UniTextMap header, UniTextMap query, std::string alternative_endpoint, std::optional<bool> is_custom_domain, bool sign_all_headers) override {
    co_return std::unexpected(client_error_from_str("pre_signed_url not offered by this test backend"));
  }
  boost::asio::awaitable<void> close() override {
    co_return;
  }
  boost::asio::awaitable<UniResult<void>> refresh_credential(std::string access_key_id, std::string secret_access_key, std::optional<std::string> security_token) override {
    co_return std::unexpected(client_error_from_str("refresh_credential not offered by this test backend"));
  }
  std::string_view directory_marker_header() const noexcept override { return "x-qoz-directory"; }
  bool is_directory_service() const noexcept override { return false; }
};

}  // namespace qoz::nc::testing

#pragma GCC diagnostic pop
