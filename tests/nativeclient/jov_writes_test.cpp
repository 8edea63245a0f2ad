// Whole-file uploads and multipart uploads through the directory adapter: byte sources, content
// type and metadata rules, conditions, checksums, and answers that arrive after the data was stored.
#include <filesystem>
#include <fstream>

#include "base/log_capture.hpp"
#include "tests/nativeclient/jov_fixture.hpp"

namespace qoz::nc::jovtest {
namespace {

using JovWrites = JovAdapterTest;

// A stream that yields its pieces, then fails.
class FailingStream final : public UniByteStream {
 public:
  explicit FailingStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  boost::asio::awaitable<UniResult<std::optional<UniChunk>>> next() override {
    if (next_ < pieces_.size()) co_return std::optional(http::Chunk::from_string(pieces_[next_++]));
    co_return std::unexpected(client_error_from_str("local disk gone"));
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

std::string temp_file(const std::string& content) {
  auto path = std::filesystem::temp_directory_path() /
              ("jov-adapter-" + std::to_string(::getpid()) + "-" + std::to_string(content.size()));
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

TEST_F(JovWrites, PutFromEveryByteSource) {
  const std::string file = temp_file("from a local file");
  struct Case {
    const char* name;
    std::function<UniResult<UniPutObjectOutput>(const std::string& key)> put;
    std::string expected;
  };
  const Case cases[] = {
      {"chunks without a length",
       [&](const std::string& k) { return run(client->put_object_from_buffer("i1#s1", k, chunks_of({"hello", "", "-world!"}), -1, {}, std::nullopt, std::nullopt)); },
       "hello-world!"},
      {"no chunks",
       [&](const std::string& k) { return run(client->put_object_from_buffer("i1#s1", k, std::nullopt, -1, {}, std::nullopt, std::nullopt)); },
       ""},
      {"stream",
       [&](const std::string& k) { return run(client->put_object_from_stream("i1#s1", k, make_chunk_stream(chunks_of({"str", "eam"})), 6, {}, std::nullopt, std::nullopt)); },
       "stream"},
      {"stream without a length",
       [&](const std::string& k) { return run(client->put_object_from_stream("i1#s1", k, make_chunk_stream(chunks_of({"chunked"})), -1, {}, std::nullopt, std::nullopt)); },
       "chunked"},
      {"no stream",
       [&](const std::string& k) { return run(client->put_object_from_stream("i1#s1", k, nullptr, -1, {}, std::nullopt, std::nullopt)); },
       ""},
      {"file",
       [&](const std::string& k) { return run(client->put_object_from_file("i1#s1", k, file, -1, std::nullopt, {}, std::nullopt, std::nullopt)); },
       "from a local file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "w/" + std::to_string(n++);
    auto out = c.put(key);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(data(key), c.expected);
    EXPECT_EQ(out->hash_crc64ecma, crc64_of(c.expected));
    EXPECT_TRUE(out->hash_crc32c);
    EXPECT_FALSE(out->etag.empty());
    EXPECT_EQ(out->status_code, 200u);
  }
  std::filesystem::remove(file);

  auto missing_file = run(client->put_object_from_file("i1#s1", "w/x", "/no/such/file", -1, std::nullopt, {},
                                                       std::nullopt, std::nullopt));
  ASSERT_FALSE(missing_file);
  EXPECT_TRUE(missing_file.error().is_client());
  EXPECT_FALSE(jov->file_data("i1", "s1", "w/x"));

  // A source that breaks off stores nothing.
  auto broken = run(client->put_object_from_stream("i1#s1", "w/broken", std::make_unique<FailingStream>(std::vector<std::string>{"part"}), -1,
                                                   {}, std::nullopt, std::nullopt));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("local disk gone"), std::string::npos) << broken.error().message();
  EXPECT_FALSE(jov->file_data("i1", "s1", "w/broken"));
}

TEST_F(JovWrites, ContentTypeAndMetadataRules) {
  struct Case {
    const char* key;
    std::optional<std::string> option_type;
    std::optional<std::string> meta_type;  // with header settings
    std::string expected;
  };
  const Case cases[] = {
      {"ct/a.json", std::nullopt, std::nullopt, "application/json"},  // guessed from the extension
      {"ct/b.json", std::nullopt, "text/plain", "text/plain"},
      {"ct/c.bin", "", "image/png", "image/png"},
      {"ct/d.json", "text/csv", "image/png", "text/csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    UniWriteOptions options;
    options.content_type = c.option_type;
    std::optional<UniMetaParameters> meta;
    if (c.meta_type) {
      meta.emplace();
      meta->content_type = *c.meta_type;
      meta->meta = {{"uid", "7"}};
    }
    ASSERT_TRUE(run(client->put_object_from_buffer("i1#s1", c.key, chunks_of({"{}"}), 2, options, meta, std::nullopt)));
    auto head = run(client->head_object("i1#s1", c.key, std::nullopt, std::nullopt));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->object.content_type, c.expected);
    const UniTextMap expected_meta = meta ? UniTextMap{{"uid", "7"}} : UniTextMap{};
    EXPECT_EQ(head->object.meta, expected_meta);
  }
}

TEST_F(JovWrites, ConditionsQuotaAndStoredAnswers) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "c", "old"));
  auto etag = run(client->head_object("i1#s1", "c", std::nullopt, std::nullopt))->object.etag;
  const auto put = [&](UniWriteOptions options, std::string content = "new") {
    return run(client->put_object_from_buffer("i1#s1", "c", chunks_of({content}), -1, std::move(options),
                                              std::nullopt, std::nullopt));
  };
  UniWriteOptions exclusive;
  exclusive.forbid_overwrite = true;
  auto refused = put(exclusive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "412 PreconditionFailed");
  UniWriteOptions stale;
  stale.if_match = "\"not-it\"";
  EXPECT_EQ(describe(put(stale).error()), "412 PreconditionFailed");
  EXPECT_EQ(data("c"), "old");
  UniWriteOptions current;
  current.if_match = etag;
  EXPECT_TRUE(put(current));
  EXPECT_EQ(data("c"), "new");
  UniWriteOptions both = current;
  both.forbid_overwrite = true;
  EXPECT_EQ(put(both).error().message(), "client error: if_match cannot be used with forbid_overwrite");

  auto over = put({}, std::string(kQuota + 1, 'q'));
  ASSERT_FALSE(over);
  EXPECT_EQ(describe(over.error()), "403 QuotaExceeded");

  // The data is stored but the answer's CRC-32C cannot be read: the put fails with the reader's error.
  struct Damage {
    emulator::FaultRule rule;
    std::string reason;
  };
  const Damage damages[] = {
      {{.operation = "PutFile", .headers = {{"x-jov-file-hash-crc32c", "12a"}}},
       "parse x-jov-file-hash-crc32c with input 12a as CRC32C failed"},
      {{.operation = "PutFile", .headers = {{"x-jov-file-hash-crc32c", "1"}}, .repeat_headers = true},
       "conflicting values for CRC32C header x-jov-file-hash-crc32c"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.reason);
    jov->faults().add(d.rule);
    auto unreadable = put({}, "stored anyway: " + d.reason);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), d.reason);
    EXPECT_EQ(data("c"), "stored anyway: " + d.reason);
  }

  jov->faults().add({.operation = "PutFile", .wrong_crc64 = true});
  auto mismatch = put({}, "checked");
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with("client error: CRC64 checksum mismatch: expected "));
}

TEST_F(JovWrites, ContentMd5IsIgnoredWithOneWarning) {
  const std::string file = temp_file("md5");
  base::log::LogCapture capture("warn");
  EXPECT_TRUE(run(client->put_object_from_file("i1#s1", "m", file, -1, "abc==", {}, std::nullopt, std::nullopt)));
  auto bad = run(client->put_object_from_file("i1s1", "m", file, -1, "abc==", {}, std::nullopt, std::nullopt));
  EXPECT_EQ(bad.error().message(), "invalid namespace");
  auto up = run(client->create_multipart_upload("i1#s1", "mp", {}, std::nullopt));
  ASSERT_TRUE(up) << up.error().to_string();
  EXPECT_TRUE(run(client->upload_part_from_file("i1#s1", "mp", up->upload_id, 1, file, -1, "abc==", std::nullopt,
                                                std::nullopt)));
  std::filesystem::remove(file);
  const std::vector<std::string> expected = {
      "put_object_from_file::content_md5 is ignored for jov client, bucket: i1#s1, key: m",
      "put_object_from_file::content_md5 is ignored for jov client, bucket: i1s1, key: m",
      "upload_part_from_file::content_md5 is ignored for jov client, bucket: i1#s1, key: mp",
  };
  std::vector<std::string> warned;
  for (const auto& e : capture.events()) {
    if (e.message.find("content_md5") == std::string::npos) continue;
    warned.push_back(e.message);
    EXPECT_EQ(e.target, "common");
    EXPECT_EQ(e.field("module"), "qoznativeclient_core::uni_client_jov");
  }
  EXPECT_EQ(warned, expected);
  for (const auto& r : sent()) EXPECT_FALSE(r.header("Content-MD5"));
}

TEST_F(JovWrites, MultipartUploadFromEverySourceCompletesInPartOrder) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "src.bin", "0123456789"));
  UniMetaParameters meta;
  meta.meta = {{"mode", "33261"}};
  auto up = run(client->create_multipart_upload("i1#s1", "mp/data.json", {}, meta));
  ASSERT_TRUE(up) << up.error().to_string();
  ASSERT_FALSE(up->upload_id.empty());
  const std::string file = temp_file("third-from-file");
  const std::string id = up->upload_id;
  // Parts finish out of order; the completion lists them as they finished.
  auto p3 = run(client->upload_part_from_file("i1#s1", "mp/data.json", id, 3, file, -1, std::nullopt, std::nullopt,
                                              std::nullopt));
  auto p1 = run(client->upload_part_from_buffer("i1#s1", "mp/data.json", id, 1, chunks_of({"first", "-"}), 6,
                                                std::nullopt, std::nullopt));
  auto p2 = run(client->upload_part_from_stream("i1#s1", "mp/data.json", id, 2, make_chunk_stream(chunks_of({"second-"})),
                                                -1, std::nullopt, std::nullopt));
  auto p4 = run(client->upload_part_copy("i1#s1", "mp/data.json", "i1#s1", "src.bin", id, 4, "bytes=2-4",
                                         std::nullopt, std::nullopt, std::nullopt));
  std::filesystem::remove(file);
  ASSERT_TRUE(p1 && p2 && p3 && p4);
  EXPECT_EQ(p1->part_number, 1);
  EXPECT_EQ(p3->part_number, 3);
  EXPECT_EQ(p1->hash_crc64ecma, crc64_of("first-"));
  EXPECT_EQ(p4->part_number, 4);
  EXPECT_FALSE(p4->etag.empty());
  auto done = run(client->complete_multipart_upload(
      "i1#s1", "mp/data.json", id,
      {{3, p3->etag}, {1, p1->etag}, {4, p4->etag}, {2, p2->etag}}, false, std::nullopt));
  ASSERT_TRUE(done) << done.error().to_string();
  const std::string whole = "first-second-third-from-file234";
  EXPECT_EQ(data("mp/data.json"), whole);
  EXPECT_EQ(done->hash_crc64ecma, crc64_of(whole));
  EXPECT_TRUE(done->hash_crc32c);
  EXPECT_FALSE(done->etag.empty());
  auto head = run(client->head_object("i1#s1", "mp/data.json", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->object.meta, (UniTextMap{{"mode", "33261"}}));
  // Header settings carry an empty content type, which is sent as such: no guess is made.
  EXPECT_EQ(head->object.content_type, "application/octet-stream");

  // Without header settings the content type is guessed from the extension.
  auto guessed = run(client->create_multipart_upload("i1#s1", "mp/g.json", {}, std::nullopt));
  ASSERT_TRUE(guessed);
  auto only = run(client->upload_part_from_buffer("i1#s1", "mp/g.json", guessed->upload_id, 1, chunks_of({"{}"}), 2,
                                                  std::nullopt, std::nullopt));
  ASSERT_TRUE(only);
  ASSERT_TRUE(run(client->complete_multipart_upload("i1#s1", "mp/g.json", guessed->upload_id, {{1, only->etag}},
                                                    true, std::nullopt)));
  EXPECT_EQ(run(client->head_object("i1#s1", "mp/g.json", std::nullopt, std::nullopt))->object.content_type,
            "application/json");
}

TEST_F(JovWrites, MultipartFailures) {
  const auto start = [&](const std::string& key) {
    auto up = run(client->create_multipart_upload("i1#s1", key, {}, std::nullopt));
    EXPECT_TRUE(up);
    return up ? up->upload_id : std::string{};
  };
  const auto part = [&](const std::string& key, const std::string& id, std::string content) {
    return run(client->upload_part_from_buffer("i1#s1", key, id, 1, chunks_of({content}), -1, std::nullopt,
                                               std::nullopt));
  };
  // Abort: the upload is gone.
  const auto aborted = start("f/aborted");
  auto abort = run(client->abort_multipart_upload("i1#s1", "f/aborted", aborted));
  ASSERT_TRUE(abort) << abort.error().to_string();
  EXPECT_EQ(abort->status_code, 200u);
  EXPECT_EQ(describe(part("f/aborted", aborted, "late").error()), "404 NoSuchUpload");
  EXPECT_EQ(describe(run(client->abort_multipart_upload("i1#s1", "f/aborted", aborted)).error()), "404 NoSuchUpload");

  // A part whose answer names another CRC-64 fails with the part's number.
  const auto id = start("f/x");
  jov->faults().add({.operation = "UploadPart", .wrong_crc64 = true});
  auto mismatch = part("f/x", id, "abc");
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with("client error: CRC64 checksum mismatch for part 1: "))
      << mismatch.error().message();
  auto p = part("f/x", id, "abc");
  ASSERT_TRUE(p);

  // Completing over an existing file with forbid_overwrite, or over another file than if_match
  // names, is refused by the service; the upload stays open.
  ASSERT_TRUE(jov->put_file("i1", "s1", "f/x", "existing"));
  auto refused = run(client->complete_multipart_upload("i1#s1", "f/x", id, {{1, p->etag}}, true, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "412 PreconditionFailed");
  auto stale = run(client->complete_multipart_upload("i1#s1", "f/x", id, {{1, p->etag}}, false, "\"stale\""));
  ASSERT_FALSE(stale);
  EXPECT_EQ(describe(stale.error()), "412 PreconditionFailed");
  EXPECT_EQ(data("f/x"), "existing");

  // A stored completion whose CRC-32C cannot be read fails with the reader's error.
  jov->faults().add({.operation = "CompleteMultipartUpload", .headers = {{"x-jov-file-hash-crc32c", "-1"}}});
  auto unreadable = run(client->complete_multipart_upload("i1#s1", "f/x", id, {{1, p->etag}}, false, std::nullopt));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "parse x-jov-file-hash-crc32c with input -1 as CRC32C failed");
  EXPECT_EQ(data("f/x"), "abc");

  // A part copy answered without an ETag.
  const auto other = start("f/y");
  jov->faults().add({.operation = "UploadPartCopy", .status = 200,
                     .body = R"({"FilePath":"f/y","PartNumber":1,"ETag":"   "})"});
  auto no_etag = run(client->upload_part_copy("i1#s1", "f/y", "i1#s1", "f/x", other, 1, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt));
  ASSERT_FALSE(no_etag);
  EXPECT_EQ(no_etag.error().message(), "invalid response: upload_part_copy response missing ETag");
}

}  // namespace
}  // namespace qoz::nc::jovtest
