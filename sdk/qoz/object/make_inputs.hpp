// Inputs built from the names of a native-client call: the bucket and key (and, for copies and
// symlinks, the other names), every other field at its default for the caller to fill. Where a
// constructor takes std::string the texts are moved in; where it takes std::string_view they are
// copied and the caller's texts stay as they were.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sdk/qoz/object/inputs.hpp"

namespace qoz::sdk {

GetObjectInput make_get_object_input(std::string bucket, std::string key);
// The first two names are the destination, the last two the source.
CopyObjectInput make_copy_object_input(std::string bucket, std::string key, std::string src_bucket,
                                       std::string src_key);
HeadObjectInput make_head_object_input(std::string_view bucket, std::string_view key);
PutSymlinkInput make_put_symlink_input(std::string bucket, std::string key, std::string symlink_target_key);
SetObjectMetaInput make_set_object_meta_input(std::string bucket, std::string key);
// The file path is left empty.
PutObjectFromFileInput make_put_object_from_file_input(std::string bucket, std::string key);
// With an empty stream slot for the caller to fill.
PutObjectInput make_put_object_input(std::string bucket, std::string key);
// The body is left absent.
PutObjectFromBufferInput make_put_object_from_buffer_input(std::string bucket, std::string key);
AppendObjectFromFileInput make_append_object_from_file_input(std::string bucket, std::string key);
// The body is left absent.
AppendObjectFromBufferInput make_append_object_from_buffer_input(std::string bucket, std::string key);
ModifyObjectFromFileInput make_modify_object_from_file_input(std::string_view bucket, std::string_view key);
ModifyObjectFromBufferInput make_modify_object_from_buffer_input(std::string_view bucket, std::string_view key);

// Replaces the input's asynchronous progress listener (nullptr removes it). Dropping the old
// listener releases the caller's reference to it.
void set_transfer_listener(PutObjectBasicInput& input, std::shared_ptr<TransferListener> listener);
void set_transfer_listener(AppendObjectBasicInput& input, std::shared_ptr<TransferListener> listener);
void set_transfer_listener(ModifyObjectFromFileInput& input, std::shared_ptr<TransferListener> listener);

}  // namespace qoz::sdk
