// Every object operation over real HTTP against qoz-emulator on loopback.
#include "sdk/qoz/asynchronous/operations.hpp"
#include "sdk/qoz/asynchronous/run_operation_call.hpp"
#include "sdk/qoz/object/make_inputs.hpp"

#include <filesystem>
#include <functional>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/virtual_clock.hpp"
#include "emulator/emulator.hpp"
#include "sdk/qoz/logging.hpp"
#include "tests/support/qoz_emulator_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace qoz::sdk {
namespace {

namespace asio = boost::asio;

HeadObjectInput head_input(std::string bucket, std::string key) {
  HeadObjectInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  return in;
}

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emu = test_support::start_qoz_emulator({"bkt"}, {"tree"});
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    make_client();
  }

  void TearDown() override {
    if (client_) (void)base::block_on(runtime_.executor(), client_->close());
  }

  void make_client(std::int64_t max_retries = 3) {
    if (client_) (void)base::block_on(runtime_.executor(), client_->close());
    QozClientOptions o = test_support::qoz_client_options(*emu_, runtime_.executor());
    o.config.max_retries = max_retries;
    auto c = test_support::build_loopback_client(std::move(o));
    ASSERT_TRUE(c) << c.error().to_string();
    client_ = *c;
  }

  // Runs one operation to completion from the test thread.
  template <class T>
  QozResult<T> run(asio::awaitable<QozResult<T>> op) {
    auto r = base::block_on(runtime_.executor(), std::move(op));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // A multipart upload started for `key` of "bkt": its id, or an empty text after a failure.
  std::string start_upload(const std::string& key) {
    CreateMultipartUploadInput create;
    create.bucket = "bkt";
    create.key = key;
    auto created = run(create_multipart_upload(*client_, create));
    EXPECT_TRUE(created) << created.error().to_string();
    return created ? created->upload_id : std::string();
  }

  // The body to its end, or the I/O error that ended it.
  std::expected<std::string, QozErrorCause> drain(GetObjectOutput& out) {
    auto r = base::block_on(runtime_.executor(), [](GetObjectBody& body)
                                                     -> asio::awaitable<std::expected<std::string, QozErrorCause>> {
      std::string text;
      for (;;) {
        auto chunk = co_await body.next();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return text;
        text.append((*chunk)->as_string_view());
      }
    }(out.content));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(QozErrorCause::other("not run"));
  }

  std::string read_body(GetObjectOutput& out) {
    auto r = drain(out);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r.value_or("");
  }

  QozResult<PutObjectOutput> put(const std::string& key, const std::string& data, UserMeta meta = {}) {
    PutObjectFromBufferInput in;
    in.bucket = "bkt";
    in.key = key;
    in.meta = std::move(meta);
    in.content = ContentBuffer::from_string(data);
    return run(put_object_from_buffer(*client_, in));
  }

  base::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1, .name = "ops-test"}};
  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<QozSdkClient> client_;
};

TEST_F(OperationsTest, PutGetHeadDeleteRoundTrip) {
  const std::string data = "hello, object \xe4\xb8\xad";
  auto put_out = put("dir/a b.txt", data, {{"color", "red blue"}});
  ASSERT_TRUE(put_out) << put_out.error().to_string();
  EXPECT_EQ(put_out->hash_crc64ecma, base::crc64(data));
  EXPECT_FALSE(put_out->etag.empty());
  EXPECT_EQ(emu_->object_data("bkt", "dir/a b.txt"), data);

  GetObjectInput get_in;
  get_in.bucket = "bkt";
  get_in.key = "dir/a b.txt";
  auto got = run(get_object(*client_, get_in));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(read_body(*got), data);
  EXPECT_EQ(got->meta.at("color"), "red blue");
  EXPECT_EQ(got->content_length, static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(got->last_modified);

  get_in.range_start = 7;
  get_in.range_end = 12;
  auto ranged = run(get_object(*client_, get_in));
  ASSERT_TRUE(ranged) << ranged.error().to_string();
  EXPECT_EQ(read_body(*ranged), data.substr(7, 6));
  EXPECT_EQ(ranged->content_range, fmt::format("bytes 7-12/{}", data.size()));

  HeadObjectInput head_in;
  head_in.bucket = "bkt";
  head_in.key = "dir/a b.txt";
  auto head = run(head_object(*client_, head_in));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->hash_crc64ecma, base::crc64(data));
  EXPECT_EQ(head->etag, put_out->etag);

  DeleteObjectInput del;
  del.bucket = "bkt";
  del.key = "dir/a b.txt";
  ASSERT_TRUE(run(delete_object(*client_, del)));
  auto missing = run(head_object(*client_, head_in));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is_server());
  EXPECT_EQ(missing.error().server()->status_code, 404);
  EXPECT_TRUE(missing.error().request_url().find("/dir/a%20b.txt") != std::string::npos)
      << missing.error().request_url();
}

// Another client stored the object with a "never" Expires past the time type's range: the object
// stays readable, its dates at the range's last second.
TEST_F(OperationsTest, AnObjectDatedAfter2262IsServed) {
  using namespace std::chrono;
  const HttpDate never = sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59};
  PutObjectFromBufferInput in;
  in.bucket = "bkt";
  in.key = "forever.txt";
  in.http.expires = never;
  in.content = ContentBuffer::from_string("data");
  auto stored = run(put_object_from_buffer(*client_, in));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(emu_->requests().back().header("Expires"), "Fri, 31 Dec 9999 23:59:59 GMT");

  auto head = run(head_object(*client_, head_input("bkt", "forever.txt")));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->expires, never);  // kept as it is, for a rewrite to send back
  EXPECT_EQ(head->content_length, 4);
  GetObjectInput get_in;
  get_in.bucket = "bkt";
  get_in.key = "forever.txt";
  auto got = run(get_object(*client_, get_in));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->expires, never);
  EXPECT_EQ(read_body(*got), "data");
}

TEST_F(OperationsTest, InputChecksSendNothing) {
  emu_->clear_requests();
  HeadObjectInput no_key;
  no_key.bucket = "bkt";
  auto r = run(head_object(*client_, no_key));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid object name");
  HeadBucketInput bad_bucket{"Bad_Bucket", {}};
  EXPECT_FALSE(run(head_bucket(*client_, bad_bucket)));
  RenameObjectInput rename;
  rename.bucket = "bkt";
  rename.key = "k";
  auto no_new_key = run(rename_object(*client_, rename));
  ASSERT_FALSE(no_new_key);
  EXPECT_EQ(no_new_key.error().message(), "empty new key");
  // The placeholder translator in place of an input: its translation fails, once, unsent.
  const MockAsyncInputTranslator mock;
  const CallShape shape{"MockAsyncInputTranslator", InputShape::bucket_only, mock.bucket(), {}, nullptr};
  auto placeholder = run(run_operation_call<DeleteBucketOutput>(
      *client_, shape, [&mock](const QozClientConfig& config) { return mock.trans(config); },
      read_info_only_output));
  ASSERT_FALSE(placeholder);
  EXPECT_EQ(placeholder.error(),
            QozError(QozClientError{"invoke MockAsyncInputTranslator.trans", std::nullopt, ""}));
  EXPECT_TRUE(emu_->requests().empty());
}

TEST_F(OperationsTest, CorruptDownloadFailsTheCrcCheck) {
  ASSERT_TRUE(put("c", std::string(1000, 'c')));
  emulator::FaultRule rule;
  rule.operation = "GetObject";
  rule.wrong_crc64 = true;
  emu_->faults().add(rule);
  GetObjectInput in;
  in.bucket = "bkt";
  in.key = "c";
  auto got = run(get_object(*client_, in));
  ASSERT_TRUE(got) << got.error().to_string();
  auto body = drain(*got);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, QozErrorCause::Kind::io);
  EXPECT_EQ(body.error().text, fmt::format("expect crc64 {}, actual crc64 {}", base::crc64(std::string(1000, 'c')) ^ 1,
                                           base::crc64(std::string(1000, 'c'))));  // the fault flips bit 0

  // A ranged read is not verified against the whole object's CRC-64.
  emu_->faults().add(rule);
  in.range = "bytes=0-9";
  auto ranged = run(get_object(*client_, in));
  ASSERT_TRUE(ranged);
  EXPECT_EQ(read_body(*ranged), std::string(10, 'c'));

  emulator::FaultRule cut;
  cut.operation = "GetObject";
  cut.truncate_body_at = 100;
  emu_->faults().add(cut);
  in.range.clear();
  auto short_body = run(get_object(*client_, in));
  ASSERT_TRUE(short_body);
  auto partial = drain(*short_body);
  ASSERT_FALSE(partial);
  // The transport saw the body end short of its announced length; its own text comes through.
  EXPECT_EQ(partial.error().kind, QozErrorCause::Kind::io);
  EXPECT_EQ(partial.error().text, "transfer closed with 900 bytes remaining to read");
}

struct CountingListener final : TransferListener {
  void on_transfer(const DataTransferStatus& s) override {
    std::lock_guard lock(mutex);
    kinds.push_back(s.kind);
    if (s.kind == DataTransferStatus::progress) bytes += s.step_bytes;
  }
  std::mutex mutex;
  std::vector<std::uint8_t> kinds;
  std::int64_t bytes = 0;
};

TEST_F(OperationsTest, DownloadProgressReachesTheListener) {
  const std::string data(70'000, 'p');
  ASSERT_TRUE(put("p", data));
  auto listener = std::make_shared<CountingListener>();
  GetObjectInput in;
  in.bucket = "bkt";
  in.key = "p";
  in.transfer.data_transfer_listener = listener;
  in.transfer.rate_limiter = new_qoz_rate_limiter(1 << 20, 1 << 30);
  auto got = run(get_object(*client_, in));
  ASSERT_TRUE(got);
  EXPECT_EQ(read_body(*got), data);
  EXPECT_EQ(listener->bytes, 70'000);
  ASSERT_FALSE(listener->kinds.empty());
  EXPECT_EQ(listener->kinds.front(), DataTransferStatus::started);
  EXPECT_EQ(listener->kinds.back(), DataTransferStatus::succeeded);
}

TEST_F(OperationsTest, BucketOperations) {
  CreateBucketInput create;
  create.bucket = "fresh";
  ASSERT_TRUE(run(create_bucket(*client_, create)));
  auto listed = run(list_buckets(*client_, ListBucketsInput{}));
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> names;
  for (const auto& b : listed->buckets) names.push_back(b.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "fresh"), names.end());
  auto tree = run(head_bucket(*client_, HeadBucketInput{"tree", {}}));
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(tree->bucket_type, BucketType::hns);
  ASSERT_TRUE(run(delete_bucket(*client_, DeleteBucketInput{"fresh", {}})));
  auto gone = run(head_bucket(*client_, HeadBucketInput{"fresh", {}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().server()->status_code, 404);
}

TEST_F(OperationsTest, ListingPagesAndGathering) {
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("obj/{:02}", i), "x"));
  ASSERT_TRUE(emu_->put_object("bkt", "obj/sub/deep", "y"));
  ListObjectsType2Input in;
  in.bucket = "bkt";
  in.prefix = "obj/";
  in.delimiter = "/";
  in.max_keys = 10;
  in.single_page = true;
  auto first = run(list_objects_type2_helper(*client_, in));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->is_truncated);
  EXPECT_EQ(first->contents.size() + first->common_prefixes.size(), 10U);
  EXPECT_TRUE(first->contents[0].last_modified);

  std::vector<std::string> keys;
  ListObjectsType2Input page = in;
  for (;;) {
    auto out = run(list_objects_type2(*client_, page));
    ASSERT_TRUE(out) << out.error().to_string();
    for (const auto& o : out->contents) keys.push_back(o.key);
    for (const auto& p : out->common_prefixes) keys.push_back(p.prefix);
    if (!out->is_truncated) break;
    page.continuation_token = out->next_continuation_token;
  }
  EXPECT_EQ(keys.size(), 26U);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "obj/sub/"), keys.end());

  in.single_page = false;
  in.max_keys = 1000;
  auto all = run(list_objects_type2_helper(*client_, in));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->contents.size() + all->common_prefixes.size(), 26U);
  in.max_keys = 15;
  auto capped = run(list_objects_type2_helper(*client_, in));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->contents.size() + capped->common_prefixes.size(), 15U);
}

// Pages of some hundreds of KiB arrive in several pieces and are joined before decoding; a
// smaller page after a larger one must not see anything of the first.
TEST_F(OperationsTest, LargePagesDecodeWholeOneAfterAnother) {
  const std::string long_name(150, 'k');
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("big/{:04}-{}", i, long_name), "x"));
  for (std::int64_t max_keys : {1000, 400, 1000}) {
    ListObjectsType2Input in;
    in.bucket = "bkt";
    in.prefix = "big/";
    in.max_keys = max_keys;
    auto page = run(list_objects_type2(*client_, in));
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->contents.size(), static_cast<std::size_t>(max_keys));
    for (std::size_t i = 0; i < page->contents.size(); ++i) {
      ASSERT_EQ(page->contents[i].key, fmt::format("big/{:04}-{}", i, long_name));
      ASSERT_TRUE(page->contents[i].last_modified);
    }
  }
}

TEST_F(OperationsTest, GatheringStopsOnATruncatedPageWithoutToken) {
  emulator::FaultRule rule;
  rule.operation = "ListObjectsType2";
  rule.status = 200;
  rule.count = -1;
  rule.body = R"({"IsTruncated":true,"KeyCount":1,"Contents":[{"Key":"a","LastModified":"2024-01-02T03:04:05Z"}]})";
  emu_->faults().add(rule);
  ListObjectsType2Input in;
  in.bucket = "bkt";
  auto out = run(list_objects_type2_helper(*client_, in));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->contents.size(), 1U);
  EXPECT_TRUE(out->contents[0].last_modified);
  EXPECT_FALSE(out->contents[0].last_modified_text);

  emu_->faults().clear();
  rule.body = R"({"Contents":[{"Key":"a","LastModified":"yesterday"}]})";
  emu_->faults().add(rule);
  auto bad = run(list_objects_type2(*client_, in));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse date time error with input yesterday");
}

TEST_F(OperationsTest, MultipartWithCrcCombination) {
  const std::string upload_id = start_upload("big");
  ASSERT_FALSE(upload_id.empty());

  const std::string part1(300'000, 'a');
  const std::string part2 = "tail of the object";
  const auto file = std::filesystem::temp_directory_path() / fmt::format("qoz-part-{}", ::getpid());
  std::ofstream(file, std::ios::binary) << part1;

  UploadPartFromFileInput p1;
  p1.bucket = "bkt";
  p1.key = "big";
  p1.upload_id = upload_id;
  p1.part_number = 1;
  p1.file_path = file.string();
  auto up1 = run(upload_part_from_file(*client_, p1));
  std::filesystem::remove(file);
  ASSERT_TRUE(up1) << up1.error().to_string();
  EXPECT_EQ(up1->hash_crc64ecma, base::crc64(part1));
  EXPECT_EQ(up1->part_number, 1);

  UploadPartFromBufferInput p2;
  p2.bucket = "bkt";
  p2.key = "big";
  p2.upload_id = upload_id;
  p2.part_number = 2;
  p2.content = ContentBuffer::from_string(part2);
  auto up2 = run(upload_part_from_buffer(*client_, p2));
  ASSERT_TRUE(up2) << up2.error().to_string();

  ListMultipartUploadsInput list;
  list.bucket = "bkt";
  auto uploads = run(list_multipart_uploads(*client_, list));
  ASSERT_TRUE(uploads) << uploads.error().to_string();
  ASSERT_EQ(uploads->uploads.size(), 1U);
  EXPECT_EQ(uploads->uploads[0].upload_id, upload_id);
  EXPECT_FALSE(uploads->uploads[0].initiated);

  CompleteMultipartUploadInput complete;
  complete.bucket = "bkt";
  complete.key = "big";
  complete.upload_id = upload_id;
  complete.parts = {{2, up2->etag}, {1, up1->etag}};  // sent sorted
  auto done = run(complete_multipart_upload(*client_, complete));
  ASSERT_TRUE(done) << done.error().to_string();
  const std::uint64_t combined = base::crc64_combine(up1->hash_crc64ecma, up2->hash_crc64ecma, part2.size());
  EXPECT_EQ(done->hash_crc64ecma, combined);
  EXPECT_EQ(done->hash_crc64ecma, base::crc64(part1 + part2));
  EXPECT_EQ(emu_->object_data("bkt", "big"), part1 + part2);

  const std::string second = start_upload("big");
  ASSERT_FALSE(second.empty());
  AbortMultipartUploadInput abort{"bkt", "big", second, {}};
  ASSERT_TRUE(run(abort_multipart_upload(*client_, abort)));
  EXPECT_TRUE(run(list_multipart_uploads(*client_, list))->uploads.empty());
}

TEST_F(OperationsTest, UploadPartCopyAndCopyObject) {
  const std::string source = "0123456789abcdefghij";
  ASSERT_TRUE(put("src key", source));
  CopyObjectInput copy;
  copy.bucket = "bkt";
  copy.key = "copied";
  copy.src_bucket = "bkt";
  copy.src_key = "src key";
  auto copied = run(copy_object(*client_, copy));
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_FALSE(copied->etag.empty());
  EXPECT_EQ(emu_->object_data("bkt", "copied"), source);

  const std::string upload_id = start_upload("assembled");
  ASSERT_FALSE(upload_id.empty());
  UploadPartCopyInput part;
  part.bucket = "bkt";
  part.key = "assembled";
  part.upload_id = upload_id;
  part.part_number = 1;
  part.src_bucket = "bkt";
  part.src_key = "src key";
  part.copy_source_range_start = 10;
  part.copy_source_range_end = 19;
  auto out = run(upload_part_copy(*client_, part));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->part_number, 1);
  CompleteMultipartUploadInput complete;
  complete.bucket = "bkt";
  complete.key = "assembled";
  complete.upload_id = upload_id;
  complete.parts = {{1, out->etag}};
  ASSERT_TRUE(run(complete_multipart_upload(*client_, complete)));
  EXPECT_EQ(emu_->object_data("bkt", "assembled"), "abcdefghij");
}

TEST_F(OperationsTest, AppendChainingAndStaleOffsets) {
  AppendObjectFromBufferInput in;
  in.bucket = "bkt";
  in.key = "log";
  in.offset = 0;
  in.content = ContentBuffer::from_string("first;");
  auto a1 = run(append_object(*client_, in));
  ASSERT_TRUE(a1) << a1.error().to_string();
  EXPECT_EQ(a1->next_append_offset, 6U);
  EXPECT_EQ(a1->hash_crc64ecma, base::crc64("first;"));

  in.offset = static_cast<std::int64_t>(a1->next_append_offset);
  in.pre_hash_crc64 = a1->hash_crc64ecma;
  in.content = ContentBuffer::from_string("second;");
  auto a2 = run(append_object(*client_, in));
  ASSERT_TRUE(a2) << a2.error().to_string();
  EXPECT_EQ(a2->next_append_offset, 13U);
  EXPECT_EQ(a2->hash_crc64ecma, base::crc64("first;second;"));

  // Replaying the same append (same offset) is refused by the service instead of writing twice.
  auto replay = run(append_object(*client_, in));
  ASSERT_FALSE(replay);
  EXPECT_TRUE(replay.error().is_server());
  EXPECT_EQ(emu_->object_data("bkt", "log"), "first;second;");

  // Without the prior CRC-64 an append past offset 0 cannot be checked, and is not refused.
  in.offset = 13;
  in.pre_hash_crc64 = 0;
  in.content = ContentBuffer::from_string("third");
  auto a3 = run(append_object(*client_, in));
  ASSERT_TRUE(a3) << a3.error().to_string();
  EXPECT_EQ(emu_->object_data("bkt", "log"), "first;second;third");

  emulator::FaultRule rule;
  rule.operation = "AppendObject";
  rule.wrong_crc64 = true;

  // An append of nothing at the end, with the prior CRC-64 given: the object stays as it was and
  // its checksum is still checked, whatever form the nothing takes.
  in.offset = 18;
  in.pre_hash_crc64 = a3->hash_crc64ecma;
  AppendObjectFromBufferInput no_body = in;
  no_body.content.reset();
  no_body.http.content_length = 0;
  AppendObjectFromBufferInput empty_buffer = in;
  empty_buffer.content = ContentBuffer{};
  const test_support::TempDir dir("qoz-empty-append");
  AppendObjectFromFileInput from_empty_file;
  static_cast<AppendObjectBasicInput&>(from_empty_file) = in;
  from_empty_file.file_path = dir.write("empty", "").string();
  const std::vector<std::pair<std::string_view, std::function<QozResult<AppendObjectOutput>()>>> nothing{
      {"no body", [&] { return run(append_object(*client_, no_body)); }},
      {"empty buffer", [&] { return run(append_object(*client_, empty_buffer)); }},
      {"empty file", [&] { return run(append_object_from_file(*client_, from_empty_file)); }},
  };
  for (const auto& [form, append] : nothing) {
    SCOPED_TRACE(form);
    auto out = append();
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->next_append_offset, 18U);
    EXPECT_EQ(out->hash_crc64ecma, a3->hash_crc64ecma);
    emu_->faults().add(rule);
    auto wrong = append();
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message().starts_with("expect crc64 ")) << wrong.error().to_string();
  }
  EXPECT_EQ(emu_->object_data("bkt", "log"), "first;second;third");

  // With the prior CRC-64 given, a wrong answer is caught.
  emu_->faults().add(rule);
  in.offset = static_cast<std::int64_t>(a3->next_append_offset);
  in.pre_hash_crc64 = a3->hash_crc64ecma;
  in.content = ContentBuffer::from_string("!");
  auto a4 = run(append_object(*client_, in));
  ASSERT_FALSE(a4);
  EXPECT_TRUE(a4.error().message().starts_with("expect crc64 ")) << a4.error().to_string();
}

// An append lands but its answer is lost: the retry is refused because the object already ends
// where the append ends; the append is then confirmed from the object's length and CRC-64 and
// reported done, with the data written once.
TEST_F(OperationsTest, AppendWhoseAnswerWasLostIsConfirmedAfterTheRefusedRetry) {
  emulator::FaultRule lost;
  lost.operation = "AppendObject";
  lost.drop_after_run = true;

  AppendObjectFromBufferInput in;
  in.bucket = "bkt";
  in.key = "lost";
  in.content = ContentBuffer::from_string("abc");
  emu_->faults().add(lost);
  base::log::LogCapture capture("info");
  auto a1 = run(append_object(*client_, in));
  ASSERT_TRUE(a1) << a1.error().to_string();
  EXPECT_EQ(a1->next_append_offset, 3U);
  EXPECT_EQ(a1->hash_crc64ecma, base::crc64("abc"));
  // The line goes to the SDK's own target, which its log file takes.
  const auto lines = capture.with_target(sdk_log_target());
  const auto applied = std::ranges::find_if(
      lines, [](const auto& e) { return e.message == "append found already applied after a lost answer"; });
  ASSERT_NE(applied, lines.end());
  EXPECT_EQ(applied->field("module"), "qv_qoz_sdk::asynchronous::qoz");
  EXPECT_EQ(applied->field("key"), "lost");

  const auto file = std::filesystem::temp_directory_path() / fmt::format("qoz-lost-append-{}", ::getpid());
  std::ofstream(file, std::ios::binary) << "de";
  AppendObjectFromFileInput from_file;
  from_file.bucket = "bkt";
  from_file.key = "lost";
  from_file.file_path = file.string();
  from_file.offset = 3;
  from_file.pre_hash_crc64 = a1->hash_crc64ecma;
  emu_->faults().add(lost);
  auto a2 = run(append_object_from_file(*client_, from_file));
  std::filesystem::remove(file);
  ASSERT_TRUE(a2) << a2.error().to_string();
  EXPECT_EQ(a2->next_append_offset, 5U);
  EXPECT_EQ(a2->hash_crc64ecma, base::crc64("abcde"));
  EXPECT_EQ(emu_->object_data("bkt", "lost"), "abcde");

  // Without the prior CRC-64 the landed append cannot be told from another writer's: refused.
  in.offset = 5;
  in.content = ContentBuffer::from_string("fg");
  emu_->faults().add(lost);
  auto a3 = run(append_object(*client_, in));
  ASSERT_FALSE(a3);
  EXPECT_EQ(a3.error().server()->status_code, 409);
  EXPECT_EQ(emu_->object_data("bkt", "lost"), "abcdefg");
}

TEST_F(OperationsTest, ObjectServiceCalls) {
  ASSERT_TRUE(put("a", "1"));
  ASSERT_TRUE(put("b", "2"));

  PutObjectTaggingInput tags;
  tags.bucket = "bkt";
  tags.key = "a";
  tags.tags = {{"color", "red"}, {"size", "s"}};
  ASSERT_TRUE(run(put_object_tagging(*client_, tags)));
  auto got_tags = run(get_object_tagging(*client_, GetObjectTaggingInput{"bkt", "a", "", {}}));
  ASSERT_TRUE(got_tags) << got_tags.error().to_string();
  ASSERT_EQ(got_tags->tag_set.size(), 2U);
  EXPECT_EQ(got_tags->tag_set[0].key, "color");
  ASSERT_TRUE(run(delete_object_tagging(*client_, DeleteObjectTaggingInput{"bkt", "a", "", {}})));
  EXPECT_TRUE(run(get_object_tagging(*client_, GetObjectTaggingInput{"bkt", "a", "", {}}))->tag_set.empty());

  SetObjectMetaInput meta;
  meta.bucket = "bkt";
  meta.key = "a";
  meta.meta = {{"k", "v"}};
  meta.metadata_directive = MetadataDirective::replace;
  ASSERT_TRUE(run(set_object_meta(*client_, meta)));
  const HeadObjectInput head = head_input("bkt", "a");
  EXPECT_EQ(run(head_object(*client_, head))->meta.at("k"), "v");

  PutSymlinkInput link;
  link.bucket = "bkt";
  link.key = "link";
  link.symlink_target_key = "a";
  ASSERT_TRUE(run(put_symlink(*client_, link)));
  auto target = run(get_symlink(*client_, GetSymlinkInput{"bkt", "link", "", {}}));
  ASSERT_TRUE(target) << target.error().to_string();
  EXPECT_EQ(target->symlink_target_key, "a");

  RenameObjectInput rename;
  rename.bucket = "bkt";
  rename.key = "b";
  rename.new_key = "b2";
  ASSERT_TRUE(run(rename_object(*client_, rename)));
  EXPECT_EQ(emu_->object_data("bkt", "b2"), "2");

  auto status = run(get_file_status(*client_, GetFileStatusInput{"bkt", "b2", {}}));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->size, 1);
  EXPECT_EQ(status->crc64, std::to_string(base::crc64("2")));

  DeleteMultiObjectsInput del;
  del.bucket = "bkt";
  del.objects = {{"a", ""}, {"b2", ""}};
  auto deleted = run(delete_multi_objects(*client_, del));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->deleted.size(), 2U);
  EXPECT_FALSE(emu_->object_data("bkt", "a"));

  ListObjectVersionsInput versions_in;
  versions_in.bucket = "bkt";
  auto versions = run(list_object_versions(*client_, versions_in));
  ASSERT_TRUE(versions) << versions.error().to_string();
}

TEST_F(OperationsTest, FileStatusInHierarchicalBucketUsesHead) {
  ASSERT_TRUE(emu_->put_object("tree", "dir/f", "abc"));
  emu_->clear_requests();
  for (int i = 0; i < 2; ++i) {
    auto status = run(get_file_status(*client_, GetFileStatusInput{"tree", "dir/f", {}}));
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->size, 3);
    EXPECT_EQ(status->key, "dir/f");
    EXPECT_EQ(status->crc64, std::to_string(base::crc64("abc")));
    EXPECT_EQ(status->crc32, "");
  }
  std::vector<std::string> ops;
  for (const auto& r : emu_->requests()) ops.push_back(r.operation);
  EXPECT_EQ(ops, (std::vector<std::string>{"HeadBucket", "HeadObject", "HeadObject"}));  // cached lookup
}

TEST_F(OperationsTest, PutFromFileAndMissingFile) {
  const auto file = std::filesystem::temp_directory_path() / fmt::format("qoz-put-{}", ::getpid());
  const std::string data(150'000, 'z');
  std::ofstream(file, std::ios::binary) << data;
  PutObjectFromFileInput in;
  in.bucket = "bkt";
  in.key = "from-file";
  in.file_path = file.string();
  auto out = run(put_object_from_file(*client_, in));
  std::filesystem::remove(file);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(emu_->object_data("bkt", "from-file"), data);
  make_client(0);  // an unreadable file counts as an I/O failure, which is retried
  auto missing = run(put_object_from_file(*client_, in));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open file error");
}

TEST_F(OperationsTest, AppendAndModifyFromFiles) {
  const auto file = std::filesystem::temp_directory_path() / fmt::format("qoz-append-{}", ::getpid());
  std::ofstream(file, std::ios::binary) << "0123456789";
  AppendObjectFromFileInput append;
  append.bucket = "bkt";
  append.key = "appended";
  append.file_path = file.string();
  auto first = run(append_object_from_file(*client_, append));
  ASSERT_TRUE(first) << first.error().to_string();
  append.offset = static_cast<std::int64_t>(first->next_append_offset);
  append.pre_hash_crc64 = first->hash_crc64ecma;
  auto second = run(append_object_from_file(*client_, append));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->next_append_offset, 20U);
  EXPECT_EQ(second->hash_crc64ecma, base::crc64("01234567890123456789"));

  std::ofstream(file, std::ios::binary | std::ios::trunc) << "xy";
  ModifyObjectFromFileInput modify;
  modify.bucket = "bkt";
  modify.key = "appended";
  modify.offset = 18;
  modify.file_path = file.string();
  auto modified = run(modify_object_from_file(*client_, modify));
  std::filesystem::remove(file);
  ASSERT_TRUE(modified) << modified.error().to_string();
  EXPECT_EQ(modified->next_modify_offset, 20U);
  EXPECT_EQ(modified->hash_crc64ecma, base::crc64("012345678901234567xy"));
  EXPECT_EQ(emu_->object_data("bkt", "appended"), "012345678901234567xy");
}

// The offset an append or modify answers is a signed length: a negative one or one past the signed
// range is refused with the text the service sent, whatever the write did.
TEST_F(OperationsTest, AnsweredOffsetsOutsideTheSignedRangeAreRefused) {
  const struct {
    bool modify;
    std::string header_value;
    std::optional<std::uint64_t> next;  // absent: refused with the value's text
  } rows[] = {
      {false, "+1", 1},
      {false, "9223372036854775807", 9223372036854775807ULL},
      {false, "-5", std::nullopt},
      {false, "9223372036854775808", std::nullopt},
      {true, "2", 2},
      {true, "-1", std::nullopt},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header_value);
    AppendObjectFromBufferInput append;
    append.bucket = "bkt";
    append.key = fmt::format("offsets-{}", n++);
    append.content = ContentBuffer::from_string(row.modify ? "ab" : "a");
    emulator::FaultRule rule;
    rule.operation = row.modify ? "ModifyObject" : "AppendObject";
    rule.headers = {{row.modify ? "x-qoz-next-modify-offset" : "x-qoz-next-append-offset", row.header_value}};
    rule.count = 1;
    std::optional<std::uint64_t> next;
    std::string error;
    if (row.modify) {
      ASSERT_TRUE(run(append_object(*client_, append)));
      ModifyObjectFromBufferInput modify;
      modify.bucket = "bkt";
      modify.key = append.key;
      modify.offset = 0;
      modify.content = ContentBuffer::from_string("x");
      emu_->faults().add(rule);
      auto out = run(modify_object_from_buffer(*client_, modify));
      if (out) next = out->next_modify_offset;
      else error = out.error().message();
    } else {
      emu_->faults().add(rule);
      auto out = run(append_object(*client_, append));
      if (out) next = out->next_append_offset;
      else error = out.error().message();
    }
    EXPECT_EQ(next, row.next);
    if (!row.next) {
      EXPECT_EQ(error, "parse value error with input " + row.header_value);
    }
  }
}

// Between attempts the loop waits its back-off (100 ms, then 200 ms), or longer when a 429 or 503
// answer asks for it with Retry-After.
TEST_F(OperationsTest, RetriesWaitWithBackOffOrRetryAfter) {
  using namespace std::chrono_literals;
  base::VirtualClock clock;
  base::ScopedClock use(clock);
  make_client(3);
  ASSERT_TRUE(emu_->put_object("bkt", "k", "v"));
  // A canned answer of `status`, with "Retry-After" when `retry_after` is not empty.
  const auto answer = [](int status, std::string retry_after = {}) {
    emulator::FaultRule rule;
    rule.status = status;
    if (!retry_after.empty()) rule.headers = {{"Retry-After", std::move(retry_after)}};
    return rule;
  };
  struct Case {
    const char* name;
    std::vector<emulator::FaultRule> answers;
    std::vector<std::chrono::milliseconds> waits;
  };
  const Case cases[] = {
      {"two server errors", {answer(500), answer(500)}, {100ms, 200ms}},
      {"503 with Retry-After", {answer(503, "3")}, {3000ms}},
      {"429 with Retry-After, then a 503 without", {answer(429, "1"), answer(503)}, {1000ms, 200ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->faults().script(c.answers);
    emu_->clear_requests();
    const HeadObjectInput in = head_input("bkt", "k");
    auto handle = base::spawn(runtime_.executor(), head_object(*client_, in));
    for (auto wait : c.waits) {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      ASSERT_EQ(*clock.next_deadline() - clock.steady_now(), wait);
      clock.advance(wait);
    }
    auto result = handle.join_blocking();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(*result) << result->error().to_string();
    const auto requests = emu_->requests();
    ASSERT_EQ(requests.size(), c.waits.size() + 1);
    EXPECT_FALSE(requests[0].header("x-sdk-retry-count"));
    for (std::size_t n = 1; n < requests.size(); ++n) {
      EXPECT_EQ(requests[n].header("x-sdk-retry-count"), fmt::format("attempt={}; max=3", n));
    }
  }
}

// A call is sent once when the retry decision refuses a second attempt: the maximum is reached, or
// the call must not take effect twice and its answer says only that it timed out.
TEST_F(OperationsTest, CallsTheDecisionRefusesAreSentOnce) {
  make_client(3);
  ASSERT_TRUE(emu_->put_object("bkt", "k", "v"));
  struct Case {
    const char* operation;
    std::int64_t status;
    std::function<std::int64_t(QozSdkClient&)> call;  // the status of the service's refusal; 0 otherwise
  };
  auto failed = [this](auto op) -> std::int64_t {
    auto out = base::block_on(runtime_.executor(), std::move(op)).value();
    if (out) return 0;
    return out.error().is_server() ? out.error().server()->status_code : 0;
  };
  const Case cases[] = {
      {"CreateBucket", 408,
       [&](QozSdkClient& c) {
         CreateBucketInput in;
         in.bucket = "fresh-bucket";
         return failed(create_bucket(c, in));
       }},
      {"RenameObject", 408,
       [&](QozSdkClient& c) {
         RenameObjectInput in;
         in.bucket = "bkt";
         in.key = "k";
         in.new_key = "k2";
         return failed(rename_object(c, in));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    emulator::FaultRule rule;
    rule.operation = c.operation;
    rule.count = -1;
    rule.status = static_cast<int>(c.status);
    emu_->faults().add(rule);
    emu_->clear_requests();
    EXPECT_EQ(c.call(*client_), c.status);
    emu_->faults().clear();
    std::size_t sent = 0;
    for (const auto& rec : emu_->requests()) sent += rec.operation == c.operation;
    EXPECT_EQ(sent, 1U);
  }

  make_client(0);
  emulator::FaultRule unavailable;
  unavailable.operation = "GetFileStatus";
  unavailable.count = -1;
  unavailable.status = 503;
  emu_->faults().add(unavailable);
  emu_->clear_requests();
  auto r = run(get_file_status(*client_, GetFileStatusInput{"bkt", "k", {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().server()->status_code, 503);
  std::size_t status_requests = 0;
  for (const auto& rec : emu_->requests()) status_requests += rec.operation == "GetFileStatus";
  EXPECT_EQ(status_requests, 1U);
}

TEST_F(OperationsTest, OneLogLinePerAttempt) {
  ASSERT_TRUE(emu_->put_object("bkt", "k", "v"));
  base::log::LogCapture capture("info");
  emulator::FaultRule rule;
  rule.operation = "HeadObject";
  rule.status = 503;
  rule.count = 1;
  emulator::FaultRule missing;
  missing.operation = "GetObjectTagging";
  missing.status = 404;
  emu_->faults().add(rule);
  emu_->faults().add(missing);
  ASSERT_TRUE(run(head_object(*client_, head_input("bkt", "k"))));
  EXPECT_FALSE(run(get_object_tagging(*client_, GetObjectTaggingInput{"bkt", "k", "", {}})));
  ASSERT_TRUE(run(list_buckets(*client_, ListBucketsInput{})));
  DeleteMultiObjectsInput nothing;  // refused before sending: a client error
  nothing.bucket = "bkt";
  EXPECT_FALSE(run(delete_multi_objects(*client_, nothing)));
  std::vector<base::log::CapturedEvent> lines;
  for (auto& e : capture.events()) {
    if (e.field("module") == "qv_qoz_sdk::asynchronous::qoz") lines.push_back(e);
  }
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_TRUE(lines[0].message.starts_with("do HeadObject for bucket bkt and key k finished, http status: 503, request id: "));
  EXPECT_EQ(lines[0].level, base::log::Level::info);
  EXPECT_TRUE(lines[1].message.starts_with("do HeadObject for bucket bkt and key k succeed, http status: 200, request id: "));
  EXPECT_TRUE(lines[1].message.ends_with(" ms"));
  EXPECT_TRUE(lines[2].message.starts_with("do GetObjectTagging for bucket bkt and key k finished, http status: 404"));
  EXPECT_EQ(lines[2].level, base::log::Level::warn);
  EXPECT_TRUE(lines[3].message.starts_with("do ListBuckets succeed, http status: 200"));
  EXPECT_TRUE(lines[4].message.starts_with("do DeleteMultiObjects for bucket bkt failed, cost: ")) << lines[4].message;
  EXPECT_EQ(lines[4].level, base::log::Level::warn);
  for (const auto& line : lines) {
    EXPECT_EQ(line.fields, (std::vector<std::pair<std::string, std::string>>{{"module", "qv_qoz_sdk::asynchronous::qoz"}}))
        << line.message;
  }
}

TEST_F(OperationsTest, StreamBodiesAreSentOnce) {
  PutObjectInput put_in;
  put_in.bucket = "bkt";
  put_in.key = "streamed";
  put_in.http.content_length = 6;
  put_in.content = std::make_shared<StreamCell>(
      http::make_chunks_source({http::Chunk::from_string("abc"), http::Chunk::from_string("def")}));
  auto put_out = run(put_object(*client_, put_in));
  ASSERT_TRUE(put_out) << put_out.error().to_string();
  EXPECT_EQ(put_out->hash_crc64ecma, base::crc64("abcdef"));
  EXPECT_EQ(emu_->object_data("bkt", "streamed"), "abcdef");

  // A failed stream upload is not replayed: its stream is gone.
  emulator::FaultRule rule;
  rule.operation = "PutObject";
  rule.status = 500;
  emu_->faults().add(rule);
  emu_->clear_requests();
  put_in.content = std::make_shared<StreamCell>(http::make_chunks_source({http::Chunk::from_string("ghijkl")}));
  auto failed = run(put_object(*client_, put_in));
  ASSERT_FALSE(failed);
  EXPECT_EQ(emu_->requests().size(), 1U);

  const std::string upload_id = start_upload("parts");
  ASSERT_FALSE(upload_id.empty());
  UploadPartInput part;
  part.bucket = "bkt";
  part.key = "parts";
  part.upload_id = upload_id;
  part.part_number = 1;
  part.content_length = 4;
  part.content = std::make_shared<StreamCell>(http::make_chunks_source({http::Chunk::from_string("wxyz")}));
  auto uploaded = run(upload_part(*client_, part));
  ASSERT_TRUE(uploaded) << uploaded.error().to_string();
  EXPECT_EQ(uploaded->hash_crc64ecma, base::crc64("wxyz"));
}

TEST_F(OperationsTest, UploadCrcMismatchIsReported) {
  emulator::FaultRule rule;
  rule.operation = "PutObject";
  rule.wrong_crc64 = true;
  emu_->faults().add(rule);
  auto out = put("bad-crc", "payload");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("expect crc64 "));
  EXPECT_TRUE(out.error().message().ends_with(fmt::format(", actual crc64 {}", base::crc64("payload"))));
}

// A part whose CRC-64 the caller supplies is checked against that value: right, the part is
// accepted; a value that does not match what the service stored fails the upload.
TEST_F(OperationsTest, UploadPartWithCallersCrc) {
  const std::string upload_id = start_upload("known-crc");
  ASSERT_FALSE(upload_id.empty());
  const std::string data = "part bytes whose checksum the caller knows";
  struct Case {
    std::uint64_t supplied;
    bool accepted;
  };
  const Case cases[] = {{base::crc64(data), true}, {base::crc64(data) ^ 1, false}};
  std::int64_t number = 1;
  for (const auto& c : cases) {
    UploadPartFromBufferInput in;
    in.bucket = "bkt";
    in.key = "known-crc";
    in.upload_id = upload_id;
    in.part_number = number++;
    in.content = ContentBuffer::from_string(data);
    in.transfer.body_crc64 = c.supplied;
    auto up = run(upload_part_from_buffer(*client_, in));
    if (c.accepted) {
      ASSERT_TRUE(up) << up.error().to_string();
      EXPECT_EQ(up->hash_crc64ecma, base::crc64(data));
    } else {
      ASSERT_FALSE(up);
      EXPECT_EQ(up.error().message(),
                fmt::format("expect crc64 {}, actual crc64 {}", base::crc64(data), c.supplied));
    }
  }
}

// Sockets of this process (the client's and the in-process emulator's).
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// Copies go out on a connection of their own each. Those connections must be closed on both sides
// once answered, not pooled: else every copy leaves one more idle connection open until the
// per-host bound, and a long run of copies exhausts the descriptors of client and server.
TEST_F(OperationsTest, CopiesLeaveNoConnectionOpenBehind) {
  ASSERT_TRUE(put("src", "data"));
  ASSERT_TRUE(emu_->wait_open_connections_at_most(1, 10'000));
  const std::size_t server_before = emu_->open_connections();
  const std::size_t sockets_before = open_sockets();
  constexpr int kCopies = 40;
  for (int i = 0; i < kCopies; ++i) {
    CopyObjectInput copy;
    copy.bucket = "bkt";
    copy.key = fmt::format("dst{}", i);
    copy.src_bucket = "bkt";
    copy.src_key = "src";
    auto copied = run(copy_object(*client_, copy));
    ASSERT_TRUE(copied) << copied.error().to_string();
    DeleteObjectInput del;
    del.bucket = "bkt";
    del.key = copy.key;
    ASSERT_TRUE(run(delete_object(*client_, del)));
  }
  EXPECT_TRUE(emu_->wait_open_connections_at_most(server_before, 10'000))
      << emu_->open_connections() << " connections open at the emulator, " << server_before << " before the copies";
  EXPECT_LE(open_sockets(), sockets_before);
}

TEST_F(OperationsTest, CopyAnsweredWithoutETagFails) {
  ASSERT_TRUE(put("src", "data"));
  emulator::FaultRule rule;
  rule.operation = "CopyObject";
  rule.status = 200;
  rule.body = R"({"Code":"InternalError","Message":"copy failed","EC":"0005-00000001"})";
  emu_->faults().add(rule);
  CopyObjectInput copy;
  copy.bucket = "bkt";
  copy.key = "dst";
  copy.src_bucket = "bkt";
  copy.src_key = "src";
  auto out = run(copy_object(*client_, copy));
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().is_server());
  EXPECT_EQ(out.error().server()->status_code, 200);
  EXPECT_EQ(out.error().server()->code, "InternalError");
  EXPECT_EQ(out.error().message(), "copy failed");
  EXPECT_EQ(out.error().server()->ec, "0005-00000001");
}

TEST_F(OperationsTest, ModifyInPlace) {
  AppendObjectFromBufferInput append;
  append.bucket = "bkt";
  append.key = "m";
  append.content = ContentBuffer::from_string("0123456789");
  auto appended = run(append_object(*client_, append));
  ASSERT_TRUE(appended) << appended.error().to_string();
  ModifyObjectFromBufferInput modify;
  modify.bucket = "bkt";
  modify.key = "m";
  modify.offset = 2;
  modify.content = ContentBuffer::from_string("AB");
  auto modified = run(modify_object_from_buffer(*client_, modify));
  ASSERT_TRUE(modified) << modified.error().to_string();
  EXPECT_EQ(modified->next_modify_offset, 10U);
  EXPECT_EQ(emu_->object_data("bkt", "m"), "01AB456789");
  // A write from offset 0 that stops short of the end cannot be checked against the object's CRC-64.
  modify.offset = 0;
  modify.content = ContentBuffer::from_string("ab");
  auto front = run(modify_object_from_buffer(*client_, modify));
  ASSERT_TRUE(front) << front.error().to_string();
  EXPECT_EQ(front->hash_crc64ecma, base::crc64("abAB456789"));
  EXPECT_EQ(emu_->object_data("bkt", "m"), "abAB456789");
}

TEST_F(OperationsTest, InputsBuiltFromNamesCarryTheirBuffersToTheService) {
  auto put = make_put_object_from_buffer_input("bkt", "collected");
  auto source = http::make_chunks_source(
      {http::Chunk::from_string("abc"), http::Chunk::from_string(""), http::Chunk::from_string("defgh")});
  auto total = base::block_on(runtime_.executor(), collect_body_chunks(put.content, *source));
  ASSERT_TRUE(total && *total);
  EXPECT_EQ(**total, 8U);
  ASSERT_TRUE(run(put_object_from_buffer(*client_, put)));
  EXPECT_EQ(emu_->object_data("bkt", "collected"), "abcdefgh");

  auto bytes = [](std::string_view text) {
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return std::vector<std::byte>(p, p + text.size());
  };
  auto append = make_append_object_from_buffer_input("bkt", "grown");
  append_body_buffer(append.content, bytes("12"));
  append_body_buffer(append.content, bytes("345"));
  auto appended = run(append_object(*client_, append));
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_EQ(appended->next_append_offset, 5U);

  auto modify = make_modify_object_from_buffer_input(append.bucket, append.key);
  modify.offset = 1;
  append_body_buffer(modify.content, bytes("xy"));
  auto modified = run(modify_object_from_buffer(*client_, modify));
  ASSERT_TRUE(modified) << modified.error().to_string();
  EXPECT_EQ(modified->next_modify_offset, 5U);
  EXPECT_EQ(emu_->object_data("bkt", "grown"), "1xy45");
}

TEST_F(OperationsTest, HeadBucketCacheServesUntilExpiry) {
  base::VirtualClock clock;
  base::ScopedClock use(clock);
  HeadBucketCache& cache = client_->head_bucket_cache();
  const HeadBucketInput tree{"tree", {}};  // borrowed by every call until it completes
  emu_->clear_requests();
  auto concurrent = base::block_on(runtime_.executor(), [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<base::JoinHandle<QozResult<HeadBucketCache::Entry>>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(base::spawn(executor, cache.head_bucket_cached(*client_, tree)));
    int ok = 0;
    for (auto& c : calls) {
      auto r = co_await c.join();
      ok += r && *r && (*r)->output.bucket_type == BucketType::hns;
    }
    co_return ok;
  }());
  ASSERT_TRUE(concurrent);
  EXPECT_EQ(*concurrent, 4);
  EXPECT_EQ(emu_->requests().size(), 1U);

  auto first = run(cache.head_bucket_cached(*client_, HeadBucketInput{"tree", {}}));
  ASSERT_TRUE(first);
  const auto lifetime = first->expiry - clock.system_now();
  EXPECT_GE(lifetime, std::chrono::seconds(600) - std::chrono::seconds(1));
  EXPECT_LE(lifetime, std::chrono::seconds(840));
  EXPECT_EQ(emu_->requests().size(), 1U);
  clock.advance(std::chrono::seconds(841));
  ASSERT_TRUE(run(cache.head_bucket_cached(*client_, HeadBucketInput{"tree", {}})));
  EXPECT_EQ(emu_->requests().size(), 2U);

  auto bad = run(cache.head_bucket_cached(*client_, HeadBucketInput{"Bad Bucket", {}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(emu_->requests().size(), 2U);
  auto missing = run(cache.head_bucket_cached(*client_, HeadBucketInput{"nothere", {}}));
  ASSERT_FALSE(missing);
  ASSERT_FALSE(run(cache.head_bucket_cached(*client_, HeadBucketInput{"nothere", {}})));
  EXPECT_EQ(emu_->requests().size(), 4U);  // failures are not cached
}

TEST_F(OperationsTest, CompletionWithCallback) {
  CompleteMultipartUploadInput complete;
  complete.bucket = "bkt";
  complete.key = "cb";
  complete.upload_id = "u";
  complete.parts = {{1, "e"}};
  complete.callback = "eyJ1cmwiOiJ4In0=";
  emulator::FaultRule failed;
  failed.operation = "CompleteMultipartUpload";
  failed.status = 203;
  failed.body = R"({"Code":"CallbackFailed","Message":"callback refused"})";
  emu_->faults().add(failed);
  auto r = run(complete_multipart_upload(*client_, complete));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_server());
  EXPECT_EQ(r.error().server()->status_code, 203);
  EXPECT_EQ(r.error().server()->code, "CallbackFailed");

  emulator::FaultRule answered;
  answered.operation = "CompleteMultipartUpload";
  answered.status = 200;
  answered.headers = {{"ETag", "\"etag\""}, {"x-qoz-hash-crc64ecma", "42"}};
  answered.body = R"({"callback":"ok"})";
  emu_->faults().add(answered);
  auto ok = run(complete_multipart_upload(*client_, complete));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->callback_result, R"({"callback":"ok"})");
  EXPECT_EQ(ok->bucket, "bkt");
  EXPECT_EQ(ok->key, "cb");
  EXPECT_EQ(ok->etag, "\"etag\"");
  EXPECT_EQ(ok->hash_crc64ecma, 42U);
}

// A put that asked for a callback and is answered 203: an error record fails it as the service's
// error; any other body is the callback's answer, which must be UTF-8.
TEST_F(OperationsTest, PutWithCallbackAnswered203) {
  const std::string data = "cb";
  struct Case {
    std::string body;
    std::string code;      // the service error's code, when the put fails with one
    std::string failure;   // a client error's message, when it fails with one
  };
  const Case cases[] = {
      {R"({"Code":"CallbackFailed","Message":"callback refused","EC":"0007-00000001"})", "CallbackFailed", ""},
      {"plain callback answer", "", ""},
      {"bad \xff answer", "", "message: trans string error, cause: invalid utf-8 sequence in response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    emulator::FaultRule rule;
    rule.operation = "PutObject";
    rule.status = 203;
    rule.headers = {{"ETag", "\"e\""}, {"x-qoz-hash-crc64ecma", std::to_string(base::crc64(data))}};
    rule.body = c.body;
    emu_->faults().add(rule);
    PutObjectFromBufferInput in;
    in.bucket = "bkt";
    in.key = "cb";
    in.callback = "eyJ1cmwiOiJ4In0=";
    in.content = ContentBuffer::from_string(data);
    auto r = run(put_object_from_buffer(*client_, in));
    if (!c.code.empty()) {
      ASSERT_FALSE(r);
      ASSERT_TRUE(r.error().is_server());
      EXPECT_EQ(r.error().server()->status_code, 203);
      EXPECT_EQ(r.error().server()->code, c.code);
      EXPECT_EQ(r.error().server()->ec, "0007-00000001");
    } else if (!c.failure.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.failure);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->callback_result, c.body);
    }
  }
}

TEST_F(OperationsTest, PresignedUrlIsSignedWithTheClientsKeys) {
  PresignUrlInput in;
  in.bucket = "bkt";
  in.key = "dir/file.txt";
  auto out = run(pre_signed_url(*client_, in));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_NE(out->url.find("dir/file.txt"), std::string::npos) << out->url;
  EXPECT_NE(out->url.find("AK%2F"), std::string::npos) << out->url;
}

}  // namespace
}  // namespace qoz::sdk
