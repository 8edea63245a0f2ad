// The list stream and the copy handler against qoz-emulator over real HTTP, with faults.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "emulator_fixture.hpp"
#include "nativeclient/read/fetch_parts.hpp"
#include "nativeclient/read/read_stream.hpp"
#include "nativeclient/services/copy_handler.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc {
namespace {

class ServicesOverHttp : public testing::EmulatorServicesTest {
 protected:
  std::vector<std::string> drain(ListStream& stream, std::optional<UniError>* failure = nullptr) {
    std::vector<std::string> keys;
    for (;;) {
      auto page = runtime_.block_on(stream.next()).value();
      if (!page) {
        if (failure) *failure = page.error();
        break;
      }
      if (!*page) break;
      for (const auto& o : (*page)->objects) keys.push_back(o.key);
      if ((*page)->common_prefixes) {
        for (const auto& p : *(*page)->common_prefixes) keys.push_back(p);
      }
    }
    runtime_.block_on(stream.close());
    return keys;
  }
};

TEST_F(ServicesOverHttp, FlatAndRecursiveListingsPageThroughTheBucket) {
  std::vector<std::string> want;
  for (int i = 0; i < 25; ++i) {
    const auto key = fmt::format("d/{}/k{:02}", i % 3, i);
    ASSERT_TRUE(emu_->put_object("bkt", key, "x"));
    want.push_back(key);
  }
  std::sort(want.begin(), want.end());
  ListStream flat(core(), {.bucket = "bkt", .prefix = "d/", .max_keys = 10});
  EXPECT_EQ(drain(flat), want);
  EXPECT_EQ(count_requests("ListObjectsType2"), 3u);

  ListStream tree(core(), {.bucket = "bkt", .prefix = "d/", .max_keys = 4, .delimiter = "/", .recursive = true});
  auto listed = drain(tree);
  std::vector<std::string> objects;
  for (const auto& k : listed) {
    if (!k.ends_with("/")) objects.push_back(k);
  }
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(objects, want);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const std::string& k) { return k.ends_with("/"); }), 3);
}

TEST_F(ServicesOverHttp, ServerFailureEndsTheListingAndStays) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("k{:02}", i), "x"));
  emu_->faults().add(fault("ListObjectsType2", 503));
  ListStream stream(core(), {.bucket = "bkt", .max_keys = 5});
  std::optional<UniError> failure;
  EXPECT_TRUE(drain(stream, &failure).empty());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status_code(), 503);
  auto again = runtime_.block_on(stream.next()).value();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), *failure);
  EXPECT_EQ(count_requests("ListObjectsType2"), 1u);  // no retry, no restart
}

// Pages are asked for one at a time, each with the token the page before it named: a page whose
// entries are broken ends the listing, and the page its start names is never asked for.
TEST_F(ServicesOverHttp, PagesAreAskedForOneAtATimeOnTheTokenBeforeThem) {
  const auto canned = emulator::FaultRule::json_answer;
  emu_->faults().script({
      canned(R"({"IsTruncated":true,"NextContinuationToken":"t2","Contents":[{"Key":"a","Size":1}]})"),
      canned(R"({"IsTruncated":true,"NextContinuationToken":"t3","Contents":[{"Key":"b","Size":1}]})"),
      canned(R"({"IsTruncated":true,"NextContinuationToken":"t4","Contents":[{"Key":7}]})"),
      canned(R"({"IsTruncated":false,"NextContinuationToken":"","Contents":[{"Key":"d","Size":1}]})"),
  });
  ListStream stream(core(), {.bucket = "bkt", .max_keys = 1});
  std::optional<UniError> failure;
  EXPECT_EQ(drain(stream, &failure), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "parse json error");
  std::vector<std::string> tokens;
  for (const auto& r : emu_->requests()) {
    if (r.operation != "ListObjectsType2") continue;
    const auto at = r.target.find("continuation-token=");
    tokens.push_back(at == std::string::npos ? "" : r.target.substr(at + 19, r.target.find('&', at) - at - 19));
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "t2", "t3"}));
}

// Opens a stream of the listed object with the entry's size and entity tag, and remembers the keys
// it was asked for, in order.
struct RecordingOpener {
  std::shared_ptr<std::vector<std::string>> keys = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::pair<bool, bool>>> flags = std::make_shared<std::vector<std::pair<bool, bool>>>();
  ObjectStreamOpener opener(ClientCoreRef core) const {
    return [keys = keys, flags = flags, core](const std::string& bucket, const std::string& key,
                                               const UniObjectMeta& entry, ReadStreamFlags f) {
      keys->push_back(key);
      flags->emplace_back(f.full_first_window, f.keep_history);
      ReadStreamConfig config;
      config.bucket = bucket;
      config.key = key;
      if (entry.content_length >= 0 && !entry.etag.empty()) {
        config.object_info_known = true;
        config.object_size = static_cast<std::uint64_t>(entry.content_length);
        config.etag = entry.etag;
      }
      return open_object_read_stream(core, std::move(config));
    };
  }
};

// A listing with a concurrency of 2: each page comes in pieces of at most two objects, each with a
// started read stream; together they list every object once in order, the streams are opened in
// that order and each reads its object's bytes (one GET per object, started by the lister), and
// only the final piece ends the listing.
TEST_F(ServicesOverHttp, ListingWithConcurrencyOpensObjectStreamsInOrder) {
  std::map<std::string, std::string> data;
  for (int i = 0; i < 7; ++i) {
    const auto key = fmt::format("o{}", i);
    data[key] = std::string(100 + i, static_cast<char>('a' + i));
    ASSERT_TRUE(emu_->put_object("bkt", key, data[key]));
  }
  auto c = core();
  RecordingOpener opener;
  ListStream stream(c, {.bucket = "bkt", .max_keys = 4, .listing_concurrency = 2, .open_object = opener.opener(c)});
  std::vector<std::string> listed;
  for (;;) {
    auto page = runtime_.block_on(stream.next()).value();
    ASSERT_TRUE(page) << page.error().to_string();
    if (!*page) break;
    ASSERT_TRUE((*page)->object_results);
    ASSERT_EQ((*page)->object_results->size(), (*page)->objects.size());
    EXPECT_GE((*page)->objects.size(), 1u);
    EXPECT_LE((*page)->objects.size(), 2u);
    for (std::size_t i = 0; i < (*page)->objects.size(); ++i) {
      const auto& key = (*page)->objects[i].key;
      listed.push_back(key);
      auto& reader = (*page)->object_results->at(i);
      auto got = runtime_.block_on(reader->read(0, 1000)).value();
      ASSERT_TRUE(got && *got) << key;
      EXPECT_EQ((*got)->as_string_view(), data[key]);
      runtime_.block_on(reader->close());
    }
  }
  runtime_.block_on(stream.close());
  EXPECT_EQ(listed, (std::vector<std::string>{"o0", "o1", "o2", "o3", "o4", "o5", "o6"}));
  EXPECT_EQ(*opener.keys, listed);
  EXPECT_EQ(count_requests("GetObject"), 7u);
}

// The lister waits for a permit that the first object's stream holds while its slow GET runs:
// closing the listing ends the lister at once, without opening the others, and the stream already
// handed out reads on.
TEST_F(ServicesOverHttp, CloseEndsAListerWaitingForAReadPermit) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("w{}", i), "held"));
  auto slow = fault("GetObject", 0);
  slow.key_regex = "^w0$";
  slow.delay = std::chrono::milliseconds(1000);
  emu_->faults().add(slow);
  auto c = core();
  RecordingOpener opener;
  ListStream stream(c, {.bucket = "bkt", .listing_concurrency = 1, .open_object = opener.opener(c)});
  auto page = runtime_.block_on(stream.next()).value();
  ASSERT_TRUE(page && *page && (*page)->object_results);
  ASSERT_EQ((*page)->objects.size(), 1u);
  auto kept = (*page)->object_results->front();
  runtime_.block_on(stream.close());
  EXPECT_EQ(*opener.keys, (std::vector<std::string>{"w0"}));
  auto got = runtime_.block_on(kept->read(0, 100)).value();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->as_string_view(), "held");
  runtime_.block_on(kept->close());
}

// A listing concurrency without an opener is refused with a clear error, before any request.
TEST_F(ServicesOverHttp, ListingConcurrencyWithoutAnOpenerFails) {
  ListStream stream(core(), {.bucket = "bkt", .listing_concurrency = 2});
  auto page = runtime_.block_on(stream.next()).value();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "ListStream has a listing concurrency but no object stream opener");
  EXPECT_EQ(count_requests("ListObjectsType2"), 0u);
  runtime_.block_on(stream.close());
}

// One call takes one object per permit it can get at once (the handed one plus the free ones) and
// leaves the rest queued; a fixed key replaces every entry's key; the flags reach every open.
TEST_F(ServicesOverHttp, ObjectReadStreamsTakeOnePermitEach) {
  ASSERT_TRUE(emu_->put_object("bkt", "fixed", "f"));
  auto c = core();
  RecordingOpener opener;
  auto permits = new_shared_semaphore(3);
  std::deque<UniObjectMeta> queue;
  for (int i = 0; i < 5; ++i) {
    UniObjectMeta entry;
    entry.key = fmt::format("e{}", i);
    queue.push_back(std::move(entry));
  }
  auto first = base::Semaphore::try_acquire_owned(permits);
  ASSERT_TRUE(first);
  auto [taken, opened] =
      runtime_
          .block_on(open_object_read_streams("bkt", queue, opener.opener(c), permits, std::move(*first),
                                             std::string("fixed"), ReadStreamFlags{false, true}))
          .value();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].key, "e0");
  EXPECT_EQ(taken[2].key, "e2");
  EXPECT_EQ(opened.size(), 3u);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.front().key, "e3");
  EXPECT_EQ(*opener.keys, (std::vector<std::string>(3, "fixed")));
  EXPECT_EQ(*opener.flags, (std::vector<std::pair<bool, bool>>(3, {false, true})));
  for (auto& s : opened) runtime_.block_on(s->close());
  opened.clear();
  EXPECT_TRUE(base::Semaphore::try_acquire_owned(permits, 3));  // every permit came back
}

TEST_F(ServicesOverHttp, MultipartCopyOfAnObject) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(emu_->put_object("bkt", "src", data));
  auto c = core();
  c->copy_part_size = 1024;
  c->crc_check = true;
  CopyRequest r;
  r.bucket = "bkt";
  r.key = "dst";
  r.src_bucket = "bkt";
  r.src_key = "src";
  r.size = 3000;
  r.expected_crc64 = base::crc64(data);
  auto handler = CopyHandler::start(c, r);
  ASSERT_TRUE(handler);
  auto etag = runtime_.block_on((*handler)->wait()).value();
  ASSERT_TRUE(etag) << etag.error().to_string();
  EXPECT_EQ(emu_->object_data("bkt", "dst"), data);
  EXPECT_EQ(count_requests("UploadPartCopy"), 3u);
  EXPECT_EQ(count_requests("AbortMultipartUpload"), 0u);

  r.key = "small";
  c->copy_part_size = 4096;
  auto single = CopyHandler::start(c, r);
  ASSERT_TRUE(runtime_.block_on((*single)->wait()).value());
  EXPECT_EQ(count_requests("CopyObject"), 1u);
  EXPECT_EQ(emu_->object_data("bkt", "small"), data);
}

// A copy that carries the source's metadata (a rename's copy) sends its Expires as the service
// held it, also a "never" of year 9999 written by another client.
TEST_F(ServicesOverHttp, MultipartCopyKeepsAnExpiresPastTheClocksRange) {
  const std::string data(3000, 'e');
  ASSERT_TRUE(emu_->put_object("bkt", "src", data));
  constexpr std::string_view kNever = "Fri, 31 Dec 9999 23:59:59 GMT";
  emulator::FaultRule dated;
  dated.operation = "HeadObject";
  dated.status = 200;
  dated.headers = {{"Expires", std::string(kNever)}, {"Content-Length", "3000"}};
  emu_->faults().add(dated);
  auto c = core();
  c->copy_part_size = 1024;
  CopyRequest r;
  r.bucket = "bkt";
  r.key = "dst";
  r.src_bucket = "bkt";
  r.src_key = "src";
  r.size = 3000;
  r.copy_metadata = true;
  auto handler = CopyHandler::start(c, r);
  ASSERT_TRUE(handler);
  auto etag = runtime_.block_on((*handler)->wait()).value();
  ASSERT_TRUE(etag) << etag.error().to_string();
  std::size_t creates = 0;
  for (const auto& request : emu_->requests()) {
    if (request.operation != "CreateMultipartUpload") continue;
    ++creates;
    EXPECT_EQ(request.header("Expires"), std::optional<std::string>(kNever));
  }
  EXPECT_EQ(creates, 1u);
  EXPECT_EQ(emu_->object_data("bkt", "dst"), data);
}

TEST_F(ServicesOverHttp, FailedPartCopyAbortsTheUpload) {
  ASSERT_TRUE(emu_->put_object("bkt", "src", std::string(3000, 'q')));
  emu_->faults().add(fault("UploadPartCopy", 500));
  auto c = core();
  c->copy_part_size = 1024;
  c->copy_concurrency = 1;
  CopyRequest r;
  r.bucket = "bkt";
  r.key = "dst";
  r.src_bucket = "bkt";
  r.src_key = "src";
  r.size = 3000;
  auto handler = CopyHandler::start(c, r);
  auto failed = runtime_.block_on((*handler)->wait()).value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status_code(), 500);
  EXPECT_EQ(count_requests("AbortMultipartUpload"), 1u);
  EXPECT_EQ(count_requests("CompleteMultipartUpload"), 0u);
  EXPECT_FALSE(emu_->object_data("bkt", "dst"));
}

TEST_F(ServicesOverHttp, WrongCrcAfterCompletionRemovesTheCopyThisCopyCreated) {
  base::log::LogCapture capture("error");
  const std::string data(3000, 'z');
  ASSERT_TRUE(emu_->put_object("bkt", "src", data));
  emulator::FaultRule wrong;
  wrong.operation = "CompleteMultipartUpload";
  wrong.wrong_crc64 = true;
  emu_->faults().add(wrong);
  auto c = core();
  c->copy_part_size = 1024;
  c->crc_check = true;
  CopyRequest r;
  r.bucket = "bkt";
  r.key = "dst";
  r.src_bucket = "bkt";
  r.src_key = "src";
  r.size = 3000;
  r.expected_crc64 = base::crc64(data);
  r.forbid_overwrite = true;
  auto handler = CopyHandler::start(c, r);
  auto failed = runtime_.block_on((*handler)->wait()).value();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("mismatched crc64"), std::string::npos);
  EXPECT_FALSE(emu_->object_data("bkt", "dst"));
  EXPECT_EQ(capture.count("[rename_handler] mismatched crc64"), 1u);
}

}  // namespace
}  // namespace qoz::nc

namespace qoz::nc {
namespace {

TEST_F(ServicesOverHttp, CopyWithMetadataCarriesTheSourcesAttributes) {
  const std::string data(3000, 'm');
  UniMetaParameters meta;
  meta.content_type = "text/plain";
  meta.meta["owner"] = "alice";
  UniWriteOptions options;
  options.storage_class = "IA";
  UniChunks body{UniChunk::from_string(data)};
  auto put = runtime_.block_on(backend_->put_object_from_buffer("bkt", "src", std::move(body), 3000, options, meta,
                                                                std::nullopt))
                 .value();
  ASSERT_TRUE(put) << put.error().to_string();
  auto c = core();
  c->copy_part_size = 1024;
  for (const char* key : {"multi", "single"}) {
    if (std::string_view(key) == "single") c->copy_part_size = 4096;
    CopyRequest r;
    r.bucket = "bkt";
    r.key = key;
    r.src_bucket = "bkt";
    r.src_key = "src";
    r.size = 3000;
    r.copy_metadata = true;
    auto handler = CopyHandler::start(c, r);
    auto etag = runtime_.block_on((*handler)->wait()).value();
    ASSERT_TRUE(etag) << key << ": " << etag.error().to_string();
    auto head = runtime_.block_on(backend_->head_object("bkt", key, std::nullopt, std::nullopt)).value();
    ASSERT_TRUE(head) << key;
    EXPECT_EQ(head->object.content_type, "text/plain") << key;
    EXPECT_EQ(head->object.meta["owner"], "alice") << key;
    EXPECT_EQ(head->object.storage_class, UniStorageClass::ia) << key;
  }
  EXPECT_EQ(count_requests("HeadObject"), 4u);  // two copies' source heads and the two checks
}

}  // namespace
}  // namespace qoz::nc
