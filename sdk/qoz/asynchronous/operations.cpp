#include "sdk/qoz/asynchronous/operations.hpp"

#include <random>

#include "base/log.hpp"
#include "sdk/qoz/asynchronous/run_operation_call.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"

namespace qoz::sdk {

using namespace calls;

// ---- buckets ----------------------------------------------------------------------------------

Op<HeadBucketOutput> head_bucket(QozSdkClient& client, const HeadBucketInput& input) {
  return bucket_level<HeadBucketOutput>(client, "HeadBucket", input, trans_head_bucket,
                                        read_head_bucket_output);
}

Op<ListBucketsOutput> list_buckets(QozSdkClient& client, const ListBucketsInput& input) {
  const CallShape shape{"ListBuckets", InputShape::bucket_only, input.bucket(), {}, &input.options};
  co_return co_await run_operation_call<ListBucketsOutput>(
      client, shape, [&input](const QozClientConfig& config) { return trans_list_buckets(input, config); },
      read_list_buckets_output);
}

Op<CreateBucketOutput> create_bucket(QozSdkClient& client, const CreateBucketInput& input) {
  return bucket_level<CreateBucketOutput>(client, "CreateBucket", input, trans_create_bucket,
                                          read_create_bucket_output);
}

Op<DeleteBucketOutput> delete_bucket(QozSdkClient& client, const DeleteBucketInput& input) {
  return bucket_level<DeleteBucketOutput>(client, "DeleteBucket", input, trans_delete_bucket,
                                          read_info_only_output);
}

Op<PresignUrlOutput> pre_signed_url(QozSdkClient& client, const PresignUrlInput& input) {
  auto credentials = co_await client.current_credentials();
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  const auto config = client.config();
  const Credentials& c = **credentials;
  co_return presign_url(*config, c.access_key_id, c.secret_access_key, c.security_token, input);
}

Op<HeadBucketCache::Entry> HeadBucketCache::head_bucket_cached(QozSdkClient& client, const HeadBucketInput& input) {
  if (auto ok = check_bucket_name(input.bucket); !ok) co_return std::unexpected(std::move(ok.error()));
  auto fresh = [&](const std::string& bucket) -> std::optional<Entry> {
    const auto it = entries_.find(bucket);
    if (it == entries_.end() || it->second.expiry < base::system_now()) return std::nullopt;
    return it->second;
  };
  {
    auto guard = co_await lock_->read();
    if (auto hit = fresh(input.bucket)) co_return std::move(*hit);
  }
  auto guard = co_await lock_->write();
  if (auto hit = fresh(input.bucket)) co_return std::move(*hit);
  const auto lookup = lookup_on_behalf_of<HeadBucketInput>(input);
  auto answer = co_await head_bucket(client, lookup);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  thread_local std::mt19937 random{std::random_device{}()};
  const int k = std::uniform_int_distribution<int>(0, 4)(random);
  Entry entry{std::move(*answer), base::system_now() + std::chrono::seconds(600 + 60 * k)};
  entries_.insert_or_assign(input.bucket, entry);
  co_return entry;
}

// ---- objects ----------------------------------------------------------------------------------

Op<GetObjectOutput> get_object(QozSdkClient& client, const GetObjectInput& input) {
  return keyed<GetObjectOutput>(client, "GetObject", input, trans_get_object, read_get_object_output);
}

Op<HeadObjectOutput> head_object(QozSdkClient& client, const HeadObjectInput& input) {
  return keyed<HeadObjectOutput>(client, "HeadObject", input, trans_head_object,
                                 read_head_object_output);
}

Op<PutObjectOutput> put_object(QozSdkClient& client, const PutObjectInput& input) {
  return keyed<PutObjectOutput>(client, "PutObject", input, trans_put_object, read_put_object_output);
}

Op<PutObjectOutput> put_object_from_buffer(QozSdkClient& client, const PutObjectFromBufferInput& input) {
  return keyed<PutObjectOutput>(client, "PutObjectFromBuffer", input, trans_put_object_from_buffer,
                                read_put_object_output);
}

Op<PutObjectOutput> put_object_from_file(QozSdkClient& client, const PutObjectFromFileInput& input) {
  return keyed<PutObjectOutput>(client, "PutObjectFromFile", input, trans_put_object_from_file,
                                read_put_object_output);
}

Op<CopyObjectOutput> copy_object(QozSdkClient& client, const CopyObjectInput& input) {
  return keyed<CopyObjectOutput>(client, "CopyObject", input, trans_copy_object,
                                 read_copy_object_output);
}

Op<GetSymlinkOutput> get_symlink(QozSdkClient& client, const GetSymlinkInput& input) {
  return keyed<GetSymlinkOutput>(client, "GetSymlink", input, trans_get_symlink,
                                 read_get_symlink_output);
}

Op<PutSymlinkOutput> put_symlink(QozSdkClient& client, const PutSymlinkInput& input) {
  return keyed<PutSymlinkOutput>(client, "PutSymlink", input, trans_put_symlink, read_version_output);
}

Op<DeleteObjectOutput> delete_object(QozSdkClient& client, const DeleteObjectInput& input) {
  return keyed<DeleteObjectOutput>(client, "DeleteObject", input, trans_delete_object,
                                   read_delete_object_output);
}

Op<RenameObjectOutput> rename_object(QozSdkClient& client, const RenameObjectInput& input) {
  return keyed<RenameObjectOutput>(client, "RenameObject", input, trans_rename_object,
                                   read_info_only_output);
}

Op<SetObjectMetaOutput> set_object_meta(QozSdkClient& client, const SetObjectMetaInput& input) {
  return keyed<SetObjectMetaOutput>(client, "SetObjectMeta", input, trans_set_object_meta,
                                    read_info_only_output);
}

Op<GetFileStatusOutput> get_file_status(QozSdkClient& client, const GetFileStatusInput& input) {
  const auto lookup = lookup_on_behalf_of<HeadBucketInput>(input);
  auto bucket = co_await client.head_bucket_cache().head_bucket_cached(client, lookup);
  if (!bucket) co_return std::unexpected(std::move(bucket.error()));
  if (bucket->output.bucket_type != BucketType::hns) {
    co_return co_await keyed<GetFileStatusOutput>(client, "GetFileStatus", input, trans_get_file_status,
                                                  read_get_file_status_output);
  }
  auto head = lookup_on_behalf_of<HeadObjectInput>(input);
  head.key = input.key;
  auto answer = co_await head_object(client, head);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  GetFileStatusOutput out;
  out.request_info = std::move(answer->request_info);
  out.key = input.key;
  out.object_type = std::move(answer->object_type);
  out.size = answer->content_length;
  out.last_modified = answer->last_modified;
  out.etag = std::move(answer->etag);
  out.crc64 = std::to_string(answer->hash_crc64ecma);
  co_return out;
}

Op<GetObjectTaggingOutput> get_object_tagging(QozSdkClient& client, const GetObjectTaggingInput& input) {
  return keyed<GetObjectTaggingOutput>(client, "GetObjectTagging", input, trans_get_object_tagging,
                                       read_get_object_tagging_output);
}

Op<PutObjectTaggingOutput> put_object_tagging(QozSdkClient& client, const PutObjectTaggingInput& input) {
  return keyed<PutObjectTaggingOutput>(client, "PutObjectTagging", input, trans_put_object_tagging,
                                       read_version_output);
}

Op<DeleteObjectTaggingOutput> delete_object_tagging(QozSdkClient& client, const DeleteObjectTaggingInput& input) {
  return keyed<DeleteObjectTaggingOutput>(client, "DeleteObjectTagging", input,
                                          trans_delete_object_tagging, read_info_only_output);
}

Op<DeleteMultiObjectsOutput> delete_multi_objects(QozSdkClient& client, const DeleteMultiObjectsInput& input) {
  return bucket_level<DeleteMultiObjectsOutput>(client, "DeleteMultiObjects", input,
                                                trans_delete_multi_objects,
                                                read_delete_multi_objects_output);
}

Op<ListObjectVersionsOutput> list_object_versions(QozSdkClient& client, const ListObjectVersionsInput& input) {
  return bucket_level<ListObjectVersionsOutput>(client, "ListObjectVersions", input,
                                                trans_list_object_versions,
                                                read_list_object_versions_output);
}

Op<ListObjectsType2Output> list_objects_type2(QozSdkClient& client, const ListObjectsType2Input& input) {
  return bucket_level<ListObjectsType2Output>(client, "ListObjectsType2", input,
                                              trans_list_objects_type2, read_list_objects_type2_output);
}

Op<ListObjectsType2Output> list_objects_type2_helper(QozSdkClient& client, const ListObjectsType2Input& input) {
  if (input.single_page) co_return co_await list_objects_type2(client, input);
  ListObjectsType2Input working = input;
  if (working.max_keys <= 0) working.max_keys = 1000;
  const std::int64_t limit = working.max_keys;
  std::optional<ListObjectsType2Output> gathered;
  for (;;) {
    auto page = co_await list_objects_type2(client, working);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!gathered) {
      gathered = std::move(*page);
    } else {
      gathered->key_count += page->key_count;
      gathered->is_truncated = page->is_truncated;
      gathered->next_continuation_token = std::move(page->next_continuation_token);
      for (auto& p : page->common_prefixes) gathered->common_prefixes.push_back(std::move(p));
      for (auto& c : page->contents) gathered->contents.push_back(std::move(c));
    }
    const auto entries = static_cast<std::int64_t>(gathered->contents.size() + gathered->common_prefixes.size());
    // A truncated page without a token would restart the listing from the beginning.
    if (!gathered->is_truncated || entries >= limit || gathered->key_count >= limit ||
        gathered->next_continuation_token.empty()) {
      co_return std::move(*gathered);
    }
    working.continuation_token = gathered->next_continuation_token;
    working.max_keys = limit - gathered->key_count;
  }
}

}  // namespace qoz::sdk
