// The object-storage back end against qoz-emulator over real HTTP.
#include "nativeclient/backend/qoz_uni_client.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "emulator/emulator.hpp"
#include "sdk/qoz/client.hpp"
#include "tests/support/byte_streams.hpp"
#include "tests/support/qoz_emulator_backend.hpp"
#include "tests/support/qoz_emulator_client.hpp"

namespace qoz::nc {
namespace {

using testing::make_chunk_stream;
using testing::read_all;
using emulator::FaultRule;

FaultRule fault(std::string operation, const std::function<void(FaultRule&)>& shape) {
  FaultRule r;
  r.operation = std::move(operation);
  shape(r);
  return r;
}

UniChunks chunks_of(std::initializer_list<std::string_view> parts) {
  UniChunks out;
  for (auto p : parts) out.push_back(UniChunk::from_string(std::string(p)));
  return out;
}

class QozBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emu = test_support::start_qoz_emulator({"bkt"}, {"tree"});
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    client_ = make_client(3);
    ASSERT_TRUE(client_);
  }

  void TearDown() override {
    for (auto& c : {client_, other_}) {
      if (c) (void)base::block_on(runtime_.executor(), c->close());
    }
  }

  std::shared_ptr<QozUniClient> make_client(std::int64_t retries) {
    auto c = test_support::new_qoz_emulator_backend(*emu_, runtime_.executor(), retries);
    EXPECT_TRUE(c) << c.error().to_string();
    return c ? *c : nullptr;
  }

  template <class T>
  UniResult<T> run(UniFuture<T> op) {
    auto r = base::block_on(runtime_.executor(), std::move(op));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  UniResult<std::string> body_of(UniGetObjectOutput& out) {
    auto r = base::block_on(runtime_.executor(), read_all(*out.body));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  UniResult<UniPutObjectOutput> put(std::string key, std::string data, UniWriteOptions options = {},
                                    std::optional<UniMetaParameters> meta = std::nullopt) {
    const auto n = static_cast<std::int64_t>(data.size());
    return run(client_->put_object_from_buffer("bkt", std::move(key), chunks_of({data}), n, std::move(options),
                                               std::move(meta), std::nullopt));
  }

  std::size_t count_requests(std::string_view operation) const {
    std::size_t n = 0;
    for (const auto& r : emu_->requests()) n += r.operation == operation;
    return n;
  }
  std::optional<std::string> last_header(std::string_view operation, std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& r : emu_->requests()) {
      if (r.operation == operation) found = r.header(name);
    }
    return found;
  }

  std::filesystem::path temp_file(const std::string& data) {
    auto path = std::filesystem::temp_directory_path() /
                fmt::format("qoz-backend-test-{}-{}", ::getpid(), files_.size());
    std::ofstream(path, std::ios::binary) << data;
    files_.push_back(path);
    return path;
  }
  ~QozBackendTest() override {
    for (auto& f : files_) std::filesystem::remove(f);
  }

  base::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1, .name = "nc-test"}};
  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<QozUniClient> client_;
  std::shared_ptr<QozUniClient> other_;
  std::vector<std::filesystem::path> files_;
};

// Every key shape travels intact through writes, reads, listings, copies, renames and deletes:
// a "#" or "?" in a key must never cut the URL and act on another object.
TEST_F(QozBackendTest, KeysWithReservedAndNonAsciiCharactersRoundTrip) {
  const std::vector<std::string> keys = {"plain.txt",        "dir/a b.txt", "hash#frag",     "what?q=1&x=2",
                                         "100%25 and % sign", "中文/名字.txt", "dir/mix #?% 中+"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    UniMetaParameters meta;
    meta.meta = {{"color", "red"}};
    auto put_out = run(client_->put_object_from_buffer("bkt", key, chunks_of({"ab", "cd", "e"}), 5, {}, meta,
                                                       std::nullopt));
    ASSERT_TRUE(put_out) << put_out.error().to_string();
    EXPECT_EQ(put_out->hash_crc64ecma, base::crc64("abcde"));
    EXPECT_TRUE(put_out->hash_crc32c);
    EXPECT_EQ(put_out->status_code, 200u);
    EXPECT_FALSE(put_out->request_id.empty());
    EXPECT_EQ(emu_->object_data("bkt", key), "abcde");

    auto head = run(client_->head_object("bkt", key, std::nullopt, std::nullopt));
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(head->object.bucket, "bkt");
    EXPECT_EQ(head->object.key, key);
    EXPECT_EQ(head->object.content_length, 5);
    EXPECT_EQ(head->object.meta.at("color"), "red");
    EXPECT_EQ(head->object.hash_crc64ecma, base::crc64("abcde"));

    auto got = run(client_->get_object("bkt", key, std::nullopt, std::nullopt, "bytes=1-3", std::nullopt,
                                       std::nullopt));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(body_of(*got).value_or("?"), "bcd");
    EXPECT_EQ(got->content_range, "bytes 1-3/5");
    EXPECT_EQ(got->content_length, 3);

    auto listed = run(client_->list_objects("bkt", key, -1, "", "", "", false));
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->contents.size(), 1u);
    EXPECT_EQ(listed->contents[0].key, key);
    EXPECT_EQ(listed->contents[0].bucket, "bkt");

    auto copied = run(client_->copy_object("bkt", key + ".copy", "bkt", key, std::nullopt, std::nullopt, {},
                                           std::nullopt, std::nullopt));
    ASSERT_TRUE(copied) << copied.error().to_string();
    EXPECT_FALSE(copied->etag.empty());
    auto renamed = run(client_->rename_object("bkt", key + ".copy", key + ".moved", false, false));
    ASSERT_TRUE(renamed) << renamed.error().to_string();
    EXPECT_EQ(emu_->object_data("bkt", key + ".moved"), "abcde");
    EXPECT_FALSE(emu_->object_data("bkt", key + ".copy"));

    ASSERT_TRUE(run(client_->delete_object("bkt", key, std::nullopt, std::nullopt, false)));
    EXPECT_FALSE(emu_->object_data("bkt", key));
    EXPECT_EQ(emu_->object_data("bkt", key + ".moved"), "abcde");
  }
}

// Service errors keep their fields; refusals are answered without any request.
TEST_F(QozBackendTest, ServiceErrorsAndRefusals) {
  auto missing = run(client_->get_object("bkt", "nope", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is_server());
  EXPECT_EQ(missing.error().status_code(), 404);
  EXPECT_EQ(missing.error().code(), "NoSuchKey");
  EXPECT_FALSE(missing.error().server()->request_id.empty());
  EXPECT_NE(missing.error().server()->request_url.find("/nope"), std::string::npos);
  auto head = run(client_->head_object("bkt", "nope", std::nullopt, std::nullopt));
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().is_not_found());
  auto no_bucket = run(client_->list_objects("nobucket", "", -1, "", "", "", false));
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().status_code(), 404);
  ASSERT_TRUE(put("etagged", "x"));
  auto stale = run(client_->delete_object("bkt", "etagged", std::nullopt, "\"stale\"", false));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status_code(), 412);
  auto gone = run(client_->delete_object("bkt", "never-there", std::nullopt, "\"any\"", false));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status_code(), 404);

  emu_->clear_requests();
  auto message = [](auto result) { return result ? std::string("(succeeded)") : result.error().message(); };
  UniWriteOptions with_sse;
  with_sse.sse = UniSseServiceManaged{};
  UniWriteOptions with_if_match;
  with_if_match.if_match = "\"e\"";
  const std::vector<std::pair<std::string, std::function<std::string()>>> refusals = {
      {"get_namespace not supported for qoz client", [&] { return message(run(client_->get_namespace("i", "s"))); }},
      {"list_namespaces not supported for qoz client",
       [&] { return message(run(client_->list_namespaces("i", 10, "", "", ""))); }},
      {"get_bucket_quota not supported for qoz client", [&] { return message(run(client_->get_bucket_quota("bkt"))); }},
      {"do_head_uploaded_part is not supported for qoz client",
       [&] { return message(run(client_->head_uploaded_part("bkt", "k", "u", 1, std::nullopt))); }},
      {"head_uploaded_part::upload_id is empty",
       [&] { return message(run(client_->head_uploaded_part("bkt", "k", "", 0, std::nullopt))); }},
      {"head_uploaded_part::part_number is less than 0",
       [&] { return message(run(client_->head_uploaded_part("bkt", "k", "u", 0, std::nullopt))); }},
      {"get_uploaded_part::upload_id is empty",
       [&] {
         return message(run(client_->get_uploaded_part("bkt", "k", "", 0, std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt)));
       }},
      {"get_uploaded_part::part_number is less than 0",
       [&] {
         return message(run(client_->get_uploaded_part("bkt", "k", "u", -1, std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt)));
       }},
      {"put_symlink::sse|if_match is not supported for qoz client",
       [&] { return message(run(client_->put_symlink("bkt", "l", "", "t", with_sse, std::nullopt))); }},
      {"put_symlink::sse|if_match is not supported for qoz client",
       [&] { return message(run(client_->put_symlink("bkt", "l", "", "t", with_if_match, std::nullopt))); }},
      {"append_object_from_buffer::sse is not supported for qoz client",
       [&] {
         return message(run(client_->append_object_from_buffer("bkt", "a", chunks_of({"x"}), 1, 0, std::nullopt,
                                                               with_sse, std::nullopt)));
       }},
      {"append_object_from_file::sse is not supported for qoz client",
       [&] {
         return message(run(client_->append_object_from_file("bkt", "a", "/nonexistent", 1, 0, std::nullopt,
                                                             with_sse, std::nullopt)));
       }},
      {"empty new key", [&] { return message(run(client_->rename_object("bkt", "a", "", false, false))); }},
      {"invalid range format",
       [&] {
         return message(run(client_->get_object("bkt", "etagged", std::nullopt, std::nullopt, "0-99", std::nullopt,
                                                std::nullopt)));
       }},
  };
  for (const auto& [expected, call] : refusals) EXPECT_EQ(call(), expected);
  EXPECT_TRUE(emu_->requests().empty()) << emu_->requests().front().operation;
  EXPECT_EQ(client_->directory_marker_header(), "x-qoz-directory");
  EXPECT_FALSE(client_->is_directory_service());
}

TEST_F(QozBackendTest, WritesFromStreamAndFileWithOptions) {
  UniWriteOptions options;
  options.storage_class = "IA";
  options.canned_acl = "no-such-acl";
  options.forbid_overwrite = true;
  UniMetaParameters meta;
  meta.content_type = "text/plain";
  meta.cache_control = "no-cache";
  auto streamed = run(client_->put_object_from_stream("bkt", "s.bin", make_chunk_stream(chunks_of({"str", "eam"})), 6,
                                                      options, meta, std::nullopt));
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EXPECT_EQ(emu_->object_data("bkt", "s.bin"), "stream");
  EXPECT_EQ(last_header("PutObject", "x-qoz-storage-class"), "IA");
  EXPECT_EQ(last_header("PutObject", "x-qoz-forbid-overwrite"), "true");
  EXPECT_EQ(last_header("PutObject", "Content-Type"), "text/plain");
  EXPECT_FALSE(last_header("PutObject", "x-qoz-acl"));
  EXPECT_NE(last_header("PutObject", "User-Agent").value_or("").find("qoz/nativeclient/1.1.21"), std::string::npos);

  auto again = run(client_->put_object_from_stream("bkt", "s.bin", make_chunk_stream(chunks_of({"x"})), 1, options,
                                                   std::nullopt, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status_code(), 409);
  EXPECT_EQ(emu_->object_data("bkt", "s.bin"), "stream");

  const auto path = temp_file("from a file");
  UniWriteOptions lower;
  lower.storage_class = "standard";
  lower.content_type = "application/x-test";
  auto filed = run(client_->put_object_from_file("bkt", "f.txt", path.string(), -1, std::nullopt, lower, meta,
                                                 std::nullopt));
  ASSERT_TRUE(filed) << filed.error().to_string();
  EXPECT_EQ(emu_->object_data("bkt", "f.txt"), "from a file");
  EXPECT_FALSE(last_header("PutObject", "x-qoz-storage-class"));
  EXPECT_EQ(last_header("PutObject", "Content-Type"), "application/x-test");

  auto unreadable = run(client_->put_object_from_file("bkt", "g.txt", "/nonexistent/file", -1, std::nullopt, {},
                                                      std::nullopt, std::nullopt));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is_client());
}

// Appends chain by offset and CRC-64; the answer gives the next offset.
TEST_F(QozBackendTest, AppendsChainOffsetsAndChecksums) {
  auto first = run(client_->append_object_from_buffer("bkt", "log", chunks_of({"ab"}), 2, std::nullopt, std::nullopt,
                                                      {}, std::nullopt));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->next_append_offset, 2u);
  EXPECT_EQ(first->hash_crc64ecma, base::crc64("ab"));
  auto second = run(client_->append_object_from_buffer("bkt", "log", chunks_of({"c", "d"}), 2, 2,
                                                       first->hash_crc64ecma, {}, std::nullopt));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->next_append_offset, 4u);
  EXPECT_EQ(second->hash_crc64ecma, base::crc64("abcd"));
  const auto path = temp_file("ef");
  auto third = run(client_->append_object_from_file("bkt", "log", path.string(), -1, 4, second->hash_crc64ecma, {},
                                                    std::nullopt));
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(third->next_append_offset, 6u);
  EXPECT_EQ(emu_->object_data("bkt", "log"), "abcdef");

  auto stale = run(client_->append_object_from_buffer("bkt", "log", chunks_of({"zz"}), 2, 4, std::nullopt, {},
                                                      std::nullopt));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status_code(), 409);
  EXPECT_EQ(emu_->object_data("bkt", "log"), "abcdef");
  auto negative = run(client_->append_object_from_buffer("bkt", "log", chunks_of({"zz"}), 2, -1, std::nullopt, {},
                                                         std::nullopt));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "invalid offset for append object");
}

// A write whose answer carries a malformed or repeated, differing CRC-32C header fails with the
// header reader's error, although the data was stored.
TEST_F(QozBackendTest, BadCrc32cAnswerAfterAStoreFailsTheWrite) {
  struct Case {
    const char* operation;
    std::string value;
    bool repeat;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"PutObject", "7", true, "conflicting values for CRC32C header x-qoz-hash-crc32c"},
      {"PutObject", "abc", false, "parse x-qoz-hash-crc32c with input abc as CRC32C failed"},
      {"AppendObject", "-1", false, "parse x-qoz-hash-crc32c with input -1 as CRC32C failed"},
      {"CompleteMultipartUpload", "9", true, "conflicting values for CRC32C header x-qoz-hash-crc32c"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const std::string key = fmt::format("crc-{}", n++);
    std::string upload_id;
    std::string part_etag;
    if (std::string_view(c.operation) == "CompleteMultipartUpload") {
      auto created = run(client_->create_multipart_upload("bkt", key, {}, std::nullopt));
      ASSERT_TRUE(created);
      upload_id = created->upload_id;
      auto part = run(client_->upload_part_from_buffer("bkt", key, upload_id, 1, chunks_of({"data"}), 4, std::nullopt,
                                                       std::nullopt));
      ASSERT_TRUE(part);
      part_etag = part->etag;
    }
    emu_->faults().add(fault(c.operation, [&](FaultRule& r) {
      r.headers = {{"x-qoz-hash-crc32c", c.value}};
      r.repeat_headers = c.repeat;
    }));
    UniError error = client_error_from_str("not run");
    if (std::string_view(c.operation) == "PutObject") {
      error = put(key, "data").error();
    } else if (std::string_view(c.operation) == "AppendObject") {
      error = run(client_->append_object_from_buffer("bkt", key, chunks_of({"data"}), 4, 0, std::nullopt, {},
                                                     std::nullopt))
                  .error();
    } else {
      error = run(client_->complete_multipart_upload("bkt", key, upload_id, {{1, part_etag}}, false, std::nullopt))
                  .error();
    }
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(emu_->object_data("bkt", key), "data");
  }

  // A read fails the same way.
  emu_->faults().add(fault("GetObject", [](FaultRule& r) {
    r.headers = {{"x-qoz-hash-crc32c", "7"}};
    r.repeat_headers = true;
  }));
  auto read = run(client_->get_object("bkt", "crc-0", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "conflicting values for CRC32C header x-qoz-hash-crc32c");
}

TEST_F(QozBackendTest, MultipartUploadFromEveryBodyKind) {
  UniWriteOptions options;
  options.storage_class = "IA";
  options.sse = UniSseKms{"key-1"};
  auto created = run(client_->create_multipart_upload("bkt", "big", options, std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(last_header("CreateMultipartUpload", "x-qoz-storage-class"), "IA");
  EXPECT_EQ(last_header("CreateMultipartUpload", "x-qoz-server-side-encryption"), "kms");
  EXPECT_EQ(last_header("CreateMultipartUpload", "x-qoz-server-side-encryption-kms-key-id"), "key-1");
  const std::string id = created->upload_id;

  auto p3 = run(client_->upload_part_from_buffer("bkt", "big", id, 3, chunks_of({"33", "3"}), 3, std::nullopt,
                                                 UniSseKms{"ignored"}));
  ASSERT_TRUE(p3) << p3.error().to_string();
  EXPECT_EQ(p3->part_number, 3);
  EXPECT_EQ(p3->hash_crc64ecma, base::crc64("333"));
  EXPECT_FALSE(last_header("UploadPart", "x-qoz-server-side-encryption"));
  auto p1 = run(client_->upload_part_from_stream("bkt", "big", id, 1, make_chunk_stream(chunks_of({"1111"})), 4,
                                                 std::nullopt, std::nullopt));
  ASSERT_TRUE(p1) << p1.error().to_string();
  const auto path = temp_file("22222-not-sent");
  auto p2 = run(client_->upload_part_from_file("bkt", "big", id, 2, path.string(), 5, std::nullopt, std::nullopt,
                                               std::nullopt));
  ASSERT_TRUE(p2) << p2.error().to_string();

  auto part = run(client_->get_uploaded_part("bkt", "big", id, 2, std::nullopt, "bytes=1-2", std::nullopt,
                                             std::nullopt));
  ASSERT_TRUE(part) << part.error().to_string();
  EXPECT_EQ(body_of(*part).value_or("?"), "22");
  EXPECT_FALSE(part->hash_crc32c);

  auto listed = run(client_->list_multipart_uploads("bkt", "", "", "", -1));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->uploads.size(), 1u);
  EXPECT_EQ(listed->uploads[0].key, "big");
  EXPECT_EQ(listed->uploads[0].upload_id, id);

  auto done = run(client_->complete_multipart_upload("bkt", "big", id, {{3, p3->etag}, {1, p1->etag}, {2, p2->etag}},
                                                     false, std::nullopt));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(emu_->object_data("bkt", "big"), "111122222333");
  EXPECT_EQ(done->hash_crc64ecma, base::crc64("111122222333"));
  EXPECT_TRUE(done->hash_crc32c);
  EXPECT_FALSE(last_header("CompleteMultipartUpload", "x-qoz-forbid-overwrite"));

  // Part copies from a range of the finished object, then an abort.
  auto second = run(client_->create_multipart_upload("bkt", "copy", {}, std::nullopt));
  ASSERT_TRUE(second);
  auto copied = run(client_->upload_part_copy("bkt", "copy", "bkt", "big", second->upload_id, 1, "bytes=4-8",
                                              std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(copied->part_number, 1);
  EXPECT_FALSE(copied->etag.empty());
  auto bad_range = run(client_->upload_part_copy("bkt", "copy", "bkt", "big", second->upload_id, 2, "4-8",
                                                 std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(bad_range);
  EXPECT_EQ(bad_range.error().message(), "invalid copy source range format");
  // A part copy answered 200 without an ETag did not copy: it fails with the answer's fields.
  auto no_etag_rule = FaultRule::json_answer(R"({"LastModified":"2024-01-02T03:04:05Z","Code":"InternalError",)"
                                             R"("Message":"part copy failed","EC":"0005-00000001"})");
  no_etag_rule.operation = "UploadPartCopy";
  emu_->faults().add(no_etag_rule);
  auto no_etag = run(client_->upload_part_copy("bkt", "copy", "bkt", "big", second->upload_id, 3, "bytes=0-3",
                                               std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(no_etag);
  ASSERT_TRUE(no_etag.error().server()) << no_etag.error().to_string();
  EXPECT_EQ(no_etag.error().status_code(), 200);
  EXPECT_EQ(no_etag.error().server()->code, "InternalError");
  EXPECT_EQ(no_etag.error().server()->ec, "0005-00000001");
  EXPECT_EQ(no_etag.error().message(), "part copy failed");
  ASSERT_TRUE(run(client_->abort_multipart_upload("bkt", "copy", second->upload_id)));
  auto unknown = run(client_->upload_part_from_buffer("bkt", "copy", second->upload_id, 1, chunks_of({"x"}), 1,
                                                      std::nullopt, std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status_code(), 404);
}

TEST_F(QozBackendTest, ListingPagesAndUntrustedNames) {
  for (const auto* k : {"a.txt", "a/1", "a/2", "b"}) ASSERT_TRUE(put(k, k));
  std::vector<std::string> seen;
  std::string token;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 5);
    auto page = run(client_->list_objects("bkt", "", 2, "/", token, "", false));
    ASSERT_TRUE(page) << page.error().to_string();
    for (auto& o : page->contents) seen.push_back(o.key);
    for (auto& p : page->common_prefixes) seen.push_back(p.prefix);
    if (!page->is_truncated) break;
    token = page->next_continuation_token;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "a/", "b"}));

  auto none = run(client_->list_objects("bkt", "", 0, "/", "", "", false));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->contents.empty());
  EXPECT_FALSE(none->is_truncated);
  EXPECT_EQ(last_header("ListObjectsType2", "x-qoz-fsx-listmeta"), std::nullopt);

  // Names the file system could not hold safely never reach the caller of a listing by levels; a
  // listing without delimiter (a walk that counts, copies or deletes keys) has every key below its
  // prefix, as the service holds it.
  for (const auto* k : {"u/ok", "u/..", "u/.", "u//x", "u/sub/./y"}) ASSERT_TRUE(emu_->put_object("bkt", k, "x"));
  const std::string nul("u/n\0ul", 6), escape("u/\x1b[2J\0", 7);
  ASSERT_TRUE(emu_->put_object("bkt", nul, "x"));
  ASSERT_TRUE(emu_->put_object("bkt", escape, "x"));
  base::log::LogCapture capture("warn");
  auto level = run(client_->list_objects("bkt", "u/", -1, "/", "", "", true));
  ASSERT_TRUE(level) << level.error().to_string();
  std::vector<std::string> names;
  for (auto& o : level->contents) names.push_back(o.key);
  for (auto& p : level->common_prefixes) names.push_back(p.prefix);
  EXPECT_EQ(names, (std::vector<std::string>{"u/ok", "u/sub/"}));
  EXPECT_EQ(level->left_out, 5u);  // "u/.", "u/..", "u//" and the two with a NUL
  EXPECT_EQ(last_header("ListObjectsType2", "x-qoz-fsx-listmeta"), "v1");
  auto walk = run(client_->list_objects("bkt", "u/", -1, "", "", "", false));
  ASSERT_TRUE(walk);
  names.clear();
  for (auto& o : walk->contents) names.push_back(o.key);
  EXPECT_EQ(names, (std::vector<std::string>{escape, "u/.", "u/..", "u//x", nul, "u/ok", "u/sub/./y"}));
  // The skipped keys reach the log with their control bytes shown, never raw.
  std::vector<std::string> logged;
  for (const auto& e : capture.events()) {
    if (e.message != "listing entry skipped") continue;
    logged.push_back(e.field("key").value_or(""));
    EXPECT_EQ(e.target, "common");  // where a mount's log files take it
    EXPECT_EQ(e.field("module"), "qoznativeclient_core::uni_client_qoz");
  }
  EXPECT_NE(std::find(logged.begin(), logged.end(), "u/n\\x00ul"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "u/\\x1b[2J\\x00"), logged.end());
  for (const auto& key : logged) EXPECT_EQ(key.find_first_of(std::string("\0\x1b", 2)), std::string::npos);

  auto versions = run(client_->list_versions("bkt", "a/", -1, "", "", ""));
  ASSERT_TRUE(versions) << versions.error().to_string();
  ASSERT_EQ(versions->versions.size(), 2u);
  EXPECT_EQ(versions->versions[0].bucket, "bkt");
  EXPECT_TRUE(versions->versions[0].is_latest);
  // Versions follow the same rule: a walk has every key below the prefix, a listing by levels only
  // the names the file system can hold.
  for (const char* delimiter : {"", "/"}) {
    auto listed = run(client_->list_versions("bkt", "u/", -1, delimiter, "", ""));
    ASSERT_TRUE(listed) << listed.error().to_string();
    names.clear();
    for (auto& v : listed->versions) names.push_back(v.key);
    for (auto& p : listed->common_prefixes) names.push_back(p.prefix);
    const std::vector<std::string> expected =
        *delimiter ? std::vector<std::string>{"u/ok", "u/sub/"}
                   : std::vector<std::string>{escape, "u/.", "u/..", "u//x", nul, "u/ok", "u/sub/./y"};
    EXPECT_EQ(names, expected) << "delimiter \"" << delimiter << '"';
  }
}

// The listing's checksum texts, as a scripted page gives them: an optional "+" and digits that fit
// the type; anything else is 0 (CRC-64) or unset (CRC-32C).
TEST_F(QozBackendTest, ListedChecksumTextsReadAsUnsignedDecimals) {
  struct Row {
    const char* crc64_text;
    std::uint64_t crc64;
    const char* crc32c_text;
    std::optional<std::uint32_t> crc32c;
  };
  const Row rows[] = {
      {"+7", 7, "+5", 5u},
      {"-1", 0, "4294967296", std::nullopt},
      {"18446744073709551616", 0, "4294967295", 4294967295u},
      {"", 0, "", std::nullopt},
  };
  std::string contents;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (i != 0) contents += ",";
    contents += fmt::format(R"({{"Key":"k{}","ETag":"e","Size":1,"HashCrc64ecma":"{}","HashCrc32c":"{}"}})", i,
                            rows[i].crc64_text, rows[i].crc32c_text);
  }
  auto page = FaultRule::json_answer(
      fmt::format(R"({{"Name":"bkt","Prefix":"","MaxKeys":1000,"IsTruncated":false,"Contents":[{}]}})", contents));
  page.operation = "ListObjectsType2";
  emu_->faults().add(page);
  auto listed = run(client_->list_objects("bkt", "", 1000, "", "", "", false));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->contents.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(fmt::format("CRC-64 \"{}\", CRC-32C \"{}\"", rows[i].crc64_text, rows[i].crc32c_text));
    EXPECT_EQ(listed->contents[i].hash_crc64ecma, rows[i].crc64);
    EXPECT_EQ(listed->contents[i].hash_crc32c, rows[i].crc32c);
  }
}

TEST_F(QozBackendTest, BucketsAndBucketType) {
  auto buckets = run(client_->list_buckets(std::nullopt, std::nullopt));
  ASSERT_TRUE(buckets) << buckets.error().to_string();
  std::map<std::string, std::string> types;
  for (auto& b : buckets->buckets) types[b.name] = b.bucket_type;
  EXPECT_EQ(types["bkt"], "fns");
  EXPECT_EQ(types["tree"], "hns");
  auto only_hns = run(client_->list_buckets(std::nullopt, "hns"));
  ASSERT_TRUE(only_hns);
  EXPECT_EQ(last_header("ListBuckets", "x-qoz-bucket-type"), "hns");
  ASSERT_TRUE(run(client_->list_buckets(std::nullopt, "HNS")));
  EXPECT_FALSE(last_header("ListBuckets", "x-qoz-bucket-type"));

  auto head = run(client_->head_bucket("tree"));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->bucket.name, "tree");
  EXPECT_EQ(head->bucket.bucket_type, "hns");
  EXPECT_EQ(head->bucket.az_redundancy, "single-az");

  ASSERT_TRUE(run(client_->create_bucket("fresh", "fns")));
  EXPECT_FALSE(last_header("CreateBucket", "x-qoz-bucket-type"));
  ASSERT_TRUE(run(client_->create_bucket("fresh-tree", "hns")));
  EXPECT_EQ(last_header("CreateBucket", "x-qoz-bucket-type"), "hns");
  ASSERT_TRUE(run(client_->delete_bucket("fresh")));
  EXPECT_EQ(run(client_->head_bucket("fresh")).error().status_code(), 404);

  // The bucket type comes from a per-client cache: one HeadBucket per bucket.
  emu_->clear_requests();
  for (int i = 0; i < 3; ++i) {
    auto flat = run(client_->get_bucket_type("bkt"));
    ASSERT_TRUE(flat);
    EXPECT_FALSE(flat->is_hns);
    auto tree = run(client_->get_bucket_type("tree"));
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->is_hns);
    EXPECT_EQ(tree->status_code, 200u);
  }
  EXPECT_EQ(count_requests("HeadBucket"), 2u);
  auto invalid = run(client_->get_bucket_type("Bad_Name"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(count_requests("HeadBucket"), 2u);
}

TEST_F(QozBackendTest, DeletesInBatches) {
  for (const auto* k : {"d/1", "d/2"}) ASSERT_TRUE(put(k, "x"));
  auto out = run(client_->delete_multi_objects("bkt", {"d/1", "d/2", "d/absent"}));
  ASSERT_TRUE(out) << out.error().to_string();
  std::vector<std::string> deleted;
  for (auto& d : out->deleted) deleted.push_back(d.key);
  EXPECT_EQ(deleted.size() + out->error.size(), 3u);
  EXPECT_FALSE(emu_->object_data("bkt", "d/1"));
  EXPECT_FALSE(emu_->object_data("bkt", "d/2"));
}

TEST_F(QozBackendTest, MetadataTagsSymlinksAndFileStatus) {
  ASSERT_TRUE(put("m", "data"));
  UniMetaParameters meta;
  meta.meta = {{"mode", "644"}};
  meta.content_type = "text/x-m";
  ASSERT_TRUE(run(client_->set_object_meta("bkt", "m", std::nullopt, meta)));
  EXPECT_EQ(last_header("SetObjectMeta", "x-qoz-metadata-directive"), "REPLACE_NEW");
  auto head = run(client_->head_object("bkt", "m", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->object.meta, (UniTextMap{{"mode", "644"}}));
  EXPECT_EQ(head->object.content_type, "text/x-m");
  meta.metadata_directive = UniMetadataDirective::copy;
  ASSERT_TRUE(run(client_->set_object_meta("bkt", "m", std::nullopt, meta)));
  EXPECT_EQ(last_header("SetObjectMeta", "x-qoz-metadata-directive"), "COPY");

  ASSERT_TRUE(run(client_->put_object_tags("bkt", "m", {{"k1", "v1"}, {"k2", "v2"}})));
  auto tags = run(client_->get_object_tags("bkt", "m"));
  ASSERT_TRUE(tags) << tags.error().to_string();
  EXPECT_EQ(tags->tags, (UniTextMap{{"k1", "v1"}, {"k2", "v2"}}));
  ASSERT_TRUE(run(client_->delete_object_tags("bkt", "m")));
  EXPECT_TRUE(run(client_->get_object_tags("bkt", "m"))->tags.empty());

  ASSERT_TRUE(run(client_->put_symlink("bkt", "link", "", "m", {}, std::nullopt)));
  EXPECT_FALSE(last_header("PutSymlink", "x-qoz-symlink-bucket"));
  auto link = run(client_->get_symlink("bkt", "link"));
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(link->target_key, "m");
  EXPECT_TRUE(link->last_modified);

  auto status = run(client_->get_file_status("bkt", "m"));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->key, "m");
  EXPECT_EQ(status->size, 4);
  EXPECT_EQ(status->hash_crc32c, status->crc32.empty() ? std::nullopt : std::optional(status->crc32));
  EXPECT_EQ(status->crc64, std::to_string(base::crc64("data")));

  auto url = run(client_->pre_signed_url("get", "bkt", "m", 0, {{"X-Custom", "1"}}, {}, "", std::nullopt, false));
  ASSERT_TRUE(url) << url.error().to_string();
  EXPECT_NE(url->signed_url.find("X-Qoz-Signature="), std::string::npos);
  EXPECT_NE(url->signed_url.find("X-Qoz-Expires=3600"), std::string::npos);
  EXPECT_EQ(url->signed_url.find("x-custom"), std::string::npos);
}

// An object another client dated in year 9999 stays readable: its dates come up at the end of
// the time type's range, which the core turns into file times.
TEST_F(QozBackendTest, DatesPastTheTimeTypesRangeAreKeptAtItsEnd) {
  ASSERT_TRUE(put("forever", "data"));
  emulator::FaultRule dated;
  dated.operation = "HeadObject";
  dated.status = 200;
  dated.headers = {{"Last-Modified", "Fri, 31 Dec 9999 23:59:59 GMT"},
                   {"Expires", "Fri, 31 Dec 9999 23:59:59 GMT"}};
  emu_->faults().add(dated);
  auto head = run(client_->head_object("bkt", "forever", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().to_string();
  const UniTime latest = std::chrono::floor<std::chrono::seconds>(UniTime::max());
  EXPECT_EQ(head->object.last_modified, latest);
  EXPECT_EQ(head->object.expires, std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::seconds{86399});
  auto got = run(client_->get_object("bkt", "forever", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(body_of(*got).value_or("?"), "data");
}

// Faults reach the caller as the right kinds of error.
TEST_F(QozBackendTest, FaultsSurfaceAsTheRightErrors) {
  ASSERT_TRUE(put("obj", std::string(50'000, 'o')));
  other_ = make_client(1);
  emu_->clear_requests();
  emu_->faults().add(fault("GetObject", [](FaultRule& r) {
    r.count = -1;
    r.status = 500;
  }));
  auto failed = run(other_->get_object("bkt", "obj", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status_code(), 500);
  EXPECT_EQ(failed.error().code(), "InjectedFault");
  EXPECT_EQ(count_requests("GetObject"), 2u);  // one retry
  emu_->faults().clear();

  emu_->faults().add(fault("GetObject", [](FaultRule& r) { r.truncate_body_at = 1000; }));
  auto cut = run(client_->get_object("bkt", "obj", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt));
  ASSERT_TRUE(cut) << cut.error().to_string();
  auto cut_body = body_of(*cut);
  ASSERT_FALSE(cut_body);
  EXPECT_TRUE(cut_body.error().is_client());

  emu_->faults().add(fault("GetObject", [](FaultRule& r) { r.wrong_crc64 = true; }));
  auto wrong = run(client_->get_object("bkt", "obj", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt));
  ASSERT_TRUE(wrong) << wrong.error().to_string();
  // The stream's own text reaches the reader as the item's whole display.
  const std::string crc = std::to_string(base::crc64(std::string(50'000, 'o')));
  auto wrong_body = body_of(*wrong);
  ASSERT_FALSE(wrong_body);
  EXPECT_EQ(wrong_body.error().to_string(), fmt::format("expect crc64 {}, actual crc64 {}", std::stoull(crc) ^ 1, crc));
  ASSERT_NE(wrong_body.error().cause(), nullptr);
  EXPECT_EQ(wrong_body.error().cause()->kind, UniErrorCause::Kind::io);

  emu_->faults().add(fault("PutObject", [](FaultRule& r) { r.wrong_crc64 = true; }));
  auto bad_put = put("crc-put", "abc");
  ASSERT_FALSE(bad_put);
  EXPECT_TRUE(bad_put.error().is_client());
}

// A non-idempotent call whose connection closes before any answer byte is reported as failed
// and sent exactly once: neither the HTTP layer's silent resend on a pooled connection nor the
// SDK's retries send it a second time.
TEST_F(QozBackendTest, DroppedConnectionNeverSendsANonIdempotentCallTwice) {
  ASSERT_TRUE(put("src", "x"));
  auto created = run(client_->create_multipart_upload("bkt", "mp", {}, std::nullopt));
  ASSERT_TRUE(created);
  auto part = run(client_->upload_part_from_buffer("bkt", "mp", created->upload_id, 1, chunks_of({"p"}), 1,
                                                   std::nullopt, std::nullopt));
  ASSERT_TRUE(part);
  const std::vector<std::pair<std::string, std::function<UniResult<int>()>>> calls = {
      {"RenameObject",
       [&]() -> UniResult<int> {
         auto r = run(client_->rename_object("bkt", "src", "dst", false, false));
         if (!r) return std::unexpected(r.error());
         return 0;
       }},
      {"CompleteMultipartUpload",
       [&]() -> UniResult<int> {
         auto r = run(client_->complete_multipart_upload("bkt", "mp", created->upload_id, {{1, part->etag}}, false,
                                                         std::nullopt));
         if (!r) return std::unexpected(r.error());
         return 0;
       }},
  };
  for (const auto& [operation, call] : calls) {
    SCOPED_TRACE(operation);
    ASSERT_TRUE(put("warm", "connection"));  // leaves a pooled connection of the write client
    emu_->clear_requests();
    emu_->faults().add(fault(operation, [](FaultRule& r) { r.drop_connection = true; }));
    auto r = call();
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().cause());
    EXPECT_EQ(r.error().cause()->kind, UniErrorCause::Kind::http_request);
    EXPECT_EQ(count_requests(operation), 1u);
  }
  EXPECT_EQ(emu_->object_data("bkt", "src"), "x");
  EXPECT_FALSE(emu_->object_data("bkt", "mp"));
}

TEST_F(QozBackendTest, CredentialRefreshAndClose) {
  ASSERT_TRUE(run(client_->refresh_credential("AK", "wrong-secret", std::nullopt)));
  auto refused = put("k", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status_code(), 403);
  auto refused_read = run(client_->head_object("bkt", "k", std::nullopt, std::nullopt));
  EXPECT_EQ(refused_read.error().status_code(), 403);
  ASSERT_TRUE(run(client_->refresh_credential("AK", "SK", std::string())));
  EXPECT_TRUE(put("k", "x"));
  (void)base::block_on(runtime_.executor(), client_->close());
  (void)base::block_on(runtime_.executor(), client_->close());
}

TEST_F(QozBackendTest, ConstructionSettings) {
  struct Case {
    std::optional<QozHttpSettings> http;
    std::int64_t connect, request, idle_per_host, idle;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 10'000, 120'000, 10'000, 60'000},
      {QozHttpSettings{0, 0, 0, -5}, 10'000, 120'000, 1024, 60'000},
      {QozHttpSettings{1'500, 30'000, 64, 5'000}, 1'500, 30'000, 64, 5'000},
  };
  for (const auto& c : cases) {
    QozUniClientSettings s;
    s.runtime = runtime_.executor();
    s.region = "r1";
    s.endpoint = "http://127.0.0.1:9";
    s.dns_cache_async_refresh = false;
    s.http_settings = c.http;
    s.user_agent_key_value = std::pair<std::string, std::string>("mount", "m1");
    auto built = new_qoz_uni_client(s);
    ASSERT_TRUE(built) << built.error().to_string();
    for (auto* sdk_client : {&(*built)->read_client(), &(*built)->write_client()}) {
      const auto config = sdk_client->config();
      EXPECT_EQ(config->connect_timeout_ms, c.connect);
      EXPECT_EQ(config->request_timeout_ms, c.request);
      EXPECT_EQ(config->max_idle_per_host, c.idle_per_host);
      EXPECT_EQ(config->idle_timeout_ms, c.idle);
      EXPECT_NE(config->user_agent.find("qoz/nativeclient/1.1.21(mount/m1)"), std::string::npos) << config->user_agent;
    }
    EXPECT_NE(&(*built)->read_client(), &(*built)->write_client());
    (void)base::block_on(runtime_.executor(), (*built)->close());
  }
}

TEST_F(QozBackendTest, ConstructionErrors) {
  QozUniClientSettings s;
  s.runtime = runtime_.executor();
  s.region = "  ";
  s.endpoint = "http://127.0.0.1:1";
  auto no_region = new_qoz_uni_client(s);
  ASSERT_FALSE(no_region);
  EXPECT_EQ(no_region.error().message(), "no region specified");
  s.region = "nowhere-1";
  s.endpoint = "";
  auto no_endpoint = new_qoz_uni_client(s);
  ASSERT_FALSE(no_endpoint);
  EXPECT_EQ(no_endpoint.error().message(), "no endpoint specified");
}

}  // namespace
}  // namespace qoz::nc
