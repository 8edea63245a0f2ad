// Reads of the directory adapter: data with ranges and conditions, attributes, file status and
// parts of an open upload, with the answers' damage surfacing as the right errors.
#include "tests/nativeclient/jov_fixture.hpp"

namespace qoz::nc::jovtest {
namespace {

using JovReads = JovAdapterTest;

TEST_F(JovReads, GetObjectWholeRangedAndConditional) {
  const std::string content = "0123456789";
  ASSERT_TRUE(jov->put_file("i1", "s1", "d/f.txt", content));
  const auto get = [&](std::optional<std::string> if_match, std::optional<std::string> range) {
    return run(client->get_object("i1#s1", "d/f.txt", std::nullopt, std::move(if_match), std::move(range),
                                  std::nullopt, std::nullopt));
  };
  auto whole = get(std::nullopt, std::nullopt);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(read_body(*whole->body), content);
  EXPECT_EQ(whole->content_length, 10);
  EXPECT_EQ(whole->hash_crc64ecma, crc64_of(content));
  EXPECT_TRUE(whole->hash_crc32c);
  EXPECT_TRUE(whole->content_range.empty());
  EXPECT_EQ(whole->status_code, 200u);
  EXPECT_FALSE(whole->request_id.empty());
  const std::string etag = whole->etag;
  ASSERT_FALSE(etag.empty());

  auto part = get(std::nullopt, "bytes=2-5");
  ASSERT_TRUE(part);
  EXPECT_EQ(read_body(*part->body), "2345");
  EXPECT_EQ(part->content_range, "bytes 2-5/10");
  EXPECT_EQ(part->content_length, 10) << "the file's size, as x-jov-file-size says";
  EXPECT_EQ(part->status_code, 206u);

  auto odd_range = get(std::nullopt, "bytes=0-1\n");  // not a header value: left out, the whole file comes
  ASSERT_TRUE(odd_range);
  EXPECT_EQ(read_body(*odd_range->body), content);

  EXPECT_TRUE(get(etag, std::nullopt));
  // An empty condition (the read path's etag of an answer that named none) is no condition.
  sent();
  auto unconditioned = get("", std::nullopt);
  ASSERT_TRUE(unconditioned) << unconditioned.error().to_string();
  EXPECT_EQ(read_body(*unconditioned->body), content);
  for (const auto& r : sent()) EXPECT_FALSE(r.header("If-Match"));
  auto stale = get("\"someone-else\"", std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(describe(stale.error()), "412 PreconditionFailed");
}

TEST_F(JovReads, DamagedDownloadsFail) {
  const std::string content(64 * 1024, 'z');
  ASSERT_TRUE(jov->put_file("i1", "s1", "big", content));
  const auto get = [&] {
    return run(client->get_object("i1#s1", "big", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt));
  };
  struct Case {
    const char* name;
    emulator::FaultRule rule;
    std::string body_error;  // prefix of the error the body ends with; empty: the call fails
    std::string call_error;
  };
  const Case cases[] = {
      {"wrong CRC-64", {.operation = "GetFile", .wrong_crc64 = true}, "CRC64 checksum mismatch: expected ", ""},
      {"truncated body", {.operation = "GetFile", .truncate_body_at = 1000}, "body error: ", ""},
      {"malformed CRC-32C", {.operation = "GetFile", .headers = {{"x-jov-file-hash-crc32c", "12a"}}}, "",
       "parse x-jov-file-hash-crc32c with input 12a as CRC32C failed"},
      {"5xx", {.operation = "GetFile", .status = 503}, "", "503 InjectedFault"},
      // A read is resent once on a fresh connection; every answer is dropped here.
      {"dropped connection", {.operation = "GetFile", .count = -1, .drop_connection = true}, "", "http error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jov->faults().add(c.rule);
    auto got = get();
    jov->faults().clear();
    if (!c.call_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(describe(got.error()).starts_with(c.call_error)) << describe(got.error());
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    std::string error;
    read_body(*got->body, &error);
    EXPECT_TRUE(error.starts_with(c.body_error)) << error;
  }
}

TEST_F(JovReads, HeadObjectAndFileStatus) {
  UniWriteOptions options;
  options.content_type = "text/plain";
  UniMetaParameters meta;
  meta.meta = {{"mode", "33188"}, {"uid", "1000"}};
  ASSERT_TRUE(run(client->put_object_from_buffer("i1#s1", "h.txt", UniChunks{http::Chunk::from_string("hello")}, 5,
                                                 options, meta, std::nullopt)));
  auto head = run(client->head_object("i1#s1", "h.txt", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().to_string();
  const auto& o = head->object;
  EXPECT_EQ(o.bucket, "i1#s1");
  EXPECT_EQ(o.key, "h.txt");
  EXPECT_EQ(o.content_length, 5);
  EXPECT_EQ(o.content_type, "text/plain");
  EXPECT_EQ(o.object_type, "file");
  EXPECT_EQ(o.storage_class, UniStorageClass::standard);
  EXPECT_EQ(o.meta, (UniTextMap{{"mode", "33188"}, {"uid", "1000"}}));
  EXPECT_EQ(o.hash_crc64ecma, crc64_of("hello"));
  EXPECT_TRUE(o.hash_crc32c);
  EXPECT_FALSE(o.expires);
  ASSERT_TRUE(o.last_modified);
  EXPECT_LT(std::chrono::abs(*o.last_modified - std::chrono::system_clock::now()), std::chrono::minutes(5));
  EXPECT_FALSE(o.etag.empty());

  auto status = run(client->get_file_status("i1#s1", "h.txt"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->key, "h.txt");
  EXPECT_EQ(status->crc64, std::to_string(crc64_of("hello")));
  EXPECT_TRUE(status->crc32.empty());
  EXPECT_EQ(status->hash_crc32c, std::to_string(*o.hash_crc32c));
  EXPECT_EQ(status->size, 5);
  EXPECT_EQ(status->etag, o.etag);
  EXPECT_EQ(status->last_modified, o.last_modified);

  // Folders are recognised by the marker header the adapter names.
  ASSERT_TRUE(run(client->put_object_from_buffer("i1#s1", "dir/", std::nullopt, 0, {}, std::nullopt, std::nullopt)));
  auto folder = run(client->head_object("i1#s1", "dir/", std::nullopt, std::nullopt));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->header.at(std::string(client->directory_marker_header())), "true");

  auto missing = run(client->get_file_status("i1#s1", "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status_code(), 404);

  jov->faults().add({.operation = "HeadFile", .headers = {{"expires", "tomorrow"}}});
  auto bad_date = run(client->head_object("i1#s1", "h.txt", std::nullopt, std::nullopt));
  ASSERT_FALSE(bad_date);
  EXPECT_EQ(bad_date.error().message(), "parse date time error with input tomorrow");
  jov->faults().add({.operation = "HeadFile", .headers = {{"expires", "Wed, 21 Oct 2026 07:28:00 GMT"}}});
  auto dated = run(client->head_object("i1#s1", "h.txt", std::nullopt, std::nullopt));
  ASSERT_TRUE(dated);
  ASSERT_TRUE(dated->object.expires);
  EXPECT_EQ(*dated->object.expires, UniTime(std::chrono::sys_days{std::chrono::year{2026} / 10 / 21} +
                                            std::chrono::hours{7} + std::chrono::minutes{28}));
}

TEST_F(JovReads, UploadedPartsReadBack) {
  auto up = run(client->create_multipart_upload("i1#s1", "m.bin", {}, std::nullopt));
  ASSERT_TRUE(up) << up.error().to_string();
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(run(client->upload_part_from_buffer("i1#s1", "m.bin", up->upload_id, n,
                                                    UniChunks{http::Chunk::from_string("part-" + std::to_string(n))},
                                                    -1, std::nullopt, std::nullopt)));
  }
  sent();
  auto part = run(client->get_uploaded_part("i1#s1", "m.bin", up->upload_id, 2, "", "bytes=0-3",
                                            std::nullopt, std::nullopt));
  ASSERT_TRUE(part) << part.error().to_string();
  EXPECT_EQ(read_body(*part->body), "part");
  EXPECT_EQ(part->content_range, "bytes 0-3/6");
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].target.find("uploadId=" + up->upload_id), std::string::npos) << requests[0].target;
  EXPECT_NE(requests[0].target.find("partNumber=2"), std::string::npos);
  EXPECT_FALSE(requests[0].header("If-Match")) << "an empty condition is no condition";
  auto absent = run(client->get_uploaded_part("i1#s1", "m.bin", up->upload_id, 3, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt));
  ASSERT_FALSE(absent);
  EXPECT_EQ(describe(absent.error()), "400 InvalidPart");
}

}  // namespace
}  // namespace qoz::nc::jovtest
