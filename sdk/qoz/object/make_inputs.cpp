#include "sdk/qoz/object/make_inputs.hpp"

namespace qoz::sdk {

namespace {

template <class Input>
Input named(std::string bucket, std::string key) {
  Input input{};
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  return input;
}

}  // namespace

GetObjectInput make_get_object_input(std::string bucket, std::string key) {
  return named<GetObjectInput>(std::move(bucket), std::move(key));
}

CopyObjectInput make_copy_object_input(std::string bucket, std::string key, std::string src_bucket,
                                       std::string src_key) {
  auto input = named<CopyObjectInput>(std::move(bucket), std::move(key));
  input.src_bucket = std::move(src_bucket);
  input.src_key = std::move(src_key);
  return input;
}

HeadObjectInput make_head_object_input(std::string_view bucket, std::string_view key) {
  return named<HeadObjectInput>(std::string(bucket), std::string(key));
}

PutSymlinkInput make_put_symlink_input(std::string bucket, std::string key, std::string symlink_target_key) {
  auto input = named<PutSymlinkInput>(std::move(bucket), std::move(key));
  input.symlink_target_key = std::move(symlink_target_key);
  return input;
}

SetObjectMetaInput make_set_object_meta_input(std::string bucket, std::string key) {
  return named<SetObjectMetaInput>(std::move(bucket), std::move(key));
}

PutObjectFromFileInput make_put_object_from_file_input(std::string bucket, std::string key) {
  return named<PutObjectFromFileInput>(std::move(bucket), std::move(key));
}

PutObjectInput make_put_object_input(std::string bucket, std::string key) {
  auto input = named<PutObjectInput>(std::move(bucket), std::move(key));
  input.content = std::make_shared<StreamCell>();
  return input;
}

PutObjectFromBufferInput make_put_object_from_buffer_input(std::string bucket, std::string key) {
  return named<PutObjectFromBufferInput>(std::move(bucket), std::move(key));
}

AppendObjectFromFileInput make_append_object_from_file_input(std::string bucket, std::string key) {
  return named<AppendObjectFromFileInput>(std::move(bucket), std::move(key));
}

AppendObjectFromBufferInput make_append_object_from_buffer_input(std::string bucket, std::string key) {
  return named<AppendObjectFromBufferInput>(std::move(bucket), std::move(key));
}

ModifyObjectFromFileInput make_modify_object_from_file_input(std::string_view bucket, std::string_view key) {
  return named<ModifyObjectFromFileInput>(std::string(bucket), std::string(key));
}

ModifyObjectFromBufferInput make_modify_object_from_buffer_input(std::string_view bucket, std::string_view key) {
  return named<ModifyObjectFromBufferInput>(std::string(bucket), std::string(key));
}

void set_transfer_listener(PutObjectBasicInput& input, std::shared_ptr<TransferListener> listener) {
  input.transfer.async_data_transfer_listener = std::move(listener);
}

void set_transfer_listener(AppendObjectBasicInput& input, std::shared_ptr<TransferListener> listener) {
  input.transfer.async_data_transfer_listener = std::move(listener);
}

void set_transfer_listener(ModifyObjectFromFileInput& input, std::shared_ptr<TransferListener> listener) {
  input.async_data_transfer_listener = std::move(listener);
}

}  // namespace qoz::sdk
