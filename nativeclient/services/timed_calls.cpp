#include "nativeclient/services/timed_calls.hpp"

#include "nativeclient/services/request_metrics.hpp"
#include "nativeclient/services/transfer_metrics.hpp"

namespace qoz::nc::timed {
namespace {

// Awaits `call` (already holding its copies of the arguments), then the accounting.
template <class T>
UniFuture<T> account(ClientCoreRef client, std::string_view action, std::string bucket,
                     std::optional<std::string> key, std::int64_t start_ms, UniFuture<T> call) {
  UniResult<T> result = co_await std::move(call);
  co_await record_request_metrics(*client, action, bucket, key ? std::optional<std::string_view>(*key) : std::nullopt,
                                  start_ms, outcome_of(result));
  co_return result;
}

template <class T>
UniFuture<T> account_upload(ClientCoreRef client, std::string_view action, std::string bucket, std::string key,
                            std::int64_t start_ms, std::int64_t bytes, UniFuture<T> call) {
  UniResult<T> result = co_await std::move(call);
  co_await record_request_metrics_with_traffic(*client, action, bucket, key, start_ms, outcome_of(result), bytes, true);
  co_return result;
}

}  // namespace

UniFuture<UniHeadObjectOutput> head_object(ClientCoreRef client, std::string bucket, std::string key,
                                           std::optional<std::string> version_id, std::optional<UniSse> sse) {
  const auto start = wall_clock_ms();
  auto call = client->backend->head_object(bucket, key, std::move(version_id), std::move(sse));
  return account(std::move(client), "head_object", std::move(bucket), std::move(key), start, std::move(call));
}

UniFuture<UniGetFileStatusOutput> get_file_status(ClientCoreRef client, std::string bucket, std::string key) {
  const auto start = wall_clock_ms();
  auto call = client->backend->get_file_status(bucket, key);
  return account(std::move(client), "get_file_status", std::move(bucket), std::move(key), start, std::move(call));
}

UniFuture<UniGetBucketTypeOutput> head_bucket(ClientCoreRef client, std::string bucket) {
  const auto start = wall_clock_ms();
  auto call = client->backend->get_bucket_type(bucket);
  return account(std::move(client), "head_bucket", std::move(bucket), std::nullopt, start, std::move(call));
}

UniFuture<UniListObjectsOutput> list_objects(ClientCoreRef client, std::string bucket, std::string prefix,
                                             std::int64_t max_keys, std::string delimiter,
                                             std::string continuation_token, std::string start_after,
                                             bool list_meta) {
  const auto start = wall_clock_ms();
  auto call = client->backend->list_objects(bucket, std::move(prefix), max_keys, std::move(delimiter),
                                            std::move(continuation_token), std::move(start_after), list_meta);
  return account(std::move(client), "list_objects", std::move(bucket), std::nullopt, start, std::move(call));
}

UniFuture<UniDeleteObjectOutput> delete_object(ClientCoreRef client, std::string bucket, std::string key,
                                               std::optional<std::string> version_id,
                                               std::optional<std::string> if_match, bool recursive) {
  const auto start = wall_clock_ms();
  auto call = client->backend->delete_object(bucket, key, std::move(version_id), std::move(if_match), recursive);
  return account(std::move(client), "delete_object", std::move(bucket), std::move(key), start, std::move(call));
}

UniFuture<UniDeleteObjectOutput> delete_object(ClientCoreRef client, std::string bucket, std::string key,
                                               std::optional<std::string> version_id,
                                               std::optional<std::string> if_match, bool recursive,
                                               std::optional<ParentFolderOption> parent,
                                               RebuildParentFolder rebuild_parent) {
  UniResult<UniDeleteObjectOutput> result =
      co_await delete_object(client, bucket, key, std::move(version_id), std::move(if_match), recursive);
  if (result && parent && parent->rebuild && rebuild_parent) {
    co_await rebuild_parent(std::move(bucket), std::move(key), std::move(parent->marker_option));
  }
  co_return result;
}

UniFuture<UniDeleteMultiObjectsOutput> delete_multi_objects(ClientCoreRef client, std::string bucket,
                                                            std::vector<std::string> keys) {
  const auto start = wall_clock_ms();
  auto call = client->backend->delete_multi_objects(bucket, std::move(keys));
  return account(std::move(client), "delete_multi_objects", std::move(bucket), std::nullopt, start, std::move(call));
}

UniFuture<UniRenameObjectOutput> rename_object(ClientCoreRef client, std::string bucket, std::string key,
                                               std::string new_key, bool recursive_mkdir, bool forbid_overwrite) {
  const auto start = wall_clock_ms();
  auto call = client->backend->rename_object(bucket, key, std::move(new_key), recursive_mkdir, forbid_overwrite);
  return account(std::move(client), "rename_object", std::move(bucket), std::move(key), start, std::move(call));
}

UniFuture<UniRenameFolderOutput> rename_folder(ClientCoreRef client, std::string bucket, std::string key,
                                               std::string new_key, bool recursive_mkdir, bool forbid_overwrite) {
  const auto start = wall_clock_ms();
  auto call = client->backend->rename_folder(bucket, key, std::move(new_key), recursive_mkdir, forbid_overwrite);
  return account(std::move(client), "rename_folder", std::move(bucket), std::move(key), start, std::move(call));
}

UniFuture<UniCopyObjectOutput> copy_object(ClientCoreRef client, std::string bucket, std::string key,
                                           std::string src_bucket, std::string src_key,
                                           std::optional<std::string> copy_source_if_match,
                                           std::optional<std::string> meta_directive, UniWriteOptions options,
                                           std::optional<UniMetaParameters> meta, std::optional<UniSse> src_sse) {
  const auto start = wall_clock_ms();
  auto call = client->backend->copy_object(bucket, key, std::move(src_bucket), std::move(src_key),
                                           std::move(copy_source_if_match), std::move(meta_directive),
                                           std::move(options), std::move(meta), std::move(src_sse));
  return account(std::move(client), "copy_object", std::move(bucket), std::move(key), start, std::move(call));
}

UniFuture<UniCreateMultipartUploadOutput> create_multipart_upload(ClientCoreRef client, std::string bucket,
                                                                  std::string key, UniWriteOptions options,
                                                                  std::optional<UniMetaParameters> meta) {
  const auto start = wall_clock_ms();
  auto call = client->backend->create_multipart_upload(bucket, key, std::move(options), std::move(meta));
  return account(std::move(client), "create_multipart_upload", std::move(bucket), std::move(key), start,
                 std::move(call));
}

UniFuture<UniUploadPartCopyOutput> upload_part_copy(ClientCoreRef client, std::string bucket, std::string key,
                                                    std::string src_bucket, std::string src_key,
                                                    std::string upload_id, std::int64_t part_number,
                                                    std::optional<std::string> copy_source_range,
                                                    std::optional<std::string> copy_source_if_match,
                                                    std::optional<UniSse> sse, std::optional<UniSse> src_sse) {
  const auto start = wall_clock_ms();
  auto call = client->backend->upload_part_copy(bucket, key, std::move(src_bucket), std::move(src_key),
                                                std::move(upload_id), part_number, std::move(copy_source_range),
                                                std::move(copy_source_if_match), std::move(sse), std::move(src_sse));
  return account(std::move(client), "upload_part_copy", std::move(bucket), std::move(key), start, std::move(call));
}

UniFuture<UniCompleteMultipartUploadOutput> complete_multipart_upload(ClientCoreRef client, std::string bucket,
                                                                      std::string key, std::string upload_id,
                                                                      std::vector<UniCompletedPart> parts,
                                                                      bool forbid_overwrite,
                                                                      std::optional<std::string> if_match) {
  const auto start = wall_clock_ms();
  auto call = client->backend->complete_multipart_upload(bucket, key, std::move(upload_id), std::move(parts),
                                                         forbid_overwrite, std::move(if_match));
  return account(std::move(client), "complete_multipart_upload", std::move(bucket), std::move(key), start,
                 std::move(call));
}

UniFuture<UniAbortMultipartUploadOutput> abort_multipart_upload(ClientCoreRef client, std::string bucket,
                                                                std::string key, std::string upload_id) {
  const auto start = wall_clock_ms();
  auto call = client->backend->abort_multipart_upload(bucket, key, std::move(upload_id));
  return account(std::move(client), "abort_multipart_upload", std::move(bucket), std::move(key), start,
                 std::move(call));
}

UniFuture<UniSetObjectMetaOutput> set_object_meta(ClientCoreRef client, std::string bucket, std::string key,
                                                  std::optional<std::string> version_id, UniMetaParameters meta) {
  const auto start = wall_clock_ms();
  auto call = client->backend->set_object_meta(bucket, key, std::move(version_id), std::move(meta));
  return account(std::move(client), "set_object_meta", std::move(bucket), std::move(key), start, std::move(call));
}

UniFuture<UniGetObjectOutput> get_object(ClientCoreRef client, std::string bucket, std::string key,
                                         std::optional<std::string> version_id, std::optional<std::string> if_match,
                                         std::optional<std::string> range, std::optional<UniSse> sse) {
  const auto start = wall_clock_ms();
  auto call = client->backend->get_object(bucket, key, std::move(version_id), std::move(if_match), std::move(range),
                                          client->rate_limiter, std::move(sse));
  return account(std::move(client), "get_object", std::move(bucket), std::move(key), start, std::move(call));
}

UniFuture<UniGetObjectOutput> get_uploaded_part(ClientCoreRef client, std::string bucket, std::string key,
                                                std::string upload_id, std::int64_t part_number,
                                                std::optional<std::string> if_match,
                                                std::optional<std::string> range, std::optional<UniSse> sse) {
  const auto start = wall_clock_ms();
  auto call = client->backend->get_uploaded_part(bucket, key, std::move(upload_id), part_number, std::move(if_match),
                                                 std::move(range), client->rate_limiter, std::move(sse));
  return account(std::move(client), "get_uploaded_part", std::move(bucket), std::move(key), start, std::move(call));
}

UniFuture<UniPutObjectOutput> put_object(ClientCoreRef client, std::string bucket, std::string key,
                                         std::optional<UniChunks> content, std::int64_t length,
                                         UniWriteOptions options, std::optional<UniMetaParameters> meta) {
  const auto start = wall_clock_ms();
  auto call = client->backend->put_object_from_buffer(bucket, key, std::move(content), length, std::move(options),
                                                      std::move(meta), client->rate_limiter);
  return account_upload(std::move(client), "put_object", std::move(bucket), std::move(key), start, length,
                        std::move(call));
}

UniFuture<UniPutObjectOutput> put_object_from_file(ClientCoreRef client, std::string bucket, std::string key,
                                                   std::string file_path, std::int64_t length,
                                                   std::optional<std::string> content_md5, UniWriteOptions options,
                                                   std::optional<UniMetaParameters> meta) {
  const auto start = wall_clock_ms();
  auto call = client->backend->put_object_from_file(bucket, key, std::move(file_path), length, std::move(content_md5),
                                                    std::move(options), std::move(meta), client->rate_limiter);
  return account_upload(std::move(client), "put_object", std::move(bucket), std::move(key), start, length,
                        std::move(call));
}

UniFuture<UniPutObjectOutput> put_object_from_stream(ClientCoreRef client, std::string bucket, std::string key,
                                                     UniBody body, std::int64_t length, UniWriteOptions options,
                                                     std::optional<UniMetaParameters> meta) {
  const auto start = wall_clock_ms();
  auto call = client->backend->put_object_from_stream(bucket, key, std::move(body), length, std::move(options),
                                                      std::move(meta), client->rate_limiter);
  return account_upload(std::move(client), "put_object", std::move(bucket), std::move(key), start, length,
                        std::move(call));
}

UniFuture<UniAppendObjectOutput> append_object(ClientCoreRef client, std::string bucket, std::string key,
                                               std::optional<UniChunks> content, std::int64_t length,
                                               std::optional<std::int64_t> offset,
                                               std::optional<std::uint64_t> pre_crc64, UniWriteOptions options) {
  const auto start = wall_clock_ms();
  auto call = client->backend->append_object_from_buffer(bucket, key, std::move(content), length, offset, pre_crc64,
                                                         std::move(options), client->rate_limiter);
  return account_upload(std::move(client), "append_object", std::move(bucket), std::move(key), start, length,
                        std::move(call));
}

UniFuture<UniAppendObjectOutput> append_object_from_file(ClientCoreRef client, std::string bucket,
                                                         std::string key, std::string file_path, std::int64_t length,
                                                         std::optional<std::int64_t> offset,
                                                         std::optional<std::uint64_t> pre_crc64,
                                                         UniWriteOptions options) {
  const auto start = wall_clock_ms();
  auto call = client->backend->append_object_from_file(bucket, key, std::move(file_path), length, offset, pre_crc64,
                                                       std::move(options), client->rate_limiter);
  return account_upload(std::move(client), "append_object", std::move(bucket), std::move(key), start, length,
                        std::move(call));
}

UniFuture<UniUploadPartOutput> upload_part(ClientCoreRef client, std::string bucket, std::string key,
                                           std::string upload_id, std::int64_t part_number,
                                           std::optional<UniChunks> content, std::int64_t length,
                                           std::optional<UniSse> sse, std::optional<std::uint64_t> content_crc64) {
  const auto start = wall_clock_ms();
  auto call = client->backend->upload_part_from_buffer(bucket, key, std::move(upload_id), part_number,
                                                       std::move(content), length, client->rate_limiter,
                                                       std::move(sse), content_crc64);
  return account_upload(std::move(client), "upload_part", std::move(bucket), std::move(key), start, length,
                        std::move(call));
}

UniFuture<UniUploadPartOutput> upload_part_from_stream(ClientCoreRef client, std::string bucket, std::string key,
                                                       std::string upload_id, std::int64_t part_number, UniBody body,
                                                       std::int64_t length, std::optional<UniSse> sse) {
  const auto start = wall_clock_ms();
  auto call = client->backend->upload_part_from_stream(bucket, key, std::move(upload_id), part_number,
                                                       std::move(body), length, client->rate_limiter, std::move(sse));
  return account_upload(std::move(client), "upload_part", std::move(bucket), std::move(key), start, length,
                        std::move(call));
}

UniFuture<UniUploadPartOutput> upload_part_from_file(ClientCoreRef client, std::string bucket, std::string key,
                                                     std::string upload_id, std::int64_t part_number,
                                                     std::string file_path, std::int64_t length,
                                                     std::optional<std::string> content_md5,
                                                     std::optional<UniSse> sse) {
  const auto start = wall_clock_ms();
  auto call = client->backend->upload_part_from_file(bucket, key, std::move(upload_id), part_number,
                                                     std::move(file_path), length, std::move(content_md5),
                                                     client->rate_limiter, std::move(sse));
  return account_upload(std::move(client), "upload_part", std::move(bucket), std::move(key), start, length,
                        std::move(call));
}

}  // namespace qoz::nc::timed
