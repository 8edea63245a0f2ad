// The object-storage operations of the SDK client, one asynchronous call each. The input is
// borrowed for the whole call; the result is the operation's output or a QozError.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sdk/qoz/auth/presign.hpp"
#include "sdk/qoz/client.hpp"
#include "sdk/qoz/head_bucket_cache.hpp"
#include "sdk/qoz/object/inputs.hpp"
#include "sdk/qoz/reader/outputs.hpp"

namespace qoz::sdk {

template <class T>
using Op = boost::asio::awaitable<QozResult<T>>;

// Buckets.
Op<HeadBucketOutput> head_bucket(QozSdkClient& client, const HeadBucketInput& input);
Op<ListBucketsOutput> list_buckets(QozSdkClient& client, const ListBucketsInput& input);
Op<CreateBucketOutput> create_bucket(QozSdkClient& client, const CreateBucketInput& input);
Op<DeleteBucketOutput> delete_bucket(QozSdkClient& client, const DeleteBucketInput& input);

// Objects.
Op<GetObjectOutput> get_object(QozSdkClient& client, const GetObjectInput& input);
Op<HeadObjectOutput> head_object(QozSdkClient& client, const HeadObjectInput& input);
Op<PutObjectOutput> put_object(QozSdkClient& client, const PutObjectInput& input);
Op<PutObjectOutput> put_object_from_buffer(QozSdkClient& client, const PutObjectFromBufferInput& input);
Op<PutObjectOutput> put_object_from_file(QozSdkClient& client, const PutObjectFromFileInput& input);
Op<CopyObjectOutput> copy_object(QozSdkClient& client, const CopyObjectInput& input);
Op<GetSymlinkOutput> get_symlink(QozSdkClient& client, const GetSymlinkInput& input);
Op<PutSymlinkOutput> put_symlink(QozSdkClient& client, const PutSymlinkInput& input);
Op<DeleteObjectOutput> delete_object(QozSdkClient& client, const DeleteObjectInput& input);
Op<RenameObjectOutput> rename_object(QozSdkClient& client, const RenameObjectInput& input);
Op<SetObjectMetaOutput> set_object_meta(QozSdkClient& client, const SetObjectMetaInput& input);
Op<GetObjectTaggingOutput> get_object_tagging(QozSdkClient& client, const GetObjectTaggingInput& input);
Op<PutObjectTaggingOutput> put_object_tagging(QozSdkClient& client, const PutObjectTaggingInput& input);
Op<DeleteObjectTaggingOutput> delete_object_tagging(QozSdkClient& client, const DeleteObjectTaggingInput& input);
Op<DeleteMultiObjectsOutput> delete_multi_objects(QozSdkClient& client, const DeleteMultiObjectsInput& input);
Op<ListObjectVersionsOutput> list_object_versions(QozSdkClient& client, const ListObjectVersionsInput& input);

// Listing: one page per call, and the call that gathers pages unless `single_page` is set.
Op<ListObjectsType2Output> list_objects_type2(QozSdkClient& client, const ListObjectsType2Input& input);
Op<ListObjectsType2Output> list_objects_type2_helper(QozSdkClient& client, const ListObjectsType2Input& input);

// Append and modify. The offset travels with every attempt, so the service refuses a replayed
// append whose first attempt did land instead of writing the bytes twice.
Op<AppendObjectOutput> append_object(QozSdkClient& client, const AppendObjectFromBufferInput& input);
Op<AppendObjectOutput> append_object_from_file(QozSdkClient& client, const AppendObjectFromFileInput& input);
Op<ModifyObjectOutput> modify_object_from_buffer(QozSdkClient& client, const ModifyObjectFromBufferInput& input);
Op<ModifyObjectOutput> modify_object_from_file(QozSdkClient& client, const ModifyObjectFromFileInput& input);

// Multipart uploads.
Op<CreateMultipartUploadOutput> create_multipart_upload(QozSdkClient& client, const CreateMultipartUploadInput& input);
Op<UploadPartOutput> upload_part(QozSdkClient& client, const UploadPartInput& input);
Op<UploadPartOutput> upload_part_from_buffer(QozSdkClient& client, const UploadPartFromBufferInput& input);
Op<UploadPartOutput> upload_part_from_file(QozSdkClient& client, const UploadPartFromFileInput& input);
Op<UploadPartCopyOutput> upload_part_copy(QozSdkClient& client, const UploadPartCopyInput& input);
Op<CompleteMultipartUploadOutput> complete_multipart_upload(QozSdkClient& client,
                                                            const CompleteMultipartUploadInput& input);
Op<AbortMultipartUploadOutput> abort_multipart_upload(QozSdkClient& client, const AbortMultipartUploadInput& input);
Op<ListMultipartUploadsOutput> list_multipart_uploads(QozSdkClient& client, const ListMultipartUploadsInput& input);

// Signs a URL with the client's current credentials; sends nothing.
Op<PresignUrlOutput> pre_signed_url(QozSdkClient& client, const PresignUrlInput& input);

// GetFileStatus: in a hierarchical bucket the status is built from HeadObject.
// The bucket type comes from the client's HeadBucket cache.
Op<GetFileStatusOutput> get_file_status(QozSdkClient& client, const GetFileStatusInput& input);

}  // namespace qoz::sdk
