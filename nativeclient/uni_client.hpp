// UniClient: the one backend interface through which the native client reaches either storage
// service (the object store or the directory service). Everything above it (client facade,
// streams, listings, copy tasks) sees only this header.
//
// What callers can rely on:
// - Every asynchronous operation is an `asio::awaitable`. Calling it only moves the arguments
//   into the coroutine frame; nothing is built or sent until the result is awaited. It completes
//   exactly once with the output record or a `UniError`. Dropping it unawaited sends nothing;
//   cancelling the awaiting coroutine abandons the request.
// - The instance is shared (`UniClientRef`) and used from any thread of the runtime by many tasks
//   at once; every operation takes it read-only. The caller keeps its reference alive until the
//   awaited operation completed (the coroutine frame refers to the instance).
// - No operation retries by itself: the only retries are the SDKs' own, inside one call.
// - An operation a back end does not offer completes at once, without a request, with a client
//   error "<operation> not supported for qoz client" (or "... for jov client"); an argument a back
//   end cannot honour with "<operation>::<arg>|<arg> is not supported for ... client".
// - Every output that answers a request ends with the common response fields (`UniResponseInfo`):
//   request id, response headers and HTTP status (0 when nothing was sent).
// - Texts given as "optional" are absent when not given; a present empty text behaves as absent
//   wherever the service has no use for an empty value.
//
// This header holds native-client types only. The two rate limiters are the SDKs' own limiter
// objects, named here by forward declaration and shared by reference counting.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"

namespace qoz::sdk {
class QozRateLimiter;
}  // namespace qoz::sdk
namespace qoz::jov {
class JovRateLimiter;
}  // namespace qoz::jov

namespace qoz::nc {

// ---------------------------------------------------------------------------------------------
// Shared value types.

// An instant in UTC.
using UniTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// An Expires date: whole seconds, as HTTP writes it, so that a date past the range of UniTime (a
// "never" of year 9999) is written back as it was read.
using UniDate = std::chrono::sys_seconds;
// Response headers (names as the service's answer holds them) and other text maps.
using UniHeaderMap = std::map<std::string, std::string, std::less<>>;
using UniTextMap = std::map<std::string, std::string, std::less<>>;
// A run of bytes plus whatever keeps them alive; shared, never copied on the way down.
using UniChunk = http::Chunk;

// ---------------------------------------------------------------------------------------------
// The error value of every operation of both back ends.

// The underlying failure of a client error.
struct UniErrorCause {
  enum class Kind : std::uint8_t {
    url_parse,        // a URL could not be parsed
    date_time_parse,  // a date or time in an answer could not be parsed
    http_request,     // the HTTP exchange failed (connect, send, time-out, broken body)
    io,               // a local file or stream failed
    json,             // a JSON body could not be decoded
    other,            // anything else
  };
  Kind kind = Kind::other;
  std::string text;

  friend bool operator==(const UniErrorCause&, const UniErrorCause&) = default;
};

// A failure found on this side: a refusal before sending, a transport failure, an answer that
// could not be read.
struct UniClientError {
  std::string message;
  std::optional<UniErrorCause> cause;
  std::string request_url;
  // The failure of a byte stream's next item (a body cut short, a checksum mismatch, the
  // transport's own failure): shown as its text alone, the way the stream itself reports it.
  bool stream_failure = false;

  friend bool operator==(const UniClientError&, const UniClientError&) = default;
};

// An error answer of the service.
struct UniServerError {
  std::string message;
  std::string code;
  std::string host_id;
  std::string resource;
  std::int64_t status_code = 0;
  std::string request_id;
  std::string ec;
  std::string key;
  std::string id2;
  UniHeaderMap header;
  std::string request_url;

  friend bool operator==(const UniServerError&, const UniServerError&) = default;
};

class UniError {
 public:
  UniError(UniClientError e) : value_(std::move(e)) {}  // NOLINT: a client error is a UniError
  UniError(UniServerError e) : value_(std::move(e)) {}  // NOLINT

  bool is_client() const noexcept { return std::holds_alternative<UniClientError>(value_); }
  bool is_server() const noexcept { return std::holds_alternative<UniServerError>(value_); }
  const UniClientError* client() const noexcept { return std::get_if<UniClientError>(&value_); }
  const UniServerError* server() const noexcept { return std::get_if<UniServerError>(&value_); }
  UniClientError* client() noexcept { return std::get_if<UniClientError>(&value_); }
  UniServerError* server() noexcept { return std::get_if<UniServerError>(&value_); }

  const std::string& message() const noexcept;
  // The HTTP status of a service error; 0 for a client error.
  std::int64_t status_code() const noexcept;
  // The service's error code ("NoSuchKey", ...); empty for a client error.
  std::string_view code() const noexcept;
  // The service's detailed error number ("0019-00000001", ...); empty for a client error.
  std::string_view ec() const noexcept;
  // The cause of a client error, when it has one.
  const UniErrorCause* cause() const noexcept;
  // A service answer 404.
  bool is_not_found() const noexcept { return status_code() == 404; }

  // "message: m" / "message: m, cause: c" / "m" for a stream failure /
  // "status_code: 404, code: c, request_id: r[, ec: e], message: m"
  std::string to_string() const;
  // The record form with every field, as the object-storage error writes its own:
  // "QozClientError { message: \"m\", cause: None, request_url: \"\" }" / "QozServerError { ... }"
  std::string debug() const;

  friend bool operator==(const UniError&, const UniError&) = default;

 private:
  std::variant<UniClientError, UniServerError> value_;
};

template <class T>
using UniResult = std::expected<T, UniError>;
template <class T>
using UniFuture = boost::asio::awaitable<UniResult<T>>;

// A client error with the message only: no cause, empty request URL.
UniError client_error_from_str(std::string_view message);
UniError client_error_from_string(std::string message);

// ---------------------------------------------------------------------------------------------
// Byte streams.

// An asynchronous stream of bytes: the body of a read, or the body a caller hands to an upload.
// Each call yields the next chunk (an empty chunk may occur and carries nothing), std::nullopt at
// the end, or an error; after an error or the end it is not called again.
class UniByteStream {
 public:
  virtual ~UniByteStream() = default;
  virtual boost::asio::awaitable<UniResult<std::optional<UniChunk>>> next() = 0;
};
using UniBody = std::unique_ptr<UniByteStream>;

// The body of a buffer write: chunks already in memory, handed over without a copy.
using UniChunks = std::vector<UniChunk>;

// ---------------------------------------------------------------------------------------------
// Shared argument records.

// Server-side encryption choice.
struct UniSseCustomerKey {
  std::string key;      // the customer's key, passed as given
  std::string key_md5;  // its MD5 digest, passed as given
  friend bool operator==(const UniSseCustomerKey&, const UniSseCustomerKey&) = default;
};
struct UniSseKms {
  std::string key_id;
  friend bool operator==(const UniSseKms&, const UniSseKms&) = default;
};
struct UniSseServiceManaged {
  friend bool operator==(const UniSseServiceManaged&, const UniSseServiceManaged&) = default;
};
using UniSse = std::variant<UniSseCustomerKey, UniSseKms, UniSseServiceManaged>;

// Byte-rate limiter for the body of a transfer; each back end uses its own kind and drops the
// other.
using UniRateLimiter =
    std::variant<std::shared_ptr<sdk::QozRateLimiter>, std::shared_ptr<jov::JovRateLimiter>>;

// Options of a write (put, append, multipart initiate, copy, symlink).
struct UniWriteOptions {
  std::optional<std::string> content_type;
  std::optional<std::string> storage_class;  // a name of parse_storage_class
  std::optional<std::string> if_match;       // condition on the current object's ETag
  std::optional<std::string> website_redirect_location;
  std::optional<std::string> canned_acl;  // a name of parse_acl
  std::optional<UniSse> sse;
  bool forbid_overwrite = false;
};

enum class UniMetadataDirective : std::uint8_t { copy, replace, replace_new };

// HTTP properties and user metadata of an object. Empty texts are absent.
struct UniMetaParameters {
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  UniTextMap meta;  // user metadata, names without the service's prefix
  std::optional<UniDate> expires;
  std::optional<UniMetadataDirective> metadata_directive;
};

// Storage-class codes (parse_storage_class); `unset` when none or unknown.
enum class UniStorageClass : std::uint8_t {
  standard = 0,
  ia = 1,
  archive_fr = 2,
  intelligent_tiering = 3,
  cold_archive = 4,
  archive = 5,
  deep_cold_archive = 6,
  unset = 7,
};

// ---------------------------------------------------------------------------------------------
// Output records.

// The common response fields every answering output ends with.
struct UniResponseInfo {
  std::string request_id;
  UniHeaderMap header;
  std::uint64_t status_code = 0;  // 0 when no request was sent
};

// An object description: the answer of head_object and one entry of a listing.
struct UniObjectMeta {
  std::string bucket;
  std::string key;
  std::string etag;
  std::string object_type;
  std::string website_redirect_location;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  UniTextMap meta;
  std::optional<UniDate> expires;
  std::optional<std::uint32_t> hash_crc32c;
  std::int64_t content_length = -1;
  std::uint64_t hash_crc64ecma = 0;
  std::optional<UniTime> last_modified;
  std::optional<bool> is_dir;  // known from listings only
  UniStorageClass storage_class = UniStorageClass::unset;
};

struct UniHeadObjectOutput : UniResponseInfo {
  UniObjectMeta object;
};

struct UniGetObjectOutput : UniResponseInfo {
  std::string content_range;
  std::string etag;
  std::optional<std::uint32_t> hash_crc32c;
  std::uint64_t hash_crc64ecma = 0;
  std::int64_t content_length = -1;
  // The data; owns the open response. Errors while reading arrive as items.
  UniBody body;
};

struct UniGetFileStatusOutput : UniResponseInfo {
  std::string key;
  std::string crc32;  // as returned
  std::string crc64;  // as returned
  std::string etag;
  std::string object_type;
  std::optional<std::string> hash_crc32c;  // crc32 normalised to plain decimal
  std::int64_t size = 0;
  std::optional<UniTime> last_modified;
};

struct UniGetSymlinkOutput : UniResponseInfo {
  std::string target_bucket;
  std::string target_key;  // as received (percent-encoded form)
  std::optional<UniTime> last_modified;
};
struct UniPutSymlinkOutput : UniResponseInfo {};

// Listings.
struct UniCommonPrefix {
  std::string prefix;
  std::optional<UniTextMap> meta;
  std::optional<UniTime> last_modified;
  std::optional<bool> is_dir;
};

struct UniListObjectsOutput : UniResponseInfo {
  std::vector<UniObjectMeta> contents;
  std::vector<UniCommonPrefix> common_prefixes;
  std::string next_continuation_token;
  bool is_truncated = false;
  // Entries of the answer the back end left out because their names are not safe to hand on.
  std::size_t left_out = 0;
};

struct UniObjectVersion {
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string etag;
  std::string object_type;
  UniTextMap meta;
  std::optional<UniDate> expires;
  std::optional<std::uint32_t> hash_crc32c;
  std::int64_t content_length = -1;
  std::uint64_t hash_crc64ecma = 0;
  std::optional<UniTime> last_modified;
  bool is_latest = false;
  UniStorageClass storage_class = UniStorageClass::unset;
};

struct UniDeleteMarker {
  std::string bucket;
  std::string key;
  std::string version_id;
  std::optional<UniTime> last_modified;
  bool is_latest = false;
};

struct UniListVersionsOutput : UniResponseInfo {
  std::vector<UniObjectVersion> versions;
  std::vector<UniDeleteMarker> delete_markers;
  std::vector<UniCommonPrefix> common_prefixes;
  std::string next_key_marker;
  std::string next_version_id_marker;
  bool is_truncated = false;
};

// Buckets.
struct UniBucketInfo {
  std::string name;
  std::string creation_date;
  std::string az_redundancy;  // "single-az" / "multi-az"
  std::string bucket_type;    // "fns" / "hns"
  std::string project_name;
};
struct UniListBucketsOutput : UniResponseInfo {
  std::vector<UniBucketInfo> buckets;
};
struct UniHeadBucketOutput : UniResponseInfo {
  UniBucketInfo bucket;
};
struct UniCreateBucketOutput : UniResponseInfo {};
struct UniDeleteBucketOutput : UniResponseInfo {};
struct UniGetBucketTypeOutput : UniResponseInfo {
  bool is_hns = false;
};

// Directory-service spaces and quota.
struct UniNamespace {
  std::string instance_id;
  std::string space_id;
  std::string name;
  std::string owner_type;
  std::string owner_id;
  UniTextMap meta;
};
struct UniGetNamespaceOutput : UniResponseInfo {
  UniNamespace namespace_info;
};
struct UniListNamespacesOutput : UniResponseInfo {
  std::vector<UniNamespace> namespaces;
  std::string next_marker;
  bool is_truncated = false;
};
struct UniBucketQuota {
  std::string quota;               // decimal text as the service wrote it; empty when absent
  std::string storage_size_quota;  // decimal text, bytes; empty when absent
};
struct UniGetBucketQuotaOutput : UniResponseInfo {
  std::optional<UniBucketQuota> quota;
  std::optional<std::string> storage_size_used;
};

// Deletes.
struct UniDeleteObjectOutput : UniResponseInfo {};
struct UniDeleted {
  std::string key;
  bool delete_marker = false;
};
struct UniDeleteError {
  std::string key;
  std::string code;
  std::string message;
};
// A key in neither list was not reported by the service.
struct UniDeleteMultiObjectsOutput : UniResponseInfo {
  std::vector<UniDeleted> deleted;
  std::vector<UniDeleteError> error;
};

// Writes.
struct UniPutObjectOutput : UniResponseInfo {
  std::string etag;
  std::optional<std::uint32_t> hash_crc32c;
  std::uint64_t hash_crc64ecma = 0;
};
struct UniAppendObjectOutput : UniResponseInfo {
  std::uint64_t next_append_offset = 0;
  std::uint64_t hash_crc64ecma = 0;
  std::optional<std::uint32_t> hash_crc32c;
};

// Renames and copies.
struct UniRenameObjectOutput : UniResponseInfo {};
struct UniRenameFolderOutput : UniResponseInfo {};
struct UniCopyObjectOutput : UniResponseInfo {
  std::string etag;
};
struct UniUploadPartCopyOutput : UniResponseInfo {
  std::string etag;
  std::int64_t part_number = 0;
};

// Metadata and tags.
struct UniSetObjectMetaOutput : UniResponseInfo {};
struct UniPutObjectTagsOutput : UniResponseInfo {};
struct UniDeleteObjectTagsOutput : UniResponseInfo {};
struct UniGetObjectTagsOutput : UniResponseInfo {
  UniTextMap tags;
};

// Multipart uploads.
struct UniCompletedPart {
  std::int64_t part_number = 0;
  std::string etag;
};
struct UniMultipartUpload {
  std::string key;
  std::string upload_id;
};
struct UniCreateMultipartUploadOutput : UniResponseInfo {
  std::string upload_id;
};
struct UniUploadPartOutput : UniResponseInfo {
  std::string etag;
  std::int64_t part_number = 0;
  std::uint64_t hash_crc64ecma = 0;
};
struct UniCompleteMultipartUploadOutput : UniResponseInfo {
  std::string etag;
  std::optional<std::uint32_t> hash_crc32c;
  std::uint64_t hash_crc64ecma = 0;
};
struct UniAbortMultipartUploadOutput : UniResponseInfo {};
struct UniListMultipartUploadsOutput : UniResponseInfo {
  std::vector<UniMultipartUpload> uploads;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  bool is_truncated = false;
};
// What a head of an uploaded part would answer; no back end offers it today.
struct UniHeadUploadedPartOutput : UniResponseInfo {
  std::string etag;
  std::int64_t content_length = -1;
  std::uint64_t hash_crc64ecma = 0;
};

// Pre-signed URLs: nothing is sent, so no response fields.
struct UniPreSignedUrlOutput {
  std::string signed_url;
  UniTextMap signed_header;
};

// ---------------------------------------------------------------------------------------------
// The interface.

class UniClient {
 public:
  virtual ~UniClient() = default;

  // Buckets and spaces.
  virtual UniFuture<UniCreateBucketOutput> create_bucket(std::string bucket, std::string bucket_type) = 0;
  virtual UniFuture<UniDeleteBucketOutput> delete_bucket(std::string bucket) = 0;
  virtual UniFuture<UniHeadBucketOutput> head_bucket(std::string bucket) = 0;
  // Whether the bucket is hierarchical; the object back end answers from a cache.
  virtual UniFuture<UniGetBucketTypeOutput> get_bucket_type(std::string bucket) = 0;
  virtual UniFuture<UniGetBucketQuotaOutput> get_bucket_quota(std::string bucket) = 0;
  virtual UniFuture<UniListBucketsOutput> list_buckets(std::optional<std::string> project_name,
                                                       std::optional<std::string> bucket_type) = 0;
  virtual UniFuture<UniListNamespacesOutput> list_namespaces(std::string instance_id, std::int64_t limit,
                                                             std::string marker, std::string owner_type,
                                                             std::string owner_id) = 0;
  virtual UniFuture<UniGetNamespaceOutput> get_namespace(std::string instance_id, std::string space_id) = 0;

  // Listings: one page per call. Empty texts and a negative max_keys are not sent.
  virtual UniFuture<UniListObjectsOutput> list_objects(std::string bucket, std::string prefix,
                                                       std::int64_t max_keys, std::string delimiter,
                                                       std::string continuation_token, std::string start_after,
                                                       bool fsx_list_meta) = 0;
  virtual UniFuture<UniListVersionsOutput> list_versions(std::string bucket, std::string prefix,
                                                         std::int64_t max_keys, std::string delimiter,
                                                         std::string key_marker, std::string version_id_marker) = 0;

  // Reads.
  virtual UniFuture<UniHeadObjectOutput> head_object(std::string bucket, std::string key,
                                                     std::optional<std::string> version_id,
                                                     std::optional<UniSse> sse) = 0;
  virtual UniFuture<UniGetFileStatusOutput> get_file_status(std::string bucket, std::string key) = 0;
  // `range` is a whole Range header value ("bytes=0-99").
  virtual UniFuture<UniGetObjectOutput> get_object(std::string bucket, std::string key,
                                                   std::optional<std::string> version_id,
                                                   std::optional<std::string> if_match,
                                                   std::optional<std::string> range,
                                                   std::optional<UniRateLimiter> rate_limiter,
                                                   std::optional<UniSse> sse) = 0;

  // Deletes.
  virtual UniFuture<UniDeleteObjectOutput> delete_object(std::string bucket, std::string key,
                                                         std::optional<std::string> version_id,
                                                         std::optional<std::string> if_match, bool recursive) = 0;
  virtual UniFuture<UniDeleteMultiObjectsOutput> delete_multi_objects(std::string bucket,
                                                                      std::vector<std::string> keys) = 0;

  // Whole-object writes. A negative content_length means "not given".
  virtual UniFuture<UniPutObjectOutput> put_object_from_buffer(std::string bucket, std::string key,
                                                               std::optional<UniChunks> content,
                                                               std::int64_t content_length,
                                                               UniWriteOptions write_options,
                                                               std::optional<UniMetaParameters> meta_parameters,
                                                               std::optional<UniRateLimiter> rate_limiter) = 0;
  virtual UniFuture<UniPutObjectOutput> put_object_from_stream(std::string bucket, std::string key,
                                                               UniBody content, std::int64_t content_length,
                                                               UniWriteOptions write_options,
                                                               std::optional<UniMetaParameters> meta_parameters,
                                                               std::optional<UniRateLimiter> rate_limiter) = 0;
  virtual UniFuture<UniPutObjectOutput> put_object_from_file(std::string bucket, std::string key,
                                                             std::string file_path, std::int64_t content_length,
                                                             std::optional<std::string> content_md5,
                                                             UniWriteOptions write_options,
                                                             std::optional<UniMetaParameters> meta_parameters,
                                                             std::optional<UniRateLimiter> rate_limiter) = 0;
  // Appends: `offset` is the current length of the object (absent: 0), `pre_hash_crc64ecma` its
  // CRC-64 (absent: 0).
  virtual UniFuture<UniAppendObjectOutput> append_object_from_file(std::string bucket, std::string key,
                                                                   std::string file_path, std::int64_t content_length,
                                                                   std::optional<std::int64_t> offset,
                                                                   std::optional<std::uint64_t> pre_hash_crc64ecma,
                                                                   UniWriteOptions write_options,
                                                                   std::optional<UniRateLimiter> rate_limiter) = 0;
  virtual UniFuture<UniAppendObjectOutput> append_object_from_buffer(std::string bucket, std::string key,
                                                                     std::optional<UniChunks> content,
                                                                     std::int64_t content_length,
                                                                     std::optional<std::int64_t> offset,
                                                                     std::optional<std::uint64_t> pre_hash_crc64ecma,
                                                                     UniWriteOptions write_options,
                                                                     std::optional<UniRateLimiter> rate_limiter) = 0;

  // Renames on the server.
  virtual UniFuture<UniRenameObjectOutput> rename_object(std::string bucket, std::string key, std::string new_key,
                                                         bool recursive_mkdir, bool forbid_overwrite) = 0;
  virtual UniFuture<UniRenameFolderOutput> rename_folder(std::string bucket, std::string key, std::string new_key,
                                                         bool recursive_mkdir, bool forbid_overwrite) = 0;

  // Copies on the server. `meta_directive` is "COPY", "REPLACE" or "REPLACE_NEW".
  virtual UniFuture<UniCopyObjectOutput> copy_object(std::string bucket, std::string key, std::string src_bucket,
                                                     std::string src_key,
                                                     std::optional<std::string> copy_source_if_match,
                                                     std::optional<std::string> meta_directive,
                                                     UniWriteOptions write_options,
                                                     std::optional<UniMetaParameters> meta_parameters,
                                                     std::optional<UniSse> src_sse) = 0;

  virtual UniFuture<UniSetObjectMetaOutput> set_object_meta(std::string bucket, std::string key,
                                                            std::optional<std::string> version_id,
                                                            UniMetaParameters meta_parameters) = 0;

  // Multipart uploads.
  virtual UniFuture<UniCreateMultipartUploadOutput> create_multipart_upload(
      std::string bucket, std::string key, UniWriteOptions write_options,
      std::optional<UniMetaParameters> meta_parameters) = 0;
  // `content_crc64`: the CRC-64 of `content` when the caller computed it already; a back end that
  // checks the answer's CRC-64 may take it instead of reading the bytes again.
  virtual UniFuture<UniUploadPartOutput> upload_part_from_buffer(std::string bucket, std::string key,
                                                                 std::string upload_id, std::int64_t part_number,
                                                                 std::optional<UniChunks> content,
                                                                 std::int64_t content_length,
                                                                 std::optional<UniRateLimiter> rate_limiter,
                                                                 std::optional<UniSse> sse,
                                                                 std::optional<std::uint64_t> content_crc64 = std::nullopt) = 0;
  virtual UniFuture<UniUploadPartOutput> upload_part_from_stream(std::string bucket, std::string key,
                                                                 std::string upload_id, std::int64_t part_number,
                                                                 UniBody content, std::int64_t content_length,
                                                                 std::optional<UniRateLimiter> rate_limiter,
                                                                 std::optional<UniSse> sse) = 0;
  // The part is read from offset 0 of the file; a negative content_length sends the whole file.
  virtual UniFuture<UniUploadPartOutput> upload_part_from_file(std::string bucket, std::string key,
                                                               std::string upload_id, std::int64_t part_number,
                                                               std::string file_path, std::int64_t content_length,
                                                               std::optional<std::string> content_md5,
                                                               std::optional<UniRateLimiter> rate_limiter,
                                                               std::optional<UniSse> sse) = 0;
  // `copy_source_range` is "bytes=<first>-<last>"; absent copies the whole source.
  virtual UniFuture<UniUploadPartCopyOutput> upload_part_copy(std::string bucket, std::string key,
                                                              std::string src_bucket, std::string src_key,
                                                              std::string upload_id, std::int64_t part_number,
                                                              std::optional<std::string> copy_source_range,
                                                              std::optional<std::string> copy_source_if_match,
                                                              std::optional<UniSse> sse,
                                                              std::optional<UniSse> src_sse) = 0;

  // Checks upload_id and part_number, then runs do_head_uploaded_part.
  UniFuture<UniHeadUploadedPartOutput> head_uploaded_part(std::string bucket, std::string key,
                                                          std::string upload_id, std::int64_t part_number,
                                                          std::optional<UniSse> sse);
  virtual UniFuture<UniHeadUploadedPartOutput> do_head_uploaded_part(std::string bucket, std::string key,
                                                                     std::string upload_id,
                                                                     std::int64_t part_number,
                                                                     std::optional<UniSse> sse) = 0;
  // Checks upload_id and part_number, then runs do_get_uploaded_part.
  UniFuture<UniGetObjectOutput> get_uploaded_part(std::string bucket, std::string key, std::string upload_id,
                                                  std::int64_t part_number, std::optional<std::string> if_match,
                                                  std::optional<std::string> range,
                                                  std::optional<UniRateLimiter> rate_limiter,
                                                  std::optional<UniSse> sse);
  virtual UniFuture<UniGetObjectOutput> do_get_uploaded_part(std::string bucket, std::string key,
                                                             std::string upload_id, std::int64_t part_number,
                                                             std::optional<std::string> if_match,
                                                             std::optional<std::string> range,
                                                             std::optional<UniRateLimiter> rate_limiter,
                                                             std::optional<UniSse> sse) = 0;

  virtual UniFuture<UniCompleteMultipartUploadOutput> complete_multipart_upload(
      std::string bucket, std::string key, std::string upload_id, std::vector<UniCompletedPart> parts,
      bool forbid_overwrite, std::optional<std::string> if_match) = 0;
  virtual UniFuture<UniAbortMultipartUploadOutput> abort_multipart_upload(std::string bucket, std::string key,
                                                                          std::string upload_id) = 0;
  virtual UniFuture<UniListMultipartUploadsOutput> list_multipart_uploads(std::string bucket, std::string prefix,
                                                                          std::string key_marker,
                                                                          std::string upload_id_marker,
                                                                          std::int64_t max_uploads) = 0;

  // Tags.
  virtual UniFuture<UniPutObjectTagsOutput> put_object_tags(std::string bucket, std::string key,
                                                            UniTextMap tags) = 0;
  virtual UniFuture<UniGetObjectTagsOutput> get_object_tags(std::string bucket, std::string key) = 0;
  virtual UniFuture<UniDeleteObjectTagsOutput> delete_object_tags(std::string bucket, std::string key) = 0;

  // Symbolic links.
  virtual UniFuture<UniPutSymlinkOutput> put_symlink(std::string bucket, std::string key, std::string target_bucket,
                                                     std::string target_key, UniWriteOptions write_options,
                                                     std::optional<UniMetaParameters> meta_parameters) = 0;
  virtual UniFuture<UniGetSymlinkOutput> get_symlink(std::string bucket, std::string key) = 0;

  // Signs a URL for a third party; sends nothing. `expires` in seconds, 0 or less: 3600.
  virtual UniFuture<UniPreSignedUrlOutput> pre_signed_url(std::string method, std::string bucket, std::string key,
                                                          std::int64_t expires, UniTextMap header, UniTextMap query,
                                                          std::string alternative_endpoint,
                                                          std::optional<bool> is_custom_domain,
                                                          bool sign_all_headers) = 0;

  // Stops the back end's background work and waits for it. Nothing is expected afterwards.
  virtual boost::asio::awaitable<void> close() = 0;
  // Installs new credentials for every later request (old or new, never a mixture).
  virtual boost::asio::awaitable<UniResult<void>> refresh_credential(std::string access_key_id,
                                                                     std::string secret_access_key,
                                                                     std::optional<std::string> security_token) = 0;

  // The response header by which the service marks a folder object.
  virtual std::string_view directory_marker_header() const noexcept = 0;
  virtual bool is_directory_service() const noexcept = 0;
};

using UniClientRef = std::shared_ptr<UniClient>;

}  // namespace qoz::nc
