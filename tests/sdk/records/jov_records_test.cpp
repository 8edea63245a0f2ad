#include <gtest/gtest.h>

#include <limits>

#include "sdk/records/jov_error.hpp"
#include "sdk/records/jov_file_outputs.hpp"
#include "sdk/records/jov_file_records.hpp"
#include "sdk/records/jov_multipart_records.hpp"
#include "sdk/records/jov_space_records.hpp"

namespace qoz::sdk::records::jov {
namespace {

// The message without its position suffix.
template <class T>
std::string failure(const Decoded<T>& d) {
  if (d) return "<decoded>";
  return d.error().message;
}

template <class T>
bool starts(const Decoded<T>& d, std::string_view prefix) {
  return !d && d.error().message.starts_with(prefix);
}

TEST(JovErrorRecord, KeysAliasesAndNull) {
  auto a = deserialize_jov_error(R"({"code":"C","message":"M","request_id":"r"})");
  auto b = deserialize_jov_error(R"({"Code":"C","Message":"M","RequestId":"r"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->status.has_value());
  EXPECT_FALSE(a->headers.has_value());

  EXPECT_EQ(failure(deserialize_jov_error(R"({"Code":"a","code":"b"})")), "duplicate field `Code`");
  EXPECT_EQ(failure(deserialize_jov_error(R"({"RequestId":"a","RequestID":"b"})")), "duplicate field `RequestId`");
  EXPECT_TRUE(starts(deserialize_jov_error(R"({"Code":null})"), "invalid type"));
  EXPECT_TRUE(starts(deserialize_jov_error(R"({"Message":1})"), "invalid type"));
  EXPECT_TRUE(starts(deserialize_jov_error(R"({"RequestId":5})"), "invalid type"));
  auto null_id = deserialize_jov_error(R"({"RequestId":null})");
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->request_id.has_value());
  auto arr = deserialize_jov_error(R"(["C"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->code, "C");
  EXPECT_EQ(failure(deserialize_jov_error(R"(["C","M",null,1])")), "trailing characters");
  EXPECT_TRUE(starts(deserialize_jov_error("5"), "invalid type"));
  EXPECT_NE(failure(deserialize_jov_error("5")).find("struct JovError"), std::string::npos);
}

TEST(JovErrorRecord, Envelope) {
  auto wrapped = deserialize_error_envelope(R"({"Error":{"Code":"X"}})");
  ASSERT_TRUE(wrapped && wrapped->error);
  EXPECT_EQ(wrapped->error->code, "X");
  EXPECT_EQ(wrapped->error->message, "");
  for (std::string_view body : {R"({"error":null})", R"({"Error":null})", "{}", R"({"ERROR":{"Code":"X"}})"}) {
    auto e = deserialize_error_envelope(body);
    ASSERT_TRUE(e) << body;
    EXPECT_FALSE(e->error.has_value()) << body;
  }
  EXPECT_EQ(failure(deserialize_error_envelope(R"({"Error":null,"error":null})")), "duplicate field `Error`");
}

TEST(JovTokenRecord, RequiredOptionalAndArrayForms) {
  auto t = deserialize_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":null,"token_type":null,"x":[1]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token, "a");
  EXPECT_EQ(t->refresh_token, "r");
  EXPECT_FALSE(t->expires_in || t->token_type);
  auto full = deserialize_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"Mac"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full->expires_in, 3600u);
  EXPECT_EQ(*full->token_type, "Mac");

  EXPECT_EQ(failure(deserialize_token_response("{}")), "missing field `access_token`");
  EXPECT_EQ(failure(deserialize_token_response(R"({"access_token":"a"})")), "missing field `refresh_token`");
  EXPECT_EQ(failure(deserialize_token_response(R"({"Access_Token":"a","refresh_token":"r"})")),
            "missing field `access_token`");
  EXPECT_EQ(failure(deserialize_token_response(R"({"expires_in":null,"expires_in":1})")), "duplicate field `expires_in`");
  for (std::string_view bad : {R"({"access_token":"a","refresh_token":"r","expires_in":-1})",
                               R"({"access_token":"a","refresh_token":"r","expires_in":1.5})",
                               R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})"}) {
    EXPECT_FALSE(deserialize_token_response(bad)) << bad;
  }
  auto arr = deserialize_token_response(R"(["a","r"])");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->expires_in.has_value());
  EXPECT_EQ(failure(deserialize_token_response(R"(["a"])")), "invalid length 1, expected struct TokenResponse with 4 elements");
  EXPECT_EQ(failure(deserialize_token_response("[]")), "invalid length 0, expected struct TokenResponse with 4 elements");
  EXPECT_EQ(failure(deserialize_token_response(R"(["a","r",1,"t","x"])")), "trailing characters");
}

TEST(JovListFiles, DefaultsAndEntries) {
  for (std::string_view body : {"{}", "[]", " {} \n"}) {
    auto out = deserialize_list_files_output(body);
    ASSERT_TRUE(out) << body;
    EXPECT_EQ(out->max_keys, 0);
    EXPECT_FALSE(out->is_truncated);
    EXPECT_TRUE(out->files.empty() && out->folders.empty());
    EXPECT_EQ(out->response_info, JovResponseInfo{});
  }
  auto page = deserialize_list_files_output(R"({"Prefix":"p/","MaxKeys":2147483647,"IsTruncated":true,
    "NextMarker":"n","Folders":[{"Folder":"p/a/","UpdatedAt":-3},["p/b/",7]],
    "Files":[{"FilePath":"p/f","ETag":"skipped","Etag":"e","HashCrc64Ecma":18446744073709551615,
              "HashCrc32c":null,"Meta":{"k":"1","k":"2"},"Size":5,"Extra":{"a":[1,{"b":2}]}},
             ["i","s","p/g"]]})");
  ASSERT_TRUE(page) << failure(page);
  EXPECT_EQ(page->max_keys, std::numeric_limits<std::int32_t>::max());
  ASSERT_EQ(page->folders.size(), 2u);
  EXPECT_EQ(page->folders[0].updated_at, -3);
  EXPECT_EQ(page->folders[1].folder, "p/b/");
  ASSERT_EQ(page->files.size(), 2u);
  EXPECT_EQ(page->files[0].etag, "e");
  EXPECT_EQ(page->files[0].hash_crc64_ecma, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(page->files[0].hash_crc32c.has_value());
  EXPECT_EQ(page->files[0].meta.at("k"), "2");
  EXPECT_EQ(page->files[1].file_path, "p/g");
  EXPECT_EQ(page->files[1].size, 0);
}

TEST(JovListFiles, Failures) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"Files":[{}]})", "missing field `FilePath`"},
      {R"({"Prefix":"a","Prefix":"b"})", "duplicate field `Prefix`"},
      {R"({"NextMarker":null})", "invalid type"},
      {R"({"Folders":null})", "invalid type"},
      {R"({"MaxKeys":2147483648})", "invalid value"},
      {R"({"Files":[["i","s"]]})", "invalid length 2, expected struct FileInfo with 12 elements"},
      {R"({"Files":[["i","s","p","t","c",null,0,null,0,"e",0,0,"x"]]})", "trailing characters"},
      {R"({"Files":[{"FilePath":"p","HashCrc64Ecma":-1}]})", "invalid value"},
      {R"({"Files":[{"FilePath":"p","HashCrc64Ecma":1.0}]})", "invalid type"},
      {R"({"Files":[{"FilePath":"p","HashCrc64Ecma":"5"}]})", "invalid type"},
      {R"({"Files":[{"FilePath":"p","HashCrc32c":4294967296}]})", "invalid value"},
      {R"({"Files":[{"FilePath":"p","Meta":{"k":1}}]})", "invalid type"},
      {R"({} x)", "trailing characters"},
      {"  ", "EOF while parsing a value"},
      {"\"s\"", "invalid type"},
  };
  for (const auto& [body, prefix] : cases) {
    EXPECT_TRUE(starts(deserialize_list_files_output(body), prefix)) << body << " -> " << failure(deserialize_list_files_output(body));
  }
  // A skipped member may hold nested values; the keys after it are still read.
  auto skipped = deserialize_list_files_output(R"({"x":{"y":{"z":[1,[2]]}},"Prefix":"p"})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->prefix, "p");
}

TEST(JovFolderRecords, DeleteAndRename) {
  auto del = deserialize_delete_folder_output(R"({"FolderPath":"d/"})");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->folder_path, "d/");
  EXPECT_TRUE(del->instance_id.empty() && del->space_id.empty());
  auto ren = deserialize_rename_folder_output(R"({"FilePath":"x","folderPath":"y"})");
  ASSERT_TRUE(ren);
  EXPECT_TRUE(ren->folder_path.empty());
  EXPECT_EQ(failure(deserialize_rename_folder_output(R"({"FolderPath":"a","FolderPath":"a"})")),
            "duplicate field `FolderPath`");
  EXPECT_EQ(failure(deserialize_rename_folder_output(R"(["i","s","f",1,2])")), "trailing characters");
  EXPECT_EQ(failure(deserialize_rename_folder_output(R"({} {})")), "trailing characters");
}

TEST(JovFileOutputs, PutFileOutput) {
  auto only = deserialize_put_file_output(R"({"FilePath":"f"})");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->hash_crc64_ecma, 0u);
  EXPECT_TRUE(only->meta.empty());
  EXPECT_EQ(failure(deserialize_put_file_output("{}")), "missing field `FilePath`");
  EXPECT_TRUE(starts(deserialize_put_file_output(R"({"FilePath":null})"), "invalid type"));
  EXPECT_EQ(failure(deserialize_put_file_output(R"({"FilePath":"f","Etag":"a","Etag":"a"})")), "duplicate field `Etag`");
  auto etag = deserialize_put_file_output(R"({"FilePath":"f","ETag":"x","filepath":"y","Size":9223372036854775807})");
  ASSERT_TRUE(etag);
  EXPECT_TRUE(etag->etag.empty());
  EXPECT_EQ(etag->size, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(starts(deserialize_put_file_output(R"({"FilePath":"f","Size":9223372036854775808})"), "invalid value"));
  EXPECT_EQ(failure(deserialize_put_file_output(R"(["i","s"])")), "invalid length 2, expected struct PutFileOutput with 10 elements");
  auto arr = deserialize_put_file_output(R"(["i","s","p"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->space_id, "s");
  EXPECT_EQ(put_file_output_field_index("ETag"), 10u);
  EXPECT_EQ(put_file_output_field_index("VersionId"), 9u);
}

TEST(JovFileOutputs, RenameCopyAndSetMeta) {
  for (std::string_view body : {"{}", "[]"}) {
    EXPECT_TRUE(deserialize_rename_file_output(body)) << body;
    EXPECT_TRUE(deserialize_copy_file_output(body)) << body;
  }
  auto copy = deserialize_copy_file_output(R"({"CopyToInstanceID":"x","CopyToInstanceId":"i","Status":" success "})");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->copy_to_instance_id, "i");
  EXPECT_EQ(copy->status, " success ");
  EXPECT_EQ(failure(deserialize_set_meta_output("{}")), "missing field `FilePath`");
  EXPECT_EQ(failure(deserialize_set_meta_output(R"(["i","s"])")), "invalid length 2, expected struct SetMetaOutput with 4 elements");
  EXPECT_EQ(failure(deserialize_set_meta_output(R"({"FilePath":"f","UpdatedAt":1,"UpdatedAt":2})")), "duplicate field `UpdatedAt`");
  EXPECT_TRUE(starts(deserialize_set_meta_output(R"({"FilePath":"f","UpdatedAt":"1"})"), "invalid type"));
}

TEST(JovMultipartRecords, UploadPartOutput) {
  EXPECT_EQ(failure(deserialize_upload_part_output("{}")), "missing field `FilePath`");
  EXPECT_EQ(failure(deserialize_upload_part_output(R"({"FilePath":"f"})")), "missing field `PartNumber`");
  EXPECT_EQ(failure(deserialize_upload_part_output(R"({"FilePath":"f","PartNumber":1})")), "missing field `ETag`");
  EXPECT_EQ(failure(deserialize_upload_part_output(R"({"FilePath":"f","PartNumber":1,"Etag":"e"})")), "missing field `ETag`");
  EXPECT_EQ(failure(deserialize_upload_part_output(R"({"ETag":"e","ETag":"e"})")), "duplicate field `ETag`");
  auto ok = deserialize_upload_part_output(R"({"FilePath":"f","PartNumber":-1,"ETag":"e"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->part_number, -1);
  EXPECT_EQ(ok->hash_crc64_ecma, 0u);
  auto arr = deserialize_upload_part_output(R"(["i","s","f",7,"e"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->part_number, 7);
  EXPECT_EQ(failure(deserialize_upload_part_output(R"(["i","s","f",7])")),
            "invalid length 4, expected struct UploadPartOutput with 6 elements");
  EXPECT_EQ(failure(deserialize_upload_part_output(R"(["i"])")),
            "invalid length 2, expected struct UploadPartOutput with 6 elements");
  EXPECT_EQ(failure(deserialize_upload_part_output(R"(["i","s","f",7,"e",0,0])")), "trailing characters");
  for (std::string_view bad : {R"({"FilePath":"f","PartNumber":2147483648,"ETag":"e"})",
                               R"({"FilePath":"f","PartNumber":1.0,"ETag":"e"})",
                               R"({"FilePath":"f","PartNumber":"1","ETag":"e"})"}) {
    EXPECT_FALSE(deserialize_upload_part_output(bad)) << bad;
  }
}

TEST(JovMultipartRecords, InitiateCopyCompleteAbort) {
  auto init = deserialize_initiate_multipart_upload_output(R"({"FilePath":"f","UploadId":""})");
  ASSERT_TRUE(init);
  EXPECT_EQ(failure(deserialize_initiate_multipart_upload_output(R"({"FilePath":"f","UploadID":"u"})")),
            "missing field `UploadId`");
  EXPECT_EQ(failure(deserialize_initiate_multipart_upload_output(R"(["i","s","f"])")),
            "invalid length 3, expected struct InitiateMultipartUploadOutput with 4 elements");
  EXPECT_EQ(failure(deserialize_initiate_multipart_upload_output("[]")),
            "invalid length 2, expected struct InitiateMultipartUploadOutput with 4 elements");

  auto copy = deserialize_upload_part_copy_output(R"(["i","s","f",1])");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->part_number, 1);
  EXPECT_EQ(failure(deserialize_upload_part_copy_output(R"(["i","s","f"])")),
            "invalid length 3, expected struct UploadPartCopyOutput with 7 elements");
  EXPECT_EQ(failure(deserialize_upload_part_copy_output("{}")), "missing field `FilePath`");
  EXPECT_EQ(upload_part_copy_output_field_index("CopySourceVersionID"), 6u);
  EXPECT_EQ(upload_part_copy_output_field_index("CopySourceVersionId"), 7u);

  auto done = deserialize_jov_complete_multipart_upload_output(R"({"FilePath":"","ETag":"x","Meta":null})");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->etag.empty());
  EXPECT_EQ(failure(deserialize_jov_complete_multipart_upload_output("[1]")).substr(0, 12), "invalid type");
  EXPECT_EQ(failure(deserialize_jov_complete_multipart_upload_output(R"(["i"])")),
            "invalid length 2, expected struct CompleteMultipartUploadOutput with 9 elements");

  for (std::string_view body : {"{}", "[]", R"(["i","s","f"])"}) {
    EXPECT_TRUE(deserialize_abort_multipart_upload_output(body)) << body;
  }
}

TEST(JovSpaceRecords, GetSpace) {
  auto empty = deserialize_get_space_output(R"({"Space":{}})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->space.quota || empty->space.usage || empty->space.space_index || empty->space.search);
  EXPECT_EQ(failure(deserialize_get_space_output("{}")), "missing field `Space`");
  EXPECT_TRUE(starts(deserialize_get_space_output(R"({"Space":null})"), "invalid type"));
  EXPECT_EQ(failure(deserialize_get_space_output("[]")), "invalid length 0, expected struct GetSpaceOutput with 1 element");
  EXPECT_TRUE(deserialize_get_space_output("[{}]"));
  EXPECT_EQ(failure(deserialize_get_space_output("[{},{}]")), "trailing characters");

  auto full = deserialize_get_space_output(R"({"RequestId":"r","Space":{
      "InstanceID":"i","SpaceID":"s","OwnerID":"x","OwnerId":"o","Meta":{"k":"1","k":"2"},
      "Index":{"IndexEnabled":true,"MetadataConfiguration":{"KeyWordsMetadataKeys":["a","b","a"]}},
      "Quota":{"Quota":"1024","StorageSizeQuota":"2048","QuotaBypass":true},
      "Usage":{"StorageSizeUsed":"10","storagesizeused":"x"},
      "RecycleBin":{"Enabled":false,"TrashPrefix":".t/"},
      "SourceSpace":["s1","n","d"],
      "Search":{"a":1,"b":[true,null,{"c":"d"}],"a":-2.5,"big":18446744073709551615,"neg":-7},
      "CreatedAt":-5}})");
  ASSERT_TRUE(full) << failure(full);
  const SpaceInfo& s = full->space;
  EXPECT_EQ(s.owner_id, "o");
  EXPECT_EQ(s.meta.at("k"), "2");
  ASSERT_TRUE(s.space_index && s.space_index->metadata_configuration);
  EXPECT_EQ(s.space_index->metadata_configuration->key_words_metadata_keys,
            (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(s.quota->storage_size_quota, "2048");
  EXPECT_TRUE(s.quota->quota_bypass);
  EXPECT_EQ(s.usage->storage_size_used, "10");
  EXPECT_EQ(s.recycle_bin->trash_prefix, ".t/");
  EXPECT_EQ(s.source_space->description, "d");
  ASSERT_TRUE(s.search);
  EXPECT_EQ(s.search->entries.size(), 4u);
  EXPECT_EQ(s.search->entries.at("a").as_double(), -2.5);
  EXPECT_EQ(s.search->entries.at("big").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.search->entries.at("neg").as_int64(), -7);
  EXPECT_EQ(s.search->entries.at("b").as_array().size(), 3u);
  EXPECT_EQ(s.created_at, -5);
}

TEST(JovSpaceRecords, SpaceFailures) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"Space":{"SpaceIndex":null,"Index":{}}})", "duplicate field `SpaceIndex`"},
      {R"({"Space":{"SpaceID":"a","SpaceID":"b"}})", "duplicate field `SpaceID`"},
      {R"({"Space":{"Name":null}})", "invalid type"},
      {R"({"Space":{"Quota":{"Quota":1024}}})", "invalid type"},
      {R"({"Space":{"Quota":{"QuotaBypass":"true"}}})", "invalid type"},
      {R"({"Space":{"RecycleBin":{"Enabled":true,"TrashPrefix":null}}})", "invalid type"},
      {R"({"Space":{"Usage":{"StorageSizeUsed":"1","StorageSizeUsed":"2"}}})", "duplicate field `StorageSizeUsed`"},
      {R"({"Space":{"SourceSpace":["a","b","c","d"]}})", "trailing characters"},
      {R"({"Space":{"Index":{"MetadataConfiguration":null,"MetadataConfiguration":{}}}})",
       "duplicate field `MetadataConfiguration`"},
      {R"({"Space":{"Index":{"MetadataConfiguration":{"KeyWordsMetadataKeys":null}}}})", "invalid type"},
      {R"({"Space":{"Search":[]}})", "invalid type"},
      {R"({"Space":{"Search":{"a":{"b":1}})", "EOF while parsing"},
      {R"({"Space":{"CreatedAt":"1"}})", "invalid type"},
  };
  for (const auto& [body, prefix] : cases) {
    EXPECT_TRUE(starts(deserialize_get_space_output(body), prefix)) << body << " -> " << failure(deserialize_get_space_output(body));
  }
  auto nulls = deserialize_get_space_output(R"({"Space":{"Quota":null,"Usage":null,"Meta":null}})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->space.quota || nulls->space.usage);
  EXPECT_EQ(space_info_field_index("Index"), 8u);
  EXPECT_EQ(space_info_field_index(""), 16u);
}

TEST(JovSpaceRecords, ListSpaces) {
  auto empty = deserialize_list_spaces_output("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->spaces.empty());
  auto arr = deserialize_list_spaces_output(R"([[], "m"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->next_marker, "m");
  auto two = deserialize_list_spaces_output(R"({"Spaces":[{"SpaceID":"a"},["i","b"]],"IsTruncated":true})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->spaces.size(), 2u);
  EXPECT_EQ(two->spaces[1].space_id, "b");
  EXPECT_TRUE(starts(deserialize_list_spaces_output(R"({"Spaces":null})"), "invalid type"));
  EXPECT_TRUE(starts(deserialize_list_spaces_output(R"({"NextMarker":null})"), "invalid type"));
  EXPECT_TRUE(starts(deserialize_list_spaces_output(R"({"Spaces":[{"Name":1}]})"), "invalid type"));
}

}  // namespace
}  // namespace qoz::sdk::records::jov
