// Timed backend calls: every call the native client makes on its UniClient goes through one of
// these. A call reads the wall clock, awaits the backend operation, awaits the request accounting
// (audit line, outcome counter, latency; uploads also traffic by their declared length) and
// returns the backend's result unchanged. Nothing is validated, retried, time-limited or mapped.
// A call dropped before the backend answered is not accounted. The data calls pass the client's
// transfer rate limiter to the backend; reads account no traffic here (the body's reader does).
//
// The *_unless_cancelled forms race a call against a stream's cancel notification: nullopt when
// the notification won (the call is abandoned and not accounted).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"
#include "base/race.hpp"
#include "nativeclient/services/client_core.hpp"

namespace qoz::nc::timed {

// Metadata calls. `head_bucket` asks the backend's bucket-type query.
UniFuture<UniHeadObjectOutput> head_object(ClientCoreRef client, std::string bucket, std::string key,
                                           std::optional<std::string> version_id, std::optional<UniSse> sse);
UniFuture<UniGetFileStatusOutput> get_file_status(ClientCoreRef client, std::string bucket, std::string key);
UniFuture<UniGetBucketTypeOutput> head_bucket(ClientCoreRef client, std::string bucket);
UniFuture<UniListObjectsOutput> list_objects(ClientCoreRef client, std::string bucket, std::string prefix,
                                             std::int64_t max_keys, std::string delimiter,
                                             std::string continuation_token, std::string start_after,
                                             bool list_meta);
UniFuture<UniDeleteObjectOutput> delete_object(ClientCoreRef client, std::string bucket, std::string key,
                                               std::optional<std::string> version_id,
                                               std::optional<std::string> if_match, bool recursive);
// The parent-folder option of a delete: after a successful delete with `rebuild` set, `rebuild_parent`
// (the facade's rebuild of missing parent folder markers) runs with the bucket, the deleted key and
// `marker_option`. Whatever the rebuild meets, the delete's result is returned unchanged.
struct ParentFolderOption {
  bool rebuild = false;
  std::optional<std::string> marker_option;
};
using RebuildParentFolder = std::function<boost::asio::awaitable<void>(std::string bucket, std::string key,
                                                                       std::optional<std::string> marker_option)>;
UniFuture<UniDeleteObjectOutput> delete_object(ClientCoreRef client, std::string bucket, std::string key,
                                               std::optional<std::string> version_id,
                                               std::optional<std::string> if_match, bool recursive,
                                               std::optional<ParentFolderOption> parent,
                                               RebuildParentFolder rebuild_parent);
// Accounted under the bucket alone.
UniFuture<UniDeleteMultiObjectsOutput> delete_multi_objects(ClientCoreRef client, std::string bucket,
                                                            std::vector<std::string> keys);
// Accounted under the old key.
UniFuture<UniRenameObjectOutput> rename_object(ClientCoreRef client, std::string bucket, std::string key,
                                               std::string new_key, bool recursive_mkdir, bool forbid_overwrite);
UniFuture<UniRenameFolderOutput> rename_folder(ClientCoreRef client, std::string bucket, std::string key,
                                               std::string new_key, bool recursive_mkdir, bool forbid_overwrite);
// Accounted under the target bucket and key.
UniFuture<UniCopyObjectOutput> copy_object(ClientCoreRef client, std::string bucket, std::string key,
                                           std::string src_bucket, std::string src_key,
                                           std::optional<std::string> copy_source_if_match,
                                           std::optional<std::string> meta_directive, UniWriteOptions options,
                                           std::optional<UniMetaParameters> meta, std::optional<UniSse> src_sse);
UniFuture<UniCreateMultipartUploadOutput> create_multipart_upload(ClientCoreRef client, std::string bucket,
                                                                  std::string key, UniWriteOptions options,
                                                                  std::optional<UniMetaParameters> meta);
UniFuture<UniUploadPartCopyOutput> upload_part_copy(ClientCoreRef client, std::string bucket, std::string key,
                                                    std::string src_bucket, std::string src_key,
                                                    std::string upload_id, std::int64_t part_number,
                                                    std::optional<std::string> copy_source_range,
                                                    std::optional<std::string> copy_source_if_match,
                                                    std::optional<UniSse> sse, std::optional<UniSse> src_sse);
UniFuture<UniCompleteMultipartUploadOutput> complete_multipart_upload(ClientCoreRef client, std::string bucket,
                                                                      std::string key, std::string upload_id,
                                                                      std::vector<UniCompletedPart> parts,
                                                                      bool forbid_overwrite,
                                                                      std::optional<std::string> if_match);
UniFuture<UniAbortMultipartUploadOutput> abort_multipart_upload(ClientCoreRef client, std::string bucket,
                                                                std::string key, std::string upload_id);
UniFuture<UniSetObjectMetaOutput> set_object_meta(ClientCoreRef client, std::string bucket, std::string key,
                                                  std::optional<std::string> version_id, UniMetaParameters meta);

// Data calls.
UniFuture<UniGetObjectOutput> get_object(ClientCoreRef client, std::string bucket, std::string key,
                                         std::optional<std::string> version_id, std::optional<std::string> if_match,
                                         std::optional<std::string> range, std::optional<UniSse> sse);
UniFuture<UniGetObjectOutput> get_uploaded_part(ClientCoreRef client, std::string bucket, std::string key,
                                                std::string upload_id, std::int64_t part_number,
                                                std::optional<std::string> if_match,
                                                std::optional<std::string> range, std::optional<UniSse> sse);
UniFuture<UniPutObjectOutput> put_object(ClientCoreRef client, std::string bucket, std::string key,
                                         std::optional<UniChunks> content, std::int64_t length,
                                         UniWriteOptions options, std::optional<UniMetaParameters> meta);
UniFuture<UniPutObjectOutput> put_object_from_file(ClientCoreRef client, std::string bucket, std::string key,
                                                   std::string file_path, std::int64_t length,
                                                   std::optional<std::string> content_md5, UniWriteOptions options,
                                                   std::optional<UniMetaParameters> meta);
UniFuture<UniPutObjectOutput> put_object_from_stream(ClientCoreRef client, std::string bucket, std::string key,
                                                     UniBody body, std::int64_t length, UniWriteOptions options,
                                                     std::optional<UniMetaParameters> meta);
UniFuture<UniAppendObjectOutput> append_object(ClientCoreRef client, std::string bucket, std::string key,
                                               std::optional<UniChunks> content, std::int64_t length,
                                               std::optional<std::int64_t> offset,
                                               std::optional<std::uint64_t> pre_crc64, UniWriteOptions options);
UniFuture<UniAppendObjectOutput> append_object_from_file(ClientCoreRef client, std::string bucket,
                                                         std::string key, std::string file_path, std::int64_t length,
                                                         std::optional<std::int64_t> offset,
                                                         std::optional<std::uint64_t> pre_crc64,
                                                         UniWriteOptions options);
UniFuture<UniUploadPartOutput> upload_part(ClientCoreRef client, std::string bucket, std::string key,
                                           std::string upload_id, std::int64_t part_number,
                                           std::optional<UniChunks> content, std::int64_t length,
                                           std::optional<UniSse> sse,
                                           std::optional<std::uint64_t> content_crc64 = std::nullopt);
UniFuture<UniUploadPartOutput> upload_part_from_stream(ClientCoreRef client, std::string bucket, std::string key,
                                                       std::string upload_id, std::int64_t part_number, UniBody body,
                                                       std::int64_t length, std::optional<UniSse> sse);
UniFuture<UniUploadPartOutput> upload_part_from_file(ClientCoreRef client, std::string bucket, std::string key,
                                                     std::string upload_id, std::int64_t part_number,
                                                     std::string file_path, std::int64_t length,
                                                     std::optional<std::string> content_md5,
                                                     std::optional<UniSse> sse);

// Races `call` against `cancel` (a waiter taken now): the call's value, or nullopt when the
// notification fired first. Must be awaited inside a task.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_cancelled(boost::asio::awaitable<T> call, base::Notify& cancel) {
  auto outcome = co_await base::race(std::move(call), cancel.notified());
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace qoz::nc::timed
