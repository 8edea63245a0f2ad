#include "sdk/qoz/asynchronous/operations.hpp"

#include <fstream>
#include <limits>
#include <random>

#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "sdk/qoz/asynchronous/run_operation_call.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;

namespace {

template <class Output, class Input, class Translate, class Reader>
Op<Output> call(QozSdkClient& client, std::string_view operation, InputShape shape, std::string_view key,
                const Input& input, Translate translate, Reader reader) {
  const CallShape shape_of_call{operation, shape, input.bucket, key, &input.options};
  co_return co_await run_operation_call<Output>(
      client, shape_of_call, [&input, translate](const QozClientConfig& config) { return translate(input, config); },
      reader);
}

template <class Output, class Input, class Translate, class Reader>
Op<Output> keyed(QozSdkClient& client, std::string_view operation, const Input& input, Translate translate,
                 Reader reader) {
  co_return co_await call<Output>(client, operation, InputShape::keyed, input.key, input, translate, reader);
}

template <class Output, class Input, class Translate, class Reader>
Op<Output> bucket_level(QozSdkClient& client, std::string_view operation, const Input& input, Translate translate,
                        Reader reader) {
  co_return co_await call<Output>(client, operation, InputShape::bucket_only, {}, input, translate, reader);
}

// A lookup of the same bucket made on behalf of `input`: it keeps the caller's host and date.
template <class Lookup, class Input>
Lookup lookup_on_behalf_of(const Input& input) {
  Lookup lookup;
  lookup.bucket = input.bucket;
  lookup.options.host_override = input.options.host_override;
  lookup.options.request_date = input.options.request_date;
  return lookup;
}

}  // namespace

// ---- buckets ----------------------------------------------------------------------------------

Op<HeadBucketOutput> head_bucket(QozSdkClient& client, const HeadBucketInput& input) {
  co_return co_await bucket_level<HeadBucketOutput>(client, "HeadBucket", input, trans_head_bucket,
                                                    read_head_bucket_output);
}

Op<ListBucketsOutput> list_buckets(QozSdkClient& client, const ListBucketsInput& input) {
  const CallShape shape{"ListBuckets", InputShape::no_bucket, {}, {}, &input.options};
  co_return co_await run_operation_call<ListBucketsOutput>(
      client, shape, [&input](const QozClientConfig& config) { return trans_list_buckets(input, config); },
      read_list_buckets_output);
}

Op<CreateBucketOutput> create_bucket(QozSdkClient& client, const CreateBucketInput& input) {
  co_return co_await bucket_level<CreateBucketOutput>(client, "CreateBucket", input, trans_create_bucket,
                                                      read_create_bucket_output);
}

Op<DeleteBucketOutput> delete_bucket(QozSdkClient& client, const DeleteBucketInput& input) {
  co_return co_await bucket_level<DeleteBucketOutput>(client, "DeleteBucket", input, trans_delete_bucket,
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
  co_return co_await keyed<GetObjectOutput>(client, "GetObject", input, trans_get_object, read_get_object_output);
}

Op<HeadObjectOutput> head_object(QozSdkClient& client, const HeadObjectInput& input) {
  co_return co_await keyed<HeadObjectOutput>(client, "HeadObject", input, trans_head_object,
                                             read_head_object_output);
}

Op<PutObjectOutput> put_object(QozSdkClient& client, const PutObjectInput& input) {
  co_return co_await keyed<PutObjectOutput>(client, "PutObject", input, trans_put_object, read_put_object_output);
}

Op<PutObjectOutput> put_object_from_buffer(QozSdkClient& client, const PutObjectFromBufferInput& input) {
  co_return co_await keyed<PutObjectOutput>(client, "PutObjectFromBuffer", input, trans_put_object_from_buffer,
                                            read_put_object_output);
}

Op<PutObjectOutput> put_object_from_file(QozSdkClient& client, const PutObjectFromFileInput& input) {
  co_return co_await keyed<PutObjectOutput>(client, "PutObjectFromFile", input, trans_put_object_from_file,
                                            read_put_object_output);
}

Op<CopyObjectOutput> copy_object(QozSdkClient& client, const CopyObjectInput& input) {
  co_return co_await keyed<CopyObjectOutput>(client, "CopyObject", input, trans_copy_object,
                                             read_copy_object_output);
}

Op<GetSymlinkOutput> get_symlink(QozSdkClient& client, const GetSymlinkInput& input) {
  co_return co_await keyed<GetSymlinkOutput>(client, "GetSymlink", input, trans_get_symlink,
                                             read_get_symlink_output);
}

Op<PutSymlinkOutput> put_symlink(QozSdkClient& client, const PutSymlinkInput& input) {
  co_return co_await keyed<PutSymlinkOutput>(client, "PutSymlink", input, trans_put_symlink, read_version_output);
}

Op<DeleteObjectOutput> delete_object(QozSdkClient& client, const DeleteObjectInput& input) {
  co_return co_await keyed<DeleteObjectOutput>(client, "DeleteObject", input, trans_delete_object,
                                               read_delete_object_output);
}

Op<RenameObjectOutput> rename_object(QozSdkClient& client, const RenameObjectInput& input) {
  co_return co_await keyed<RenameObjectOutput>(client, "RenameObject", input, trans_rename_object,
                                               read_info_only_output);
}

Op<SetObjectMetaOutput> set_object_meta(QozSdkClient& client, const SetObjectMetaInput& input) {
  co_return co_await keyed<SetObjectMetaOutput>(client, "SetObjectMeta", input, trans_set_object_meta,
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
  co_return co_await keyed<GetObjectTaggingOutput>(client, "GetObjectTagging", input, trans_get_object_tagging,
                                                   read_get_object_tagging_output);
}

Op<PutObjectTaggingOutput> put_object_tagging(QozSdkClient& client, const PutObjectTaggingInput& input) {
  co_return co_await keyed<PutObjectTaggingOutput>(client, "PutObjectTagging", input, trans_put_object_tagging,
                                                   read_version_output);
}

Op<DeleteObjectTaggingOutput> delete_object_tagging(QozSdkClient& client, const DeleteObjectTaggingInput& input) {
  co_return co_await keyed<DeleteObjectTaggingOutput>(client, "DeleteObjectTagging", input,
                                                      trans_delete_object_tagging, read_info_only_output);
}

Op<DeleteMultiObjectsOutput> delete_multi_objects(QozSdkClient& client, const DeleteMultiObjectsInput& input) {
  co_return co_await bucket_level<DeleteMultiObjectsOutput>(client, "DeleteMultiObjects", input,
                                                            trans_delete_multi_objects,
                                                            read_delete_multi_objects_output);
}

Op<ListObjectVersionsOutput> list_object_versions(QozSdkClient& client, const ListObjectVersionsInput& input) {
  co_return co_await bucket_level<ListObjectVersionsOutput>(client, "ListObjectVersions", input,
                                                            trans_list_object_versions,
                                                            read_list_object_versions_output);
}

Op<ListObjectsType2Output> list_objects_type2(QozSdkClient& client, const ListObjectsType2Input& input) {
  co_return co_await bucket_level<ListObjectsType2Output>(client, "ListObjectsType2", input,
                                                          trans_list_objects_type2, read_list_objects_type2_output);
}

Op<ListObjectsType2Output> list_objects_type2(QozSdkClient& client, const ListObjectsType2Input& input,
                                              ListLeadListener on_lead) {
  auto reader = [&on_lead](QozRequest request, http::Response response, RequestInfo info, UserMeta meta) {
    return read_list_objects_type2_output_with_lead(on_lead, std::move(request), std::move(response),
                                                    std::move(info), std::move(meta));
  };
  co_return co_await bucket_level<ListObjectsType2Output>(client, "ListObjectsType2", input,
                                                          trans_list_objects_type2, reader);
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

// ---- append and modify ------------------------------------------------------------------------

namespace {

struct BodySums {
  std::uint64_t crc64 = 0;
  std::uint64_t length = 0;
};

// The CRC-64 and length of what an append sends: the declared length (or all) of its bytes.
std::optional<BodySums> sums_of(const AppendObjectFromBufferInput& input) {
  BodySums s;
  std::uint64_t left = input.http.content_length >= 0 ? static_cast<std::uint64_t>(input.http.content_length)
                                                      : std::numeric_limits<std::uint64_t>::max();
  if (input.content) {
    for (const auto& chunk : input.content->chunks) {
      const auto n = std::min<std::uint64_t>(left, chunk.bytes.size());
      s.crc64 = base::crc64_update(s.crc64, chunk.bytes.first(static_cast<std::size_t>(n)));
      s.length += n;
      left -= n;
    }
  }
  if (input.http.content_length >= 0 && s.length != static_cast<std::uint64_t>(input.http.content_length)) {
    return std::nullopt;
  }
  return s;
}

std::optional<BodySums> sums_of_file(const std::string& path, std::int64_t declared) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  BodySums s;
  std::uint64_t left = declared >= 0 ? static_cast<std::uint64_t>(declared) : std::numeric_limits<std::uint64_t>::max();
  std::vector<char> buffer(1 << 20);
  while (left > 0 && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size())));
    const auto n = static_cast<std::uint64_t>(in.gcount());
    if (n == 0) break;
    s.crc64 = base::crc64_update(s.crc64, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    s.length += n;
    left -= n;
  }
  if (declared >= 0 && s.length != static_cast<std::uint64_t>(declared)) return std::nullopt;
  return s;
}

// An append is retried after a transport failure. When the failed attempt did reach the service
// (only its answer was lost) the service refuses the retry, because the object already ends where
// this append would end. The append has then happened exactly when the object's CRC-64 is the one
// it was to produce: its answer is made from a HeadObject of the object. Anything else (a refusal
// of the first attempt, the prior CRC-64 unknown, another length or CRC-64) keeps the refusal.
Op<AppendObjectOutput> settle_refused_append(QozSdkClient& client, const AppendObjectBasicInput& input,
                                             QozError refused, std::optional<BodySums> body) {
  const auto* s = refused.server();
  if (s == nullptr || s->status_code != 409 || !body) co_return std::unexpected(std::move(refused));
  const bool prior_known = input.offset == 0 || input.pre_hash_crc64 != 0;
  const auto end = static_cast<std::uint64_t>(input.offset) + body->length;
  const auto next = s->header.find("x-qoz-next-append-offset");
  if (!prior_known || next == s->header.end() || parse_decimal_u64(next->second) != end) {
    co_return std::unexpected(std::move(refused));
  }
  auto head = lookup_on_behalf_of<HeadObjectInput>(input);
  head.key = input.key;
  auto lookup = head_object(client, head);
  auto answer = co_await std::move(lookup);
  const std::uint64_t expected = base::crc64_combine(input.pre_hash_crc64, body->crc64, body->length);
  if (!answer || answer->content_length != static_cast<std::int64_t>(end) || answer->hash_crc64ecma != expected) {
    co_return std::unexpected(std::move(refused));
  }
  QLOG(info, "qv_qoz_sdk::asynchronous::qoz", "append found already applied after a lost answer",
       base::log::kv("bucket", input.bucket), base::log::kv("key", input.key), base::log::kv("offset", input.offset));
  co_return AppendObjectOutput{std::move(answer->request_info), end, expected};
}

// Whether a refused append was a retry: only then may an earlier attempt have landed.
bool refused_retry(const QozResult<AppendObjectOutput>& sent, int attempts) {
  return !sent && attempts > 1 && sent.error().is_server() && sent.error().server()->status_code == 409;
}

}  // namespace

Op<AppendObjectOutput> append_object(QozSdkClient& client, const AppendObjectFromBufferInput& input) {
  int attempts = 0;
  auto counted = [&attempts](const AppendObjectFromBufferInput& in, const QozClientConfig& config) {
    ++attempts;
    return trans_append_object(in, config);
  };
  auto sent = co_await keyed<AppendObjectOutput>(client, "AppendObjectFromBuffer", input, counted,
                                                 read_append_object_output);
  if (!refused_retry(sent, attempts)) co_return sent;
  auto settle = settle_refused_append(client, input, std::move(sent.error()), sums_of(input));
  co_return co_await std::move(settle);
}

Op<AppendObjectOutput> append_object_from_file(QozSdkClient& client, const AppendObjectFromFileInput& input) {
  int attempts = 0;
  auto counted = [&attempts](const AppendObjectFromFileInput& in, const QozClientConfig& config) {
    ++attempts;
    return trans_append_object_from_file(in, config);
  };
  auto sent = co_await keyed<AppendObjectOutput>(client, "AppendObjectFromFile", input, counted,
                                                 read_append_object_output);
  if (!refused_retry(sent, attempts)) co_return sent;
  auto read = base::run_blocking(client.blocking_executor(),
                                 [path = input.file_path, n = input.http.content_length] { return sums_of_file(path, n); });
  const auto sums = co_await std::move(read);
  auto settle = settle_refused_append(client, input, std::move(sent.error()), sums);
  co_return co_await std::move(settle);
}

Op<ModifyObjectOutput> modify_object_from_buffer(QozSdkClient& client, const ModifyObjectFromBufferInput& input) {
  co_return co_await keyed<ModifyObjectOutput>(client, "ModifyObjectFromBuffer", input,
                                               trans_modify_object_from_buffer, read_modify_object_output);
}

Op<ModifyObjectOutput> modify_object_from_file(QozSdkClient& client, const ModifyObjectFromFileInput& input) {
  co_return co_await keyed<ModifyObjectOutput>(client, "ModifyObjectFromFile", input, trans_modify_object_from_file,
                                               read_modify_object_output);
}

// ---- multipart --------------------------------------------------------------------------------

Op<CreateMultipartUploadOutput> create_multipart_upload(QozSdkClient& client, const CreateMultipartUploadInput& input) {
  co_return co_await keyed<CreateMultipartUploadOutput>(client, "CreateMultipartUpload", input,
                                                        trans_create_multipart_upload,
                                                        read_create_multipart_upload_output);
}

Op<UploadPartOutput> upload_part(QozSdkClient& client, const UploadPartInput& input) {
  co_return co_await keyed<UploadPartOutput>(client, "UploadPart", input, trans_upload_part, read_upload_part_output);
}

Op<UploadPartOutput> upload_part_from_buffer(QozSdkClient& client, const UploadPartFromBufferInput& input) {
  co_return co_await keyed<UploadPartOutput>(client, "UploadPartFromBuffer", input, trans_upload_part_from_buffer,
                                             read_upload_part_output);
}

Op<UploadPartOutput> upload_part_from_file(QozSdkClient& client, const UploadPartFromFileInput& input) {
  co_return co_await keyed<UploadPartOutput>(client, "UploadPartFromFile", input, trans_upload_part_from_file,
                                             read_upload_part_output);
}

Op<UploadPartCopyOutput> upload_part_copy(QozSdkClient& client, const UploadPartCopyInput& input) {
  co_return co_await keyed<UploadPartCopyOutput>(client, "UploadPartCopy", input, trans_upload_part_copy,
                                                 read_upload_part_copy_output);
}

Op<CompleteMultipartUploadOutput> complete_multipart_upload(QozSdkClient& client,
                                                            const CompleteMultipartUploadInput& input) {
  co_return co_await keyed<CompleteMultipartUploadOutput>(client, "CompleteMultipartUpload", input,
                                                          trans_complete_multipart_upload,
                                                          read_complete_multipart_upload_output);
}

Op<AbortMultipartUploadOutput> abort_multipart_upload(QozSdkClient& client, const AbortMultipartUploadInput& input) {
  co_return co_await keyed<AbortMultipartUploadOutput>(client, "AbortMultipartUpload", input,
                                                       trans_abort_multipart_upload, read_info_only_output);
}

Op<ListMultipartUploadsOutput> list_multipart_uploads(QozSdkClient& client, const ListMultipartUploadsInput& input) {
  co_return co_await bucket_level<ListMultipartUploadsOutput>(client, "ListMultipartUploads", input,
                                                              trans_list_multipart_uploads,
                                                              read_list_multipart_uploads_output);
}

}  // namespace qoz::sdk
