// JovUniClient: the UniClient of the directory service. A unified bucket names a space as
// "<instance>#<space>" and a key is the file path inside it.
//
// What callers can rely on, beyond the interface's own contract:
// - It holds two directory-SDK clients built from identical settings, each with its own
//   connection pool: `read_client` for reads and listings, `write_client` for every change. It
//   holds no other state: no lock is taken, any number of operations run at once.
// - Every operation checks the arguments the service cannot honour first and refuses them with
//   "<operation>::<args> is not supported for jov client" (whole operations: "<operation> not
//   supported for jov client") before anything is sent; the bucket is split next ("empty
//   namespace", "invalid namespace"); then exactly one request goes out (a batch delete sends one
//   per key, one after another).
// - Paths are sent percent-encoded piece by piece ("/" kept) with an action suffix (":copy",
//   ":rename", …) added as it stands, so a key holding "#", "?", "%", ":", a blank or non-ASCII
//   text names that file and no other, and a key ending like an action is never read as one.
// - SDK failures become UniError: the service's error answers a UniServerError with its code,
//   message, request id, status and headers; everything else a UniClientError carrying the
//   SDK's display text ("http error: …", "invalid response: …", …).
// - A write whose answer carries a malformed or conflicting CRC-32C header fails with the header
//   reader's error.
// - Renames, copies, metadata changes and completions go out on a connection of their own, so the
//   HTTP layer never resends them: an answer lost after the request left fails the call once.
// - Names read from listings that could step outside the listed folder (empty pieces, ".", "..",
//   a NUL, stray "/") are dropped with a warning, never handed upward.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "nativeclient/uni_client.hpp"
#include "sdk/jov/client.hpp"

namespace qoz::nc {

// How the adapter authenticates.
struct JovAccessKeyAuth {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> security_token;
};
struct JovOAuthAuth {
  std::string access_token;
  std::optional<std::string> refresh_token;  // required; absent counts as empty and is refused
};
// The identity system's own two kinds; the directory service accepts neither.
struct JovYrbAuth {
  enum class Kind : std::uint8_t { token, role };
  Kind kind = Kind::token;
};
using JovAuth = std::variant<JovAccessKeyAuth, JovOAuthAuth, JovYrbAuth>;

// Connection settings of the native client; absent: 10 s connect, 120 s request, 10 000 idle
// connections per host kept 60 s.
struct JovTimeouts {
  std::uint64_t connection_timeout_ms = 10'000;
  std::uint64_t request_timeout_ms = 120'000;
  std::uint64_t max_idle_per_host = 10'000;
  std::uint64_t idle_timeout_ms = 60'000;
};

struct JovUniClientOptions {
  JovAuth auth;
  std::string region;
  std::string endpoint;  // used as given, also when empty
  std::uint64_t max_retry_count = 3;
  bool crc64_check = true;
  std::optional<JovTimeouts> timeouts;
  std::optional<std::pair<std::string, std::string>> user_agent_detail;  // (name, value)
  bool verify_tls = true;
  std::optional<bool> use_std_file_io;  // true: upload files are opened with blocking calls
  // The runtime the HTTP transfers run on (required) and its pool for blocking file steps
  // (optional: each SDK client then keeps a small pool of its own).
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking_executor;
};

// "a#b#c" → ("a", "b#c"); "" → "empty namespace"; no "#" → "invalid namespace".
UniResult<std::pair<std::string, std::string>> split_namespace(std::string bucket);

// Builds both SDK clients; no network I/O.
UniResult<std::shared_ptr<UniClient>> new_jov_uni_client(JovUniClientOptions options);

class JovUniClient final : public UniClient {
 public:
  JovUniClient(jov::JovClient read_client, jov::JovClient write_client)
      : read_client_(std::move(read_client)), write_client_(std::move(write_client)) {}

  const jov::JovClient& read_client() const noexcept { return read_client_; }
  const jov::JovClient& write_client() const noexcept { return write_client_; }

  // Buckets and spaces (jov_listing.cpp, jov_spaces.cpp, jov_admin.cpp).
  UniFuture<UniCreateBucketOutput> create_bucket(std::string bucket, std::string bucket_type) override;
  UniFuture<UniDeleteBucketOutput> delete_bucket(std::string bucket) override;
  UniFuture<UniHeadBucketOutput> head_bucket(std::string bucket) override;
  UniFuture<UniGetBucketTypeOutput> get_bucket_type(std::string bucket) override;
  UniFuture<UniGetBucketQuotaOutput> get_bucket_quota(std::string bucket) override;
  UniFuture<UniListBucketsOutput> list_buckets(std::optional<std::string> project_name,
                                               std::optional<std::string> bucket_type) override;
  UniFuture<UniListNamespacesOutput> list_namespaces(std::string instance_id, std::int64_t limit,
                                                     std::string marker, std::string owner_type,
                                                     std::string owner_id) override;
  UniFuture<UniGetNamespaceOutput> get_namespace(std::string instance_id, std::string space_id) override;

  // Listings (jov_listing.cpp).
  UniFuture<UniListObjectsOutput> list_objects(std::string bucket, std::string prefix, std::int64_t max_keys,
                                               std::string delimiter, std::string continuation_token,
                                               std::string start_after, bool fsx_list_meta) override;
  UniFuture<UniListVersionsOutput> list_versions(std::string bucket, std::string prefix, std::int64_t max_keys,
                                                 std::string delimiter, std::string key_marker,
                                                 std::string version_id_marker) override;

  // Reads (jov_reads.cpp).
  UniFuture<UniHeadObjectOutput> head_object(std::string bucket, std::string key,
                                             std::optional<std::string> version_id,
                                             std::optional<UniSse> sse) override;
  UniFuture<UniGetFileStatusOutput> get_file_status(std::string bucket, std::string key) override;
  UniFuture<UniGetObjectOutput> get_object(std::string bucket, std::string key,
                                           std::optional<std::string> version_id,
                                           std::optional<std::string> if_match, std::optional<std::string> range,
                                           std::optional<UniRateLimiter> rate_limiter,
                                           std::optional<UniSse> sse) override;

  // Deletes (jov_deletes.cpp).
  UniFuture<UniDeleteObjectOutput> delete_object(std::string bucket, std::string key,
                                                 std::optional<std::string> version_id,
                                                 std::optional<std::string> if_match, bool recursive) override;
  UniFuture<UniDeleteMultiObjectsOutput> delete_multi_objects(std::string bucket,
                                                              std::vector<std::string> keys) override;

  // Whole-object writes and appends (jov_writes.cpp).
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
  UniFuture<UniAppendObjectOutput> append_object_from_file(std::string bucket, std::string key,
                                                           std::string file_path, std::int64_t content_length,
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

  // Renames (jov_renames.cpp).
  UniFuture<UniRenameObjectOutput> rename_object(std::string bucket, std::string key, std::string new_key,
                                                 bool recursive_mkdir, bool forbid_overwrite) override;
  UniFuture<UniRenameFolderOutput> rename_folder(std::string bucket, std::string key, std::string new_key,
                                                 bool recursive_mkdir, bool forbid_overwrite) override;

  // Copies (jov_copies.cpp).
  UniFuture<UniCopyObjectOutput> copy_object(std::string bucket, std::string key, std::string src_bucket,
                                             std::string src_key, std::optional<std::string> copy_source_if_match,
                                             std::optional<std::string> meta_directive, UniWriteOptions write_options,
                                             std::optional<UniMetaParameters> meta_parameters,
                                             std::optional<UniSse> src_sse) override;
  UniFuture<UniUploadPartCopyOutput> upload_part_copy(std::string bucket, std::string key, std::string src_bucket,
                                                      std::string src_key, std::string upload_id,
                                                      std::int64_t part_number,
                                                      std::optional<std::string> copy_source_range,
                                                      std::optional<std::string> copy_source_if_match,
                                                      std::optional<UniSse> sse,
                                                      std::optional<UniSse> src_sse) override;

  // Metadata, tags and pre-signed URLs (jov_metadata.cpp).
  UniFuture<UniSetObjectMetaOutput> set_object_meta(std::string bucket, std::string key,
                                                    std::optional<std::string> version_id,
                                                    UniMetaParameters meta_parameters) override;
  UniFuture<UniPutObjectTagsOutput> put_object_tags(std::string bucket, std::string key, UniTextMap tags) override;
  UniFuture<UniGetObjectTagsOutput> get_object_tags(std::string bucket, std::string key) override;
  UniFuture<UniDeleteObjectTagsOutput> delete_object_tags(std::string bucket, std::string key) override;
  UniFuture<UniPreSignedUrlOutput> pre_signed_url(std::string method, std::string bucket, std::string key,
                                                  std::int64_t expires, UniTextMap header, UniTextMap query,
                                                  std::string alternative_endpoint,
                                                  std::optional<bool> is_custom_domain,
                                                  bool sign_all_headers) override;

  // Symbolic links (jov_reads.cpp): not offered by the service.
  UniFuture<UniPutSymlinkOutput> put_symlink(std::string bucket, std::string key, std::string target_bucket,
                                             std::string target_key, UniWriteOptions write_options,
                                             std::optional<UniMetaParameters> meta_parameters) override;
  UniFuture<UniGetSymlinkOutput> get_symlink(std::string bucket, std::string key) override;

  // Multipart uploads (jov_multipart.cpp).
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

  // Administration (jov_admin.cpp).
  boost::asio::awaitable<void> close() override;
  boost::asio::awaitable<UniResult<void>> refresh_credential(std::string access_key_id,
                                                             std::string secret_access_key,
                                                             std::optional<std::string> security_token) override;
  std::string_view directory_marker_header() const noexcept override { return "x-jov-is-folder"; }
  bool is_directory_service() const noexcept override { return true; }

 private:
  jov::JovClient read_client_;
  jov::JovClient write_client_;
};

}  // namespace qoz::nc
