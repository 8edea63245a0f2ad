// QozUniClient: the object-storage back end of UniClient, over the object SDK.
//
// What it owns: two SDK clients built with identical settings, each with its own connection
// pool, DNS cache and background tasks: the read client serves the reading operations, the write
// client the writing ones (so a burst of uploads never queues the lookups behind it). Nothing else
// is kept here; the bucket-type cache, the credentials cell and the task lists live in the SDK
// clients.
//
// Each operation converts its arguments into one SDK input, awaits one SDK operation (signing,
// sending and the SDK's own bounded retries are the SDK's) and converts the answer; SDK errors are
// handed up with the same fields. The operations the object service does not offer answer at once
// with "<operation> not supported for qoz client".
//
// Non-idempotent calls (append, rename, copy, completion of an upload) each go out on a connection
// of their own, never on a pooled one, so that the HTTP layer's silent resend after a pooled
// connection closed under a request cannot send them twice (the SDK decides this per operation).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "nativeclient/uni_client.hpp"

namespace qoz::sdk {
class QozSdkClient;
class HostResolver;
}  // namespace qoz::sdk

namespace qoz::nc {

struct QozHttpSettings {
  std::int64_t connection_timeout_ms = 10'000;
  std::int64_t request_timeout_ms = 120'000;
  std::int64_t max_connections = 10'000;
  std::int64_t idle_connection_ms = 60'000;
};

// What the native client's configuration gives the object back end.
struct QozUniClientSettings {
  boost::asio::any_io_executor runtime;
  std::string region;
  std::string endpoint;  // empty: taken from the region
  std::string access_key_id;
  std::string secret_access_key;
  std::int64_t max_retry_count = 3;
  bool enable_crc = true;
  bool dns_cache_async_refresh = true;
  std::optional<QozHttpSettings> http_settings;
  std::optional<std::pair<std::string, std::string>> user_agent_key_value;
  std::optional<std::string> security_token;
  bool enable_verify_ssl = true;
  bool is_custom_domain = false;
  std::optional<bool> blocking_file_open;
  std::map<std::string, std::string> extra_map;
  // Where the SDK opens and reads local files; a small pool of its own when absent.
  std::optional<boost::asio::any_io_executor> blocking;
  // Looks host names up instead of the system resolver (tests).
  std::shared_ptr<sdk::HostResolver> resolver;
};

class QozUniClient final : public UniClient {
 public:
  QozUniClient(std::shared_ptr<sdk::QozSdkClient> read_client, std::shared_ptr<sdk::QozSdkClient> write_client);
  ~QozUniClient() override;

  sdk::QozSdkClient& read_client() const noexcept { return *read_; }
  sdk::QozSdkClient& write_client() const noexcept { return *write_; }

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

  std::string_view directory_marker_header() const noexcept override { return "x-qoz-directory"; }
  bool is_directory_service() const noexcept override { return false; }

 private:
  std::shared_ptr<sdk::QozSdkClient> read_;
  std::shared_ptr<sdk::QozSdkClient> write_;
};

// Builds the two SDK clients (write client first). Nothing is sent. Fails with the first SDK
// client's build error; a client already built is released.
UniResult<std::shared_ptr<QozUniClient>> new_qoz_uni_client(QozUniClientSettings settings);

}  // namespace qoz::nc
