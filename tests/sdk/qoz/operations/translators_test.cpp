#include "sdk/qoz/request/translators.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "sdk/qoz/object/make_inputs.hpp"
#include "tests/support/scoped_time_zone.hpp"

namespace qoz::sdk {
namespace {

const QozClientConfig kConfig{};

std::string header(const Translation& t, const std::string& name) {
  const auto it = t->request.header.find(name);
  return it == t->request.header.end() ? "<absent>" : it->second;
}

std::string query(const Translation& t, const std::string& name) {
  if (!t->request.query) return "<no query>";
  const auto it = t->request.query->find(name);
  return it == t->request.query->end() ? "<absent>" : it->second;
}

std::string error_of(const Translation& t) {
  EXPECT_FALSE(t.has_value());
  return t ? std::string() : t.error().message();
}

std::string md5_base64(std::string_view body) {
  const auto d = base::md5(body);
  return base::base64_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

TEST(Translators, GetObjectRangeForms) {
  struct Case {
    std::string range;
    std::int64_t start, end;
    std::string expected;  // Range header, or the error message prefixed with '!'
  };
  const Case cases[] = {
      {"", 0, 99, "bytes=0-99"},      {"", 5, 5, "bytes=5-5"},       {"", 10, 9, "<absent>"},
      {"", 0, -1, "<absent>"},        {"bytes=100-", 1, 2, "bytes=100-"}, {"Bytes=1-2", -1, -1, "!invalid range format"},
      {"0-99", -1, -1, "!invalid range format"},
  };
  for (const auto& c : cases) {
    GetObjectInput in;
    in.bucket = "b";
    in.key = "k";
    in.range = c.range;
    in.range_start = c.start;
    in.range_end = c.end;
    auto t = trans_get_object(in, kConfig);
    if (c.expected.starts_with('!')) {
      EXPECT_EQ(error_of(t), c.expected.substr(1)) << c.range;
    } else {
      ASSERT_TRUE(t) << c.range;
      EXPECT_EQ(header(t, "Range"), c.expected) << c.range << " " << c.start << "-" << c.end;
    }
  }
}

TEST(Translators, GetObjectQueryAndChecks) {
  GetObjectInput in;
  in.bucket = " \tb\t";
  in.key = " k";
  auto plain = trans_get_object(in, kConfig);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->request.bucket, "b");
  EXPECT_EQ(plain->request.key, " k");
  ASSERT_TRUE(plain->request.query);
  EXPECT_TRUE(plain->request.query->empty());
  EXPECT_FALSE(plain->request.transfer);

  in.part_number = 0;
  in.response_content_disposition = "attachment; filename=\xe4\xb8\xad.txt";
  in.doc_src_type = DocSourceType::docx;
  in.doc_dst_type = DocTargetType::pdf;
  QozClientConfig raw;
  raw.disable_header_encoding = true;
  auto t = trans_get_object(in, raw);
  ASSERT_TRUE(t);
  EXPECT_EQ(query(t, "partNumber"), "<absent>");
  EXPECT_EQ(query(t, "response-content-disposition"), "attachment; filename=%E4%B8%AD.txt");
  EXPECT_EQ(query(t, "x-qoz-doc-src-type"), "docx");
  EXPECT_EQ(query(t, "x-qoz-doc-dst-type"), "pdf");
  in.part_number = 3;
  EXPECT_EQ(query(trans_get_object(in, kConfig), "partNumber"), "3");

  // The customer key is checked before the range.
  in.range = "0-1";
  in.ssec.algorithm = "aes256";
  EXPECT_EQ(error_of(trans_get_object(in, kConfig)), "invalid encryption-decryption algorithm");
  in.ssec.algorithm = "AES256";
  in.ssec.key = "key";
  EXPECT_EQ(error_of(trans_get_object(in, kConfig)), "empty ssec key or ssec key md5");
}

TEST(Translators, DatesAreWrittenInUtcWhateverTheMachinesZone) {
  using namespace std::chrono;
  test_support::ScopedTimeZone zone("Asia/Shanghai");
  const UtcTime late_evening = sys_days{2024y / 1 / 9} + 20h + 5min + 3s;
  GetObjectInput in;
  in.bucket = "b";
  in.key = "k";
  in.conditions.if_modified_since = late_evening;
  in.conditions.if_unmodified_since = late_evening + 4h;  // the next day in UTC too
  in.response_expires = late_evening;
  auto t = trans_get_object(in, kConfig);
  ASSERT_TRUE(t);
  EXPECT_EQ(header(t, "If-Modified-Since"), "Tue, 09 Jan 2024 20:05:03 GMT");
  EXPECT_EQ(header(t, "If-Unmodified-Since"), "Wed, 10 Jan 2024 00:05:03 GMT");
  EXPECT_EQ(query(t, "response-expires"), "Tue, 09 Jan 2024 20:05:03 GMT");
}

TEST(Translators, DocumentTypesOutsideTheirTablesAreRefused) {
  EXPECT_EQ(to_string(DocSourceType::xlsx), "xlsx");
  EXPECT_EQ(to_string(DocTargetType::jpg), "jpg");
  EXPECT_EQ(to_string(static_cast<DocSourceType>(6)), "");
  EXPECT_EQ(to_string(static_cast<DocTargetType>(200)), "");

  GetObjectInput in;
  in.bucket = "b";
  in.key = "k";
  in.doc_src_type = static_cast<DocSourceType>(6);
  EXPECT_EQ(error_of(trans_get_object(in, kConfig)), "invalid document source type");
  in.doc_src_type = DocSourceType::doc;
  in.doc_dst_type = static_cast<DocTargetType>(4);
  EXPECT_EQ(error_of(trans_get_object(in, kConfig)), "invalid document target type");
}

TEST(Translators, MarkerQueriesAndHead) {
  GetSymlinkInput symlink{"b", "k", "", {}};
  EXPECT_EQ(query(trans_get_symlink(symlink, kConfig), "symlink"), "");
  EXPECT_EQ(query(trans_get_file_status({"b", "k", {}}, kConfig), "stat"), "");
  GetObjectTaggingInput tagging{"b", "k", "v1", {}};
  EXPECT_EQ(query(trans_get_object_tagging(tagging, kConfig), "versionId"), "v1");
  HeadObjectInput head;
  head.bucket = "b";
  head.key = "k";
  EXPECT_FALSE(trans_head_object(head, kConfig)->request.query);
  head.version_id = "v";
  EXPECT_EQ(trans_head_object(head, kConfig)->request.query->size(), 1U);
  head.ssec.algorithm = "AES256";
  head.ssec.key = "k";
  EXPECT_EQ(error_of(trans_head_object(head, kConfig)), "empty ssec key or ssec key md5");
}

TEST(Translators, Listings) {
  ListObjectsType2Input in;
  in.bucket = "b";
  auto t = trans_list_objects_type2(in, kConfig);
  EXPECT_EQ(*t->request.query, (ParamMap{{"list-type", "2"}, {"fetch-owner", "true"}}));
  EXPECT_TRUE(t->request.header.empty());
  in.max_keys = 0;
  in.fetch_meta = true;
  in.list_meta = true;
  in.prefix = "a/\xe4\xb8\xad";
  auto u = trans_list_objects_type2(in, kConfig);
  EXPECT_EQ(query(u, "max-keys"), "0");
  EXPECT_EQ(query(u, "fetch-meta"), "true");
  EXPECT_EQ(query(u, "prefix"), "a/\xe4\xb8\xad");
  EXPECT_EQ(header(u, "x-qoz-fsx-listmeta"), "v1");
  ListObjectsType2Input single = in;
  single.single_page = true;
  EXPECT_EQ(*trans_list_objects_type2(single, kConfig)->request.query, *u->request.query);

  ListObjectVersionsInput versions;
  versions.bucket = "b";
  versions.key_marker = "k";
  auto v = trans_list_object_versions(versions, kConfig);
  EXPECT_EQ(*v->request.query, (ParamMap{{"versions", ""}, {"key-marker", "k"}}));
  ListMultipartUploadsInput uploads;
  uploads.bucket = "b";
  uploads.max_uploads = 1000;
  EXPECT_EQ(*trans_list_multipart_uploads(uploads, kConfig)->request.query,
            (ParamMap{{"uploads", ""}, {"max-uploads", "1000"}}));
}

TEST(Translators, BucketHeaders) {
  CreateBucketInput in;
  in.bucket = "b ";
  auto bare = trans_create_bucket(in, kConfig);
  EXPECT_TRUE(bare->request.header.empty());
  EXPECT_EQ(bare->request.bucket, "b");
  in.acl.acl = CannedAcl::bucket_owner_entrusted;
  in.az_redundancy = AzRedundancy::multi_az;
  in.bucket_type = BucketType::fns;
  auto t = trans_create_bucket(in, kConfig);
  EXPECT_EQ(header(t, "x-qoz-acl"), "bucket-owner-entrusted");
  EXPECT_EQ(header(t, "x-qoz-az-redundancy"), "multi-az");
  EXPECT_EQ(header(t, "x-qoz-bucket-type"), "fns");
  ListBucketsInput list;
  list.bucket_type = BucketType::hns;
  auto l = trans_list_buckets(list, kConfig);
  EXPECT_EQ(l->request.header, (ParamMap{{"x-qoz-bucket-type", "hns"}}));
  EXPECT_EQ(trans_delete_bucket({"b", {}}, kConfig)->request.method, HttpMethod::del);
}

TEST(Translators, CopySourceEncoding) {
  EXPECT_EQ(*copy_source_header("  media ", "a b/c.txt", ""), "media/a%20b/c.txt");
  EXPECT_EQ(*copy_source_header("media", "a b/c.txt", "ver-7"), "media/a%20b/c.txt?versionId=ver-7");
  EXPECT_EQ(copy_source_header("", "", "").error().message(), "invalid source object name");
  EXPECT_EQ(copy_source_header("   ", "k", "").error().message(), "invalid source bucket name");

  CopyObjectInput in;
  in.bucket = "dst";
  in.key = "k";
  in.src_bucket = "src";
  in.src_key = "s";
  in.tagging_directive = TaggingDirective::copy;
  auto t = trans_copy_object(in, kConfig);
  ASSERT_TRUE(t);
  EXPECT_EQ(header(t, "x-qoz-tagging-directive"), "<absent>");
  EXPECT_EQ(header(t, "x-qoz-tagging"), "<absent>");
  in.sse.algorithm = "KMS";
  EXPECT_EQ(error_of(trans_copy_object(in, kConfig)), "invalid encryption-decryption algorithm");
  in.sse.algorithm = "kms";
  in.ssec.algorithm = "AES256";
  EXPECT_EQ(error_of(trans_copy_object(in, kConfig)), "both ssec and server side encryption are set");
  in.sse.algorithm.clear();
  in.ssec = {};
  in.copy_source_ssec.algorithm = "AES128";
  EXPECT_EQ(error_of(trans_copy_object(in, kConfig)), "invalid copy source encryption-decryption algorithm");
  in.copy_source_ssec.algorithm = "AES256";
  EXPECT_EQ(error_of(trans_copy_object(in, kConfig)), "empty copy source ssec key or ssec key md5");
}

TEST(Translators, PutForms) {
  PutObjectFromBufferInput in;
  in.bucket = "b";
  in.key = "k";
  in.content = ContentBuffer::from_string("hello");
  in.traffic_limit = 0;
  in.object_expires = 0;
  in.meta = {{"x-qoz-meta-a", "1 2"}, {"b", "x"}, {"", "skipped"}};
  auto t = trans_put_object_from_buffer(in, kConfig);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->request.operation, "PutObjectFromBuffer");
  EXPECT_EQ(header(t, "Content-Length"), "5");
  EXPECT_EQ(header(t, "x-qoz-traffic-limit"), "<absent>");
  EXPECT_EQ(header(t, "x-qoz-object-expires"), "0");
  EXPECT_EQ(*t->request.meta_headers, (ParamMap{{"x-qoz-meta-a", "1%202"}, {"x-qoz-meta-b", "x"}}));
  EXPECT_EQ(t->body->length, 5);
  in.http.content_length = 3;
  EXPECT_EQ(header(trans_put_object_from_buffer(in, kConfig), "Content-Length"), "3");

  PutObjectInput stream;
  stream.bucket = "b";
  stream.key = "k";
  stream.content = std::make_shared<StreamCell>(http::make_chunks_source({http::Chunk::from_string("x")}));
  EXPECT_TRUE(trans_put_object(stream, kConfig)->body);
  EXPECT_FALSE(trans_put_object(stream, kConfig)->body);  // a retry finds no stream

  PutSymlinkInput symlink;
  symlink.bucket = "b";
  symlink.key = "l";
  EXPECT_EQ(error_of(trans_put_symlink(symlink, kConfig)), "empty symlink target key");
  symlink.symlink_target_key = "dir/\xc3\xa4.txt";
  EXPECT_EQ(header(trans_put_symlink(symlink, kConfig), "x-qoz-symlink-target"), "dir/%C3%A4.txt");

  RenameObjectInput rename;
  rename.bucket = "b";
  rename.key = "k";
  rename.recursive_mkdir = true;
  EXPECT_EQ(error_of(trans_rename_object(rename, kConfig)), "empty new key");
  rename.new_key = "n k";
  auto r = trans_rename_object(rename, kConfig);
  EXPECT_EQ(*r->request.query, (ParamMap{{"rename", ""}, {"name", "n k"}}));
  EXPECT_EQ(header(r, "x-qoz-recursive-mkdir"), "true");

  SetObjectMetaInput meta;
  meta.bucket = "b";
  meta.key = "k";
  auto m = trans_set_object_meta(meta, kConfig);
  EXPECT_TRUE(m->request.header.empty());
  EXPECT_EQ(*m->request.query, (ParamMap{{"metadata", ""}}));
}

TEST(Translators, JsonBodiesWithContentMd5) {
  DeleteMultiObjectsInput del;
  del.bucket = "b";
  EXPECT_EQ(error_of(trans_delete_multi_objects(del, kConfig)), "empty objects for delete");
  del.objects = {{"a\"b", ""}, {"", "v\x01"}};
  const std::string expected = R"({"Objects":[{"Key":"a\"b"},{"Key":"","VersionId":"v\u0001"}],"Quiet":false})";
  EXPECT_EQ(delete_multi_objects_body(del), expected);
  auto t = trans_delete_multi_objects(del, kConfig);
  ASSERT_TRUE(t);
  EXPECT_EQ(header(t, "Content-MD5"), md5_base64(expected));
  EXPECT_EQ(header(t, "Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(*t->request.query, (ParamMap{{"delete", ""}}));
  EXPECT_EQ(t->request.key, "");

  PutObjectTaggingInput tags;
  tags.bucket = "b";
  tags.key = "k";
  EXPECT_EQ(put_object_tagging_body(tags), R"({"TagSet":{}})");
  EXPECT_EQ(header(trans_put_object_tagging(tags, kConfig), "Content-Length"), "13");
  tags.tags = {{"color", "red"}, {"e", ""}};
  EXPECT_EQ(put_object_tagging_body(tags),
            R"({"TagSet":{"Tags":[{"Key":"color","Value":"red"},{"Key":"e","Value":""}]}})");

  CompleteMultipartUploadInput complete;
  complete.bucket = "b";
  complete.key = "k";
  EXPECT_EQ(error_of(trans_complete_multipart_upload(complete, kConfig)), "empty parts for complete multipart upload");
  complete.parts = {{3, "\"c\""}, {1, "a"}, {2, "b1"}, {2, "b2"}};
  EXPECT_EQ(complete_multipart_upload_body(complete),
            R"({"Parts":[{"PartNumber":1,"ETag":"a"},{"PartNumber":2,"ETag":"b1"},{"PartNumber":2,"ETag":"b2"},)"
            R"({"PartNumber":3,"ETag":"\"c\""}]})");
  EXPECT_EQ(error_of(trans_complete_multipart_upload(complete, kConfig)), "empty upload id");
  complete.upload_id = "u";
  complete.parts.clear();
  complete.complete_all = true;
  auto all = trans_complete_multipart_upload(complete, kConfig);
  ASSERT_TRUE(all);
  EXPECT_EQ(header(all, "x-qoz-complete-all"), "yes");
  EXPECT_FALSE(all->body);
}

TEST(Translators, AppendAndModify) {
  AppendObjectFromBufferInput append;
  append.bucket = " b ";
  append.key = "k";
  append.offset = -1;
  EXPECT_EQ(error_of(trans_append_object(append, kConfig)), "invalid offset for append object");
  append.offset = 0;
  auto none = trans_append_object(append, kConfig);
  EXPECT_EQ(header(none, "Content-Length"), "<absent>");
  EXPECT_FALSE(none->body);
  EXPECT_FALSE(none->request.transfer);
  append.offset = 10;
  append.content = ContentBuffer::from_string("0123456789");
  append.pre_hash_crc64 = 77;
  auto t = trans_append_object(append, kConfig);
  EXPECT_EQ(t->request.operation, "AppendObjectFromBuffer");
  EXPECT_EQ(t->request.bucket, "b");
  EXPECT_EQ(*t->request.query, (ParamMap{{"append", ""}, {"offset", "10"}}));
  EXPECT_EQ(header(t, "Content-Length"), "10");
  EXPECT_EQ(t->request.transfer->init_crc64, std::optional<std::uint64_t>(77));

  ModifyObjectFromBufferInput modify;
  modify.bucket = "b";
  modify.key = "k";
  modify.offset = -1;
  EXPECT_EQ(error_of(trans_modify_object_from_buffer(modify, kConfig)), "invalid offset for modify object");
  modify.offset = 0;
  modify.traffic_limit = 1;
  modify.content = ContentBuffer::from_string("abc");
  modify.content_length = 2;
  auto m = trans_modify_object_from_buffer(modify, kConfig);
  EXPECT_EQ(*m->request.query, (ParamMap{{"modify", ""}, {"offset", "0"}}));
  EXPECT_EQ(header(m, "Content-Length"), "2");
  EXPECT_EQ(header(m, "x-qoz-traffic-limit"), "1");
  EXPECT_EQ(m->request.method, HttpMethod::post);
}

TEST(Translators, MultipartChecksInOrder) {
  UploadPartFromBufferInput part;
  part.bucket = "b";
  part.key = "k";
  part.part_number = -1;
  EXPECT_EQ(error_of(trans_upload_part_from_buffer(part, kConfig)), "empty upload id");
  part.upload_id = "u";
  EXPECT_EQ(error_of(trans_upload_part_from_buffer(part, kConfig)), "invalid part number");
  part.part_number = 0;
  part.content = ContentBuffer::from_string("0123456789");
  auto t = trans_upload_part_from_buffer(part, kConfig);
  EXPECT_EQ(query(t, "partNumber"), "0");
  EXPECT_EQ(header(t, "Content-Length"), "10");
  part.content_length = 4;
  EXPECT_EQ(header(trans_upload_part_from_buffer(part, kConfig), "Content-Length"), "4");

  UploadPartCopyInput copy;
  copy.bucket = "b";
  copy.key = "k";
  copy.copy_source_range = "0-99";
  EXPECT_EQ(error_of(trans_upload_part_copy(copy, kConfig)), "invalid copy source range format");
  copy.copy_source_range.clear();
  EXPECT_EQ(error_of(trans_upload_part_copy(copy, kConfig)), "invalid source object name");
  copy.src_key = "a b/c";
  copy.src_bucket = "src";
  copy.src_version_id = "abc";
  copy.copy_source_range_start = 5;
  copy.copy_source_range_end = 4;
  EXPECT_EQ(error_of(trans_upload_part_copy(copy, kConfig)), "empty upload id");
  copy.upload_id = "u";
  copy.part_number = 2;
  auto c = trans_upload_part_copy(copy, kConfig);
  EXPECT_EQ(header(c, "x-qoz-copy-source"), "src/a%20b/c?versionId=abc");
  EXPECT_EQ(header(c, "x-qoz-copy-source-range"), "<absent>");
  copy.copy_source_range_start = 0;
  copy.copy_source_range_end = 99;
  EXPECT_EQ(header(trans_upload_part_copy(copy, kConfig), "x-qoz-copy-source-range"), "bytes=0-99");

  CreateMultipartUploadInput create;
  create.bucket = "b";
  create.key = "k";
  create.sse.algorithm = "kms";
  create.ssec.algorithm = "AES256";
  EXPECT_EQ(error_of(trans_create_multipart_upload(create, kConfig)), "both ssec and server side encryption are set");
  create.ssec = {};
  create.encoding_type = "url";
  EXPECT_EQ(*trans_create_multipart_upload(create, kConfig)->request.query,
            (ParamMap{{"uploads", ""}, {"encoding-type", "url"}}));
  EXPECT_EQ(error_of(trans_abort_multipart_upload({"b", "k", "", {}}, kConfig)), "empty upload id");
}

TEST(Translators, DefaultInputsSendOnlyTheirFixedParts) {
  auto get = new_get_object_input();
  EXPECT_EQ(get.range_start, -1);
  EXPECT_EQ(get.part_number, -1);
  get.bucket = "b";
  get.key = "k";
  auto g = trans_get_object(get, kConfig);
  EXPECT_TRUE(g->request.header.empty());
  EXPECT_TRUE(g->request.query->empty());
  auto put = new_put_object_from_buffer_input();
  EXPECT_EQ(put.http.content_length, -1);
  EXPECT_EQ(put.object_expires, -1);
  put.bucket = "b";
  put.key = "k";
  auto p = trans_put_object_from_buffer(put, kConfig);
  EXPECT_TRUE(p->request.header.empty());
  EXPECT_FALSE(p->request.meta_headers);
  EXPECT_FALSE(p->body);
  auto append = new_append_object_basic_input();
  EXPECT_EQ(append.offset, 0);
  EXPECT_EQ(append.pre_hash_crc64, 0U);
  EXPECT_EQ(new_modify_object_from_file_input().content_length, -1);
  EXPECT_EQ(new_list_objects_type2_input().max_keys, -1);
  auto modify = new_modify_object_from_buffer_input();
  EXPECT_EQ(modify.offset, 0);
  EXPECT_EQ(modify.content_length, -1);
  EXPECT_EQ(modify.pre_hash_crc64, 0U);
  EXPECT_FALSE(modify.content);
  modify.bucket = "b";
  modify.key = "k";
  auto m = trans_modify_object_from_buffer(modify, kConfig);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->request.header.empty());
  EXPECT_EQ(*m->request.query, (ParamMap{{"modify", ""}, {"offset", "0"}}));
  EXPECT_FALSE(m->body);
  const auto credentials = new_qoz_credentials("AK", "SK", "token");
  EXPECT_EQ(credentials.use_count(), 1);
  EXPECT_EQ(credentials->access_key_id, "AK");
  EXPECT_EQ(credentials->secret_access_key, "SK");
  EXPECT_EQ(credentials->security_token, "token");
}

TEST(Translators, DeleteQueries) {
  DeleteObjectInput in;
  in.bucket = "b";
  in.key = "k";
  auto plain = trans_delete_object(in, kConfig);
  EXPECT_FALSE(plain->request.query);
  EXPECT_TRUE(plain->request.header.empty());
  in.recursive = true;
  in.skip_trash = true;
  EXPECT_EQ(*trans_delete_object(in, kConfig)->request.query,
            (ParamMap{{"recursive", "true"}, {"skipTrash", "true"}}));
  EXPECT_EQ(query(trans_delete_object_tagging({"b", "k", "", {}}, kConfig), "tagging"), "");
}

class NullListener final : public TransferListener {
 public:
  void on_transfer(const DataTransferStatus&) override {}
};

TEST(InputConstructors, NamesInOrderAndDefaultsElsewhere) {
  const std::string bucket = "b";
  const std::string key = "dir/k";
  const auto head = make_head_object_input(bucket, key);
  EXPECT_EQ(head.bucket, "b");
  EXPECT_EQ(head.key, "dir/k");
  EXPECT_EQ(bucket, "b");  // copied, not taken
  EXPECT_EQ(key, "dir/k");

  const auto copy = make_copy_object_input("dst-b", "dst-k", "src-b", "src-k");
  EXPECT_EQ(copy.bucket, "dst-b");
  EXPECT_EQ(copy.key, "dst-k");
  EXPECT_EQ(copy.src_bucket, "src-b");
  EXPECT_EQ(copy.src_key, "src-k");
  EXPECT_EQ(copy.object_expires, -1);
  EXPECT_FALSE(copy.metadata_directive);
  EXPECT_EQ(header(trans_copy_object(copy, kConfig), "x-qoz-copy-source"), "src-b/src-k");

  const auto symlink = make_put_symlink_input("b", "link", "target");
  EXPECT_EQ(symlink.symlink_target_key, "target");
  EXPECT_TRUE(symlink.symlink_target_bucket.empty());
  EXPECT_TRUE(make_set_object_meta_input("b", "k").meta.empty());
  EXPECT_TRUE(make_put_object_from_file_input("b", "k").file_path.empty());
  EXPECT_FALSE(make_put_object_from_buffer_input("b", "k").content);
  EXPECT_FALSE(make_append_object_from_buffer_input("b", "k").content);
  EXPECT_EQ(make_append_object_from_file_input("b", "k").object_expires, -1);
  EXPECT_EQ(make_modify_object_from_file_input(bucket, key).content_length, -1);
  EXPECT_EQ(make_modify_object_from_buffer_input(bucket, key).key, "dir/k");
  EXPECT_EQ(make_get_object_input("b", "k").range_start, -1);

  // The stream slot is there, empty, for the caller to fill.
  auto put = make_put_object_input("b", "k");
  ASSERT_TRUE(put.content);
  EXPECT_FALSE(put.content->take());
  put.content->put(http::make_chunks_source({http::Chunk::from_string("x")}));
  EXPECT_TRUE(put.content->take());
}

TEST(InputConstructors, TransferListenerIsReplacedAndReleased) {
  auto first = std::make_shared<NullListener>();
  auto second = std::make_shared<NullListener>();
  auto append = make_append_object_from_file_input("b", "k");
  set_transfer_listener(append, first);
  EXPECT_EQ(append.transfer.async_data_transfer_listener, first);
  set_transfer_listener(append, second);
  EXPECT_EQ(first.use_count(), 1);  // the input let go of the old one
  auto modify = make_modify_object_from_file_input("b", "k");
  set_transfer_listener(modify, second);
  EXPECT_EQ(modify.async_data_transfer_listener, second);
  set_transfer_listener(modify, nullptr);
  set_transfer_listener(append, nullptr);
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace
}  // namespace qoz::sdk
