// FakeBackend: an in-memory UniClient for tests of the layers above the back ends, with the
// object service's semantics as qoz-emulator implements them (flat and hierarchical buckets,
// conditions, appends, multipart uploads, paged listings, renames, copies, metadata, tags,
// symbolic links) and hooks to inject faults.
//
// State: buckets of objects and the open multipart uploads, behind one mutex that no operation
// holds across an await. Every operation first records its call, then asks the fault hook (which
// may await, so a test can hold an operation until it says so), then applies its effect.
//
// Faults: `fail_next` answers matching calls with an error instead of running them;
// `fail_after_effect` runs them and then answers with the error, as when the answer of a
// request that took effect is lost. Both match on the operation name (the interface's name,
// "put_object_from_buffer", ...) and optionally a key.
//
// It is not a model of the directory service: `directory_service` only changes the folder
// marker header and the answer of is_directory_service.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nativeclient/uni_client.hpp"

namespace qoz::nc::testing {

struct FakeBackendOptions {
  std::vector<std::string> buckets = {"bkt"};
  std::vector<std::string> hns_buckets;
  bool directory_service = false;
};

struct FakeCall {
  std::string operation;  // the interface's operation name
  std::string bucket;
  std::string key;
};

class FakeBackend final : public UniClient {
 public:
  using FaultHook = std::function<boost::asio::awaitable<std::optional<UniError>>(const FakeCall&)>;

  explicit FakeBackend(FakeBackendOptions options = {});
  ~FakeBackend() override;

  // ---- test controls --------------------------------------------------------------------------
  // Answers the next `count` calls of `operation` (on `key`, when given) with `error`.
  void fail_next(std::string operation, UniError error, int count = 1, std::optional<std::string> key = {});
  // Runs the next `count` matching calls, then answers them with `error`.
  void fail_after_effect(std::string operation, UniError error, int count = 1, std::optional<std::string> key = {});
  // Asked before every call (after the rules above); an error it returns answers the call.
  void set_fault_hook(FaultHook hook);
  std::vector<FakeCall> calls() const;
  std::size_t call_count(std::string_view operation) const;
  void clear_calls();

  // Direct store access.
  void create_bucket_now(const std::string& bucket, bool hierarchical);
  void put_now(const std::string& bucket, const std::string& key, std::string data, UniTextMap meta = {});
  std::optional<std::string> data(const std::string& bucket, const std::string& key) const;
  std::optional<UniTextMap> meta(const std::string& bucket, const std::string& key) const;
  std::vector<std::string> keys(const std::string& bucket) const;
  std::size_t open_uploads() const;

  // ---- UniClient ------------------------------------------------------------------------------
  UniFuture<UniCreateBucketOutput> create_bucket(std::string bucket, std::string bucket_type) override;
  UniFuture<UniDeleteBucketOutput> delete_bucket(std::string bucket) override;
  UniFuture<UniHeadBucketOutput> head_bucket(std::string bucket) override;
  UniFuture<UniGetBucketTypeOutput> get_bucket_type(std::string bucket) override;
  UniFuture<UniGetBucketQuotaOutput> get_bucket_quota(std::string bucket) override;
  UniFuture<UniListBucketsOutput> list_buckets(std::optional<std::string> project_name,
                                               std::optional<std::string> bucket_type) override;
  UniFuture<UniListNamespacesOutput> list_namespaces(std::string instance_id, std::int64_t limit, std::string marker,
                                                     std::string owner_type, std::string owner_id) override;
  UniFuture<UniGetNamespaceOutput> get_namespace(std::string instance_id, std::string space_id) override;
  UniFuture<UniListObjectsOutput> list_objects(std::string bucket, std::string prefix, std::int64_t max_keys,
                                               std::string delimiter, std::string continuation_token,
                                               std::string start_after, bool fsx_list_meta) override;
  UniFuture<UniListVersionsOutput> list_versions(std::string bucket, std::string prefix, std::int64_t max_keys,
                                                 std::string delimiter, std::string key_marker,
                                                 std::string version_id_marker) override;
  UniFuture<UniHeadObjectOutput> head_object(std::string bucket, std::string key, std::optional<std::string> version_id,
                                             std::optional<UniSse> sse) override;
  UniFuture<UniGetFileStatusOutput> get_file_status(std::string bucket, std::string key) override;
  UniFuture<UniGetObjectOutput> get_object(std::string bucket, std::string key, std::optional<std::string> version_id,
                                           std::optional<std::string> if_match, std::optional<std::string> range,
                                           std::optional<UniRateLimiter> rate_limiter,
                                           std::optional<UniSse> sse) override;
  UniFuture<UniDeleteObjectOutput> delete_object(std::string bucket, std::string key,
                                                 std::optional<std::string> version_id,
                                                 std::optional<std::string> if_match, bool recursive) override;
  UniFuture<UniDeleteMultiObjectsOutput> delete_multi_objects(std::string bucket,
                                                              std::vector<std::string> keys) override;
  UniFuture<UniPutObjectOutput> put_object_from_buffer(std::string bucket, std::string key,
                                                       std::optional<UniChunks> content, std::int64_t content_length,
                                                       UniWriteOptions write_options,
                                                       std::optional<UniMetaParameters> meta_parameters,
                                                       std::optional<UniRateLimiter> rate_limiter) override;
  UniFuture<UniPutObjectOutput> put_object_from_stream(std::string bucket, std::string key, UniBody content,
                                                       std::int64_t content_length, UniWriteOptions write_options,
                                                       std::optional<UniMetaParameters> meta_parameters,
                                                       std::optional<UniRateLimiter> rate_limiter) override;
  UniFuture<UniPutObjectOutput> put_object_from_file(std::string bucket, std::string key, std::string file_path,
                                                     std::int64_t content_length,
                                                     std::optional<std::string> content_md5,
                                                     UniWriteOptions write_options,
                                                     std::optional<UniMetaParameters> meta_parameters,
                                                     std::optional<UniRateLimiter> rate_limiter) override;
  UniFuture<UniAppendObjectOutput> append_object_from_file(std::string bucket, std::string key, std::string file_path,
                                                           std::int64_t content_length,
                                                           std::optional<std::int64_t> offset,
                                                           std::optional<std::uint64_t> pre_hash_crc64ecma,
                                                           UniWriteOptions write_options,
                                                           std::optional<UniRateLimiter> rate_limiter) override;
  UniFuture<UniAppendObjectOutput> append_object_from_buffer(std::string bucket, std::string key,
                                                             std::optional<UniChunks> content,
                                                             std::int64_t content_length,
                                                             std::optional<std::int64_t> offset,
                                                             std::optional<std::uint64_t> pre_hash_crc64ecma,
                                                             UniWriteOptions write_options,
                                                             std::optional<UniRateLimiter> rate_limiter) override;
  UniFuture<UniRenameObjectOutput> rename_object(std::string bucket, std::string key, std::string new_key,
                                                 bool recursive_mkdir, bool forbid_overwrite) override;
  UniFuture<UniRenameFolderOutput> rename_folder(std::string bucket, std::string key, std::string new_key,
                                                 bool recursive_mkdir, bool forbid_overwrite) override;
  UniFuture<UniCopyObjectOutput> copy_object(std::string bucket, std::string key, std::string src_bucket,
                                             std::string src_key, std::optional<std::string> copy_source_if_match,
                                             std::optional<std::string> meta_directive, UniWriteOptions write_options,
                                             std::optional<UniMetaParameters> meta_parameters,
                                             std::optional<UniSse> src_sse) override;
  UniFuture<UniSetObjectMetaOutput> set_object_meta(std::string bucket, std::string key,
                                                    std::optional<std::string> version_id,
                                                    UniMetaParameters meta_parameters) override;
  UniFuture<UniCreateMultipartUploadOutput> create_multipart_upload(
      std::string bucket, std::string key, UniWriteOptions write_options,
      std::optional<UniMetaParameters> meta_parameters) override;
  UniFuture<UniUploadPartOutput> upload_part_from_buffer(std::string bucket, std::string key, std::string upload_id,
                                                         std::int64_t part_number, std::optional<UniChunks> content,
                                                         std::int64_t content_length,
                                                         std::optional<UniRateLimiter> rate_limiter,
                                                         std::optional<UniSse> sse,
      std::optional<std::uint64_t> content_crc64 = std::nullopt) override;
  UniFuture<UniUploadPartOutput> upload_part_from_stream(std::string bucket, std::string key, std::string upload_id,
                                                         std::int64_t part_number, UniBody content,
                                                         std::int64_t content_length,
                                                         std::optional<UniRateLimiter> rate_limiter,
                                                         std::optional<UniSse> sse) override;
  UniFuture<UniUploadPartOutput> upload_part_from_file(std::string bucket, std::string key, std::string upload_id,
                                                       std::int64_t part_number, std::string file_path,
                                                       std::int64_t content_length,
                                                       std::optional<std::string> content_md5,
                                                       std::optional<UniRateLimiter> rate_limiter,
                                                       std::optional<UniSse> sse) override;
  UniFuture<UniUploadPartCopyOutput> upload_part_copy(std::string bucket, std::string key, std::string src_bucket,
                                                      std::string src_key, std::string upload_id,
                                                      std::int64_t part_number,
                                                      std::optional<std::string> copy_source_range,
                                                      std::optional<std::string> copy_source_if_match,
                                                      std::optional<UniSse> sse,
                                                      std::optional<UniSse> src_sse) override;
  UniFuture<UniHeadUploadedPartOutput> do_head_uploaded_part(std::string bucket, std::string key,
                                                             std::string upload_id, std::int64_t part_number,
                                                             std::optional<UniSse> sse) override;
  UniFuture<UniGetObjectOutput> do_get_uploaded_part(std::string bucket, std::string key, std::string upload_id,
                                                     std::int64_t part_number, std::optional<std::string> if_match,
                                                     std::optional<std::string> range,
                                                     std::optional<UniRateLimiter> rate_limiter,
                                                     std::optional<UniSse> sse) override;
  UniFuture<UniCompleteMultipartUploadOutput> complete_multipart_upload(std::string bucket, std::string key,
                                                                        std::string upload_id,
                                                                        std::vector<UniCompletedPart> parts,
                                                                        bool forbid_overwrite,
                                                                        std::optional<std::string> if_match) override;
  UniFuture<UniAbortMultipartUploadOutput> abort_multipart_upload(std::string bucket, std::string key,
                                                                  std::string upload_id) override;
  UniFuture<UniListMultipartUploadsOutput> list_multipart_uploads(std::string bucket, std::string prefix,
                                                                  std::string key_marker,
                                                                  std::string upload_id_marker,
                                                                  std::int64_t max_uploads) override;
  UniFuture<UniPutObjectTagsOutput> put_object_tags(std::string bucket, std::string key, UniTextMap tags) override;
  UniFuture<UniGetObjectTagsOutput> get_object_tags(std::string bucket, std::string key) override;
  UniFuture<UniDeleteObjectTagsOutput> delete_object_tags(std::string bucket, std::string key) override;
  UniFuture<UniPutSymlinkOutput> put_symlink(std::string bucket, std::string key, std::string target_bucket,
                                             std::string target_key, UniWriteOptions write_options,
                                             std::optional<UniMetaParameters> meta_parameters) override;
  UniFuture<UniGetSymlinkOutput> get_symlink(std::string bucket, std::string key) override;
  UniFuture<UniPreSignedUrlOutput> pre_signed_url(std::string method, std::string bucket, std::string key,
                                                  std::int64_t expires, UniTextMap header, UniTextMap query,
                                                  std::string alternative_endpoint,
                                                  std::optional<bool> is_custom_domain,
                                                  bool sign_all_headers) override;
  boost::asio::awaitable<void> close() override;
  boost::asio::awaitable<UniResult<void>> refresh_credential(std::string access_key_id,
                                                             std::string secret_access_key,
                                                             std::optional<std::string> security_token) override;
  std::string_view directory_marker_header() const noexcept override;
  bool is_directory_service() const noexcept override { return options_.directory_service; }

  struct Impl;

 private:
  const FakeBackendOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qoz::nc::testing
