// QozClient against qoz-emulator over real HTTP: object status, deletes with parent rebuild, batch
// deletes, object and folder renames on flat and hierarchical buckets, listings with per-object
// read streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nativeclient/qoz_client.hpp"
#include "nativeclient/read/read_stream.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"
#include "tests/support/loopback.hpp"

namespace qoz::nc {
namespace {

// Remembers the actions whose requests were accounted and wakes a waiting test thread.
class ActionSink final : public MetricsSink {
 public:
  boost::asio::awaitable<void> counter(std::string_view, std::uint64_t, MetricLabels labels) override {
    for (const auto& [k, v] : labels) {
      if (k == "action") {
        std::lock_guard lock(mutex_);
        actions_.emplace_back(v);
        changed_.notify_all();
      }
    }
    co_return;
  }
  boost::asio::awaitable<void> histogram(std::string_view, std::int64_t, MetricLabels) override { co_return; }
  boost::asio::awaitable<void> gauge(std::string_view, std::string_view, MetricLabels) override { co_return; }
  bool wait_for(std::string_view action) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(actions_.begin(), actions_.end(), action) != actions_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> actions_;
};

class QozClientTest : public testing::EmulatorServicesTest {
 protected:
  void SetUp() override {
    EmulatorServicesTest::SetUp();
    ASSERT_TRUE(emu_->create_bucket("other"));
    client_ = std::make_shared<QozClient>(core());
  }
  template <class T>
  UniResult<T> run(UniFuture<T> op) {
    auto r = runtime_.block_on(std::move(op));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(client_error_from_str("task failed"));
  }
  bool exists(const std::string& bucket, const std::string& key) { return emu_->object_data(bucket, key).has_value(); }
  std::vector<std::string> keys(const std::string& bucket, const std::string& prefix) {
    auto listed = run(backend_->list_objects(bucket, prefix, 1000, "", "", "", false));
    std::vector<std::string> out;
    if (listed) {
      for (const auto& o : listed->contents) out.push_back(o.key);
    }
    return out;
  }

  std::shared_ptr<QozClient> client_;
};

TEST(ObjectStatusTest, Crc64TextsParseAsUnsignedDecimal) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"123", 123}, {"+123", 123}, {"-1", 0}, {"12a", 0}, {"+", 0}, {"-", 0}, {"", 0},
      {"999999999999999999999", 0}, {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_crc64_text(text), want) << text;
}

TEST_F(QozClientTest, StatusMatchesOnlyTheKeyOrItsFolder) {
  ASSERT_TRUE(emu_->put_object("bkt", "dir/file", "abc"));
  ASSERT_TRUE(emu_->put_object("bkt", "mark/", ""));
  ASSERT_TRUE(emu_->put_object("bkt", "dx/y", "1"));
  ASSERT_TRUE(emu_->put_object("bkt", "a-b", "1"));
  ASSERT_TRUE(emu_->put_object("bkt", "f.txt", "hello"));
  // Keys the service answers under their own name with its folder-marker header: only the exact
  // value "true" makes a folder.
  for (const auto& [key, value] : {std::pair{"marked", "true"}, std::pair{"shouted", "TRUE"}}) {
    ASSERT_TRUE(emu_->put_object("bkt", key, "abcd"));
    auto marker = fault("GetFileStatus", 0);
    marker.key_regex = fmt::format("^{}$", key);
    marker.count = -1;
    marker.headers = {{"x-qoz-directory", value}};
    emu_->faults().add(marker);
  }
  struct Case {
    const char* key;
    std::optional<bool> is_object;  // nullopt: absent
    std::int64_t size;
  };
  const Case cases[] = {
      {"dir", false, 0},   {"dir/", false, 0}, {"mark/", false, 0}, {"f.txt", true, 5},
      {"marked", false, 0}, {"shouted", true, 4},
      {"d", std::nullopt, 0},  // only the sibling folder "dx/" exists
      {"a", std::nullopt, 0},  // only the neighbour "a-b" exists
      {"nothing", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto status = run(client_->get_object_status("bkt", c.key, true));
    ASSERT_TRUE(status) << c.key << ": " << status.error().to_string();
    ASSERT_EQ(status->has_value(), c.is_object.has_value()) << c.key;
    if (!*status) continue;
    EXPECT_EQ((*status)->key, c.key);
    EXPECT_EQ((*status)->is_object, *c.is_object) << c.key;
    EXPECT_EQ((*status)->size, c.size) << c.key;
    EXPECT_EQ((*status)->etag.empty(), !*c.is_object) << c.key;
  }
  // Without the flag a missing key is a not-found error, also when a neighbour answered.
  for (const char* key : {"nothing", "d"}) {
    auto status = run(client_->get_object_status("bkt", key, false));
    ASSERT_FALSE(status) << key;
    EXPECT_TRUE(status.error().is_not_found()) << key;
  }
  // A 404 that names a missing bucket is never taken for a missing key.
  auto fault = this->fault("GetFileStatus", 404);
  fault.error_ec = "0006-00000001";
  emu_->faults().add(fault);
  EXPECT_FALSE(run(client_->get_object_status("bkt", "f.txt", true)));
}

TEST_F(QozClientTest, DeleteRebuildsMissingParentMarkersOnFlatBuckets) {
  ASSERT_TRUE(emu_->put_object("bkt", "a/b/c.txt", "x"));
  ASSERT_TRUE(emu_->put_object("bkt", "a/keep", "x"));
  DeleteOptions rebuild{.rebuild_parent = true};
  ASSERT_TRUE(run(client_->delete_object("bkt", "a/b/c.txt", std::nullopt, std::nullopt, rebuild, false)));
  EXPECT_EQ(keys("bkt", "a/"), (std::vector<std::string>{"a/b/", "a/keep"}));  // a/ still has a/keep
  EXPECT_EQ(emu_->object_data("bkt", "a/b/"), "");

  // Without the option, with its flag clear, or when the delete fails, nothing is rebuilt.
  ASSERT_TRUE(emu_->put_object("bkt", "p/q/r", "x"));
  ASSERT_TRUE(run(client_->delete_object("bkt", "p/q/r", std::nullopt, std::nullopt, std::nullopt, false)));
  EXPECT_TRUE(keys("bkt", "p/").empty());
  ASSERT_TRUE(emu_->put_object("bkt", "p/q/r", "x"));
  ASSERT_TRUE(run(client_->delete_object("bkt", "p/q/r", std::nullopt, std::nullopt, DeleteOptions{}, false)));
  EXPECT_TRUE(keys("bkt", "p/").empty());
  auto refused = fault("DeleteObject", 403);
  refused.error_code = "AccessDenied";
  emu_->faults().add(refused);
  ASSERT_TRUE(emu_->put_object("bkt", "s/t", "x"));
  auto failed = run(client_->delete_object("bkt", "s/t", std::nullopt, std::nullopt, rebuild, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status_code(), 403);
  EXPECT_EQ(keys("bkt", "s/"), (std::vector<std::string>{"s/t"}));

  // A hierarchical bucket keeps its folders itself, and a bucket whose type the service does not
  // name may be one: only the bucket query is made.
  emu_->clear_requests();
  ASSERT_TRUE(runtime_.block_on(client_->rebuild_parent_folder("tree", "x/y/z", std::nullopt, BucketType::undetermined)));
  EXPECT_EQ(emu_->requests().size(), 1u);
  emulator::FaultRule untyped;
  untyped.operation = "HeadBucket";
  untyped.status = 200;  // an answer without "x-qoz-bucket-type"
  emu_->faults().add(untyped);
  emu_->clear_requests();
  ASSERT_TRUE(runtime_.block_on(client_->rebuild_parent_folder("other", "x/y/z", std::nullopt, BucketType::undetermined)));
  EXPECT_EQ(emu_->requests().size(), 1u);
  EXPECT_TRUE(keys("other", "").empty());
}

// Each case scripts the service's first answers to the batch; a later request runs for real, so
// the keys left show which keys the last real request carried.
TEST_F(QozClientTest, BatchDeleteRetriesOnlyRetryableKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::int64_t max_retries;
    std::optional<std::set<std::string, std::less<>>> retry_codes;
    std::vector<std::string> replies;  // scripted answers, in order
    std::size_t requests;
    std::optional<std::string> error;  // the failure's text; none: success
    std::vector<std::string> left;
  };
  const std::string slow_k2 = R"({"Deleted":[{"Key":"k1"},{"Key":"k3"}],"Error":[{"Key":"k2","Code":"SlowDown","Message":"m"}]})";
  const std::vector<Case> cases = {
      {"retryable, then success: the retry carries the failed key alone", {"k1", "k2", "k3"}, 3, std::nullopt,
       {slow_k2}, 2, std::nullopt, {"k1", "k3"}},  // the scripted answer deleted nothing
      {"non-retryable first: later errors are not read", {"k1", "k2"}, 3, std::nullopt,
       {R"({"Error":[{"Key":"k1","Code":"AccessDenied","Message":"no"},{"Key":"k2","Code":"Odd","Message":"x"}]})"},
       1, "delete key failed, key: k1, code: AccessDenied, message: no", {"k1", "k2", "k3"}},
      {"non-retryable after a retryable one", {"k1", "k2"}, 3, std::nullopt,
       {R"({"Error":[{"Key":"k1","Code":"SlowDown","Message":"m"},{"Key":"k2","Code":"AccessDenied","Message":"no"}]})"},
       1, "delete key failed, key: k2, code: AccessDenied, message: no", {"k1", "k2", "k3"}},
      {"retries used up", {"k1", "k2"}, 2, std::nullopt,
       {slow_k2, slow_k2, R"({"Error":[{"Key":"k\"2\\","Code":"InternalError","Message":"m"}]})"}, 3,
       R"(delete keys failed, keys: ["k\"2\\"])", {"k1", "k2", "k3"}},
      {"no retries", {"k1", "k2"}, 0, std::nullopt, {slow_k2}, 1, R"(delete keys failed, keys: ["k2"])",
       {"k1", "k2", "k3"}},
      {"negative retries", {"k1", "k2"}, -4, std::nullopt, {slow_k2}, 1, R"(delete keys failed, keys: ["k2"])",
       {"k1", "k2", "k3"}},
      {"no retryable codes", {"k1", "k2"}, 3, std::set<std::string, std::less<>>{}, {slow_k2}, 1,
       "delete key failed, key: k2, code: SlowDown, message: m", {"k1", "k2", "k3"}},
      {"empty key list", {}, 3, std::nullopt, {}, 0, std::nullopt, {"k1", "k2", "k3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* k : {"k1", "k2", "k3"}) ASSERT_TRUE(emu_->put_object("bkt", k, "x"));
    for (const auto& body : c.replies) {
      auto reply = emulator::FaultRule::json_answer(body);
      reply.operation = "DeleteMultiObjects";
      emu_->faults().add(reply);
    }
    BatchDeleteOptions options;
    options.retry_interval = 0;
    options.max_retries = c.max_retries;
    if (c.retry_codes) options.retry_codes = *c.retry_codes;
    emu_->clear_requests();
    metrics_->clear();
    auto done = run(client_->delete_multi_objects("bkt", c.keys, options));
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error().to_string();
    }
    EXPECT_EQ(count_requests("DeleteMultiObjects"), c.requests);
    std::size_t accounted = 0;
    for (const auto& call : metrics_->calls()) {
      if (call.name != "uniclient.req.latency") continue;  // one per accounted request
      accounted += std::ranges::count(call.labels, std::pair<std::string, std::string>{"action", "delete_multi_objects"});
    }
    EXPECT_EQ(accounted, c.requests);
    EXPECT_EQ(keys("bkt", "k"), c.left);
    EXPECT_EQ(emu_->faults().pending(), 0u);  // every scripted answer was used
  }
}

// The request itself failing is the result at once, whatever attempts are left.
TEST_F(QozClientTest, BatchDeleteReturnsAFailedRequestAtOnce) {
  auto refused = fault("DeleteMultiObjects", 403);
  refused.error_code = "AccessDenied";
  emu_->faults().add(refused);
  BatchDeleteOptions options;
  options.retry_interval = 0;
  auto done = run(client_->delete_multi_objects("bkt", {"k1"}, options));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().status_code(), 403);
  EXPECT_EQ(count_requests("DeleteMultiObjects"), 1u);
}

TEST_F(QozClientTest, ObjectRenameOnEveryStrategy) {
  struct Case {
    const char* name;
    std::string src_bucket, dst_bucket;
  };
  const Case cases[] = {{"flat bucket: copy and delete", "bkt", "bkt"},
                        {"between buckets", "bkt", "other"},
                        {"hierarchical bucket: service rename", "tree", "tree"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(emu_->put_object(c.src_bucket, "a/src", "payload"));
    RenameOptions opts{.rebuild_parent = true};
    auto moved = run(client_->rename_object(c.dst_bucket, "b/dst", c.src_bucket, "a/src", "", opts, -1, 0));
    ASSERT_TRUE(moved) << c.name << ": " << moved.error().to_string();
    EXPECT_EQ(emu_->object_data(c.dst_bucket, "b/dst"), "payload") << c.name;
    EXPECT_FALSE(exists(c.src_bucket, "a/src")) << c.name;
    if (c.src_bucket == "bkt") {
      EXPECT_TRUE(exists("bkt", "a/")) << c.name << ": parent marker rebuilt";
    }
    ASSERT_TRUE(run(client_->delete_object(c.dst_bucket, "b/dst", std::nullopt, std::nullopt, std::nullopt, false)));
  }
  auto same = run(client_->rename_object("bkt", "k", "bkt", "k", "", std::nullopt, 0, 0));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "both bucket and key are same");
}

// A bucket whose type the service does not name may keep its folders itself: a rename that falls
// back to copy and delete there (the service refused its own rename) writes no folder marker for
// the emptied parent, and asks for the type only once.
TEST_F(QozClientTest, ObjectRenameOnAnUntypedBucketWritesNoMarker) {
  ASSERT_TRUE(emu_->put_object("bkt", "a/src", "payload"));
  auto refused = fault("RenameObject", 405);
  refused.error_code = "MethodNotAllowed";
  refused.count = -1;
  emu_->faults().add(refused);
  emulator::FaultRule untyped;
  untyped.operation = "HeadBucket";
  untyped.status = 200;  // an answer without "x-qoz-bucket-type"
  untyped.count = -1;
  emu_->faults().add(untyped);
  emu_->clear_requests();
  RenameOptions opts{.rebuild_parent = true};
  auto moved = run(client_->rename_object("bkt", "b/dst", "bkt", "a/src", "", opts, -1, 0));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(emu_->object_data("bkt", "b/dst"), "payload");
  EXPECT_FALSE(exists("bkt", "a/src"));
  EXPECT_FALSE(exists("bkt", "a/"));
  EXPECT_EQ(count_requests("CopyObject"), 1u);
  EXPECT_EQ(count_requests("HeadBucket"), 1u);
  EXPECT_EQ(count_requests("PutObject"), 0u);
}

TEST_F(QozClientTest, ObjectRenameKeepsASourceChangedMeanwhile) {
  ASSERT_TRUE(emu_->put_object("bkt", "src", "old"));
  auto seen = run(backend_->head_object("bkt", "src", std::nullopt, std::nullopt));
  ASSERT_TRUE(seen);
  ASSERT_TRUE(emu_->put_object("bkt", "src", "new"));  // rewritten after the caller looked
  auto moved = run(client_->rename_object("other", "dst", "bkt", "src", seen->object.etag, std::nullopt,
                                          seen->object.content_length, seen->object.hash_crc64ecma));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().status_code(), 412);
  EXPECT_EQ(emu_->object_data("bkt", "src"), "new");

  // The source delete is conditional on the etag the copy used.
  emu_->clear_requests();
  ASSERT_TRUE(run(client_->rename_object("other", "dst", "bkt", "src", "", std::nullopt, -1, 0)));
  bool conditional = false;
  for (const auto& r : emu_->requests()) {
    if (r.operation == "DeleteObject") conditional = r.header("If-Match").has_value();
  }
  EXPECT_TRUE(conditional);
}

// Markers included: each goes by a copy of the listed version, so a folder keeps its own metadata
// (mode, owner, times) at its new key, and its source is deleted on the same condition as a file's.
TEST_F(QozClientTest, FolderRenameCopiesThenDeletesTheCopiedVersions) {
  for (int i = 0; i < 23; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("src/d{}/k{:02}", i % 2, i), "v"));
  const UniTextMap folder_meta{{"mode", "16832"}, {"uid", "1000"}, {"mtime", "1577836800"}};
  for (const char* marker : {"src/", "src/d0/"}) {
    UniMetaParameters attributes;
    attributes.meta = folder_meta;
    ASSERT_TRUE(run(backend_->put_object_from_buffer("bkt", marker, UniChunks{}, 0, UniWriteOptions{},
                                                     std::move(attributes), std::nullopt)));
  }
  ASSERT_TRUE(emu_->put_object("bkt", "srcx/sibling", "s"));
  RenameOptions opts;
  opts.batch_delete = BatchDeleteOptions{};
  opts.batch_delete->batch_size = 4;
  opts.batch_delete->page_size = 10;
  emu_->clear_requests();
  ASSERT_TRUE(run(client_->rename_folder("bkt", "dst", "bkt", "src", opts)));
  EXPECT_EQ(count_requests("ListObjectsType2"), 1u);  // the walk lists 1000 keys a page
  EXPECT_TRUE(keys("bkt", "src/").empty());
  EXPECT_EQ(keys("bkt", "dst/").size(), 25u);
  for (const char* marker : {"dst/", "dst/d0/"}) {
    auto moved = run(backend_->head_object("bkt", marker, std::nullopt, std::nullopt));
    ASSERT_TRUE(moved) << marker;
    EXPECT_EQ(moved->object.meta, folder_meta) << marker;
  }
  EXPECT_EQ(count_requests("PutObject"), 0u);
  EXPECT_EQ(count_requests("CopyObject"), 25u);  // one each, markers included
  EXPECT_TRUE(exists("bkt", "srcx/sibling"));
  std::size_t deletes = 0;
  for (const auto& r : emu_->requests()) {
    if (r.operation != "DeleteObject") continue;
    ++deletes;
    EXPECT_TRUE(r.header("If-Match").has_value()) << r.key;
  }
  EXPECT_EQ(deletes, 25u);
  EXPECT_EQ(count_requests("DeleteMultiObjects"), 0u);

  // Moving to the bucket root drops the folder's own marker.
  ASSERT_TRUE(run(client_->rename_folder("other", "", "bkt", "dst/", std::nullopt)));
  EXPECT_TRUE(exists("other", "d0/"));
  EXPECT_FALSE(exists("other", ""));
  EXPECT_TRUE(keys("bkt", "dst/").empty());
}

TEST_F(QozClientTest, FolderRenameRefusalsSendNothing) {
  ASSERT_TRUE(emu_->put_object("bkt", "a/x", "v"));
  struct Case {
    const char* dst;
    const char* src;
    const char* message;
  };
  const Case cases[] = {{"a/b", "a", kRenameIntoOwnSubtree.data()},
                        {"a/b/", "a/", kRenameIntoOwnSubtree.data()},
                        {"a/", "a/", "both bucket and folder are same"},
                        {"x", "", "src_folder is empty"}};
  emu_->clear_requests();
  for (const auto& c : cases) {
    auto r = run(client_->rename_folder("bkt", c.dst, "bkt", c.src, std::nullopt));
    ASSERT_FALSE(r) << c.dst;
    EXPECT_EQ(r.error().message(), c.message) << c.dst;
  }
  EXPECT_TRUE(is_rename_into_own_subtree(client_error_from_str(kRenameIntoOwnSubtree)));
  EXPECT_TRUE(emu_->requests().empty());
  EXPECT_EQ(keys("bkt", ""), (std::vector<std::string>{"a/x"}));
  // "ab" is not inside "a".
  ASSERT_TRUE(run(client_->rename_folder("bkt", "ab", "bkt", "a", std::nullopt)));
  EXPECT_TRUE(exists("bkt", "ab/x"));
}

// "a" and "a/" name one folder but pass the first comparison: a hierarchical bucket gets the
// service's rename onto itself, a flat one the walk's refusal after the bucket's type was asked.
TEST_F(QozClientTest, FolderRenameOntoItselfSpelledTwice) {
  ASSERT_TRUE(emu_->put_object("bkt", "a/x", "v"));
  emu_->clear_requests();
  auto flat = run(client_->rename_folder("bkt", "a/", "bkt", "a", std::nullopt));
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message(), "both bucket and folder are same");
  EXPECT_EQ(emu_->requests().size(), 1u);
  EXPECT_EQ(count_requests("HeadBucket"), 1u);
  EXPECT_TRUE(exists("bkt", "a/x"));

  for (const char* k : {"a/", "a/x"}) ASSERT_TRUE(emu_->put_object("tree", k, ""));
  emu_->clear_requests();
  ASSERT_TRUE(run(client_->rename_folder("tree", "a/", "tree", "a", std::nullopt)));
  EXPECT_EQ(count_requests("RenameObject"), 1u);
  EXPECT_TRUE(exists("tree", "a/x"));
}

// A same-bucket move asks for the bucket's type before choosing and the walk asks for its listing;
// an answer that names no type is not asked again before the source is deleted.
TEST_F(QozClientTest, FolderRenameOnAnUntypedBucketAsksForTheTypeOnceBeforeTheWalk) {
  for (const char* k : {"src/k1", "src/k2"}) ASSERT_TRUE(emu_->put_object("bkt", k, "v"));
  emulator::FaultRule untyped;
  untyped.operation = "HeadBucket";
  untyped.status = 200;  // an answer without "x-qoz-bucket-type"
  untyped.count = -1;
  emu_->faults().add(untyped);
  metrics_->clear();
  ASSERT_TRUE(run(client_->rename_folder("bkt", "dst", "bkt", "src", std::nullopt)));
  std::size_t asked = 0;
  for (const auto& call : metrics_->calls()) {
    if (call.name != "uniclient.req.latency") continue;  // one per accounted request
    asked += std::ranges::count(call.labels, std::pair<std::string, std::string>{"action", "head_bucket"});
  }
  EXPECT_EQ(asked, 2u);
  EXPECT_TRUE(keys("bkt", "src/").empty());
  EXPECT_EQ(keys("bkt", "dst/"), (std::vector<std::string>{"dst/k1", "dst/k2"}));
}

// The rename setters fill the encryption of the destination and of the source the copy reads.
TEST_F(QozClientTest, RenameEncryptionSettersReachTheCopy) {
  ASSERT_TRUE(emu_->put_object("bkt", "src", "payload"));
  RenameOptions opts;
  set_rename_sse(opts, UniSseServiceManaged{});
  set_rename_source_sse(opts, UniSseCustomerKey{"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", "ZMJqWmsxaW1lbWQ1ZGlnZXN0MQ=="});
  emu_->clear_requests();
  ASSERT_TRUE(run(client_->rename_object("other", "dst", "bkt", "src", "", opts, -1, 0)));
  bool seen = false;
  for (const auto& r : emu_->requests()) {
    if (r.operation != "CopyObject") continue;
    seen = true;
    EXPECT_TRUE(r.header("x-qoz-server-side-encryption").has_value());
    EXPECT_EQ(r.header("x-qoz-copy-source-server-side-encryption-customer-key-MD5"), "ZMJqWmsxaW1lbWQ1ZGlnZXN0MQ==");
  }
  EXPECT_TRUE(seen);
}

TEST_F(QozClientTest, FolderRenameOnAHierarchicalBucketIsOneServiceCall) {
  for (const char* k : {"a/", "a/b/"}) ASSERT_TRUE(emu_->put_object("tree", k, ""));
  ASSERT_TRUE(emu_->put_object("tree", "a/b/c", "v"));
  emu_->clear_requests();
  ASSERT_TRUE(run(client_->rename_folder("tree", "z", "tree", "a", std::nullopt)));
  EXPECT_EQ(count_requests("RenameObject"), 1u);
  EXPECT_EQ(count_requests("CopyObject"), 0u);
  EXPECT_EQ(emu_->object_data("tree", "z/b/c"), "v");
}

TEST_F(QozClientTest, FolderRenameFromAHierarchicalBucketToAnotherBucket) {
  for (const char* k : {"a/", "a/b/"}) ASSERT_TRUE(emu_->put_object("tree", k, ""));
  for (const char* k : {"a/x", "a/b/y"}) ASSERT_TRUE(emu_->put_object("tree", k, k));
  ASSERT_TRUE(run(client_->rename_folder("bkt", "moved", "tree", "a", std::nullopt)));
  EXPECT_EQ(emu_->object_data("bkt", "moved/x"), "a/x");
  EXPECT_EQ(emu_->object_data("bkt", "moved/b/y"), "a/b/y");
  EXPECT_TRUE(keys("tree", "").empty());
}

// A folder marker ("/" key) that holds bytes moves with its bytes whatever the service says of the
// bucket, or the move fails with every source key in place: its source is deleted after the walk.
TEST_F(QozClientTest, FolderRenameMovesTheBytesOfAFolderMarker) {
  struct Case {
    const char* name;
    const char* dst_bucket;
    const char* dst_folder;
    bool untyped;  // HEAD bucket answers no type
    bool moves;
  };
  const Case cases[] = {
      {"a bucket of no named type", "bkt", "dst", true, true},
      {"a flat bucket", "bkt", "dst", false, true},
      {"another bucket", "other", "dst", false, true},
      {"the bucket root", "bkt", "", false, false},
  };
  const std::vector<std::pair<std::string, std::string>> source = {
      {"src/", "folder bytes"}, {"src/d/", "sub-folder bytes"}, {"src/d/k", "v"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, data] : source) ASSERT_TRUE(emu_->put_object("bkt", key, data));
    if (c.untyped) {
      emulator::FaultRule untyped;
      untyped.operation = "HeadBucket";
      untyped.status = 200;  // an answer without "x-qoz-bucket-type"
      untyped.count = -1;
      emu_->faults().add(untyped);
    }
    auto r = run(client_->rename_folder(c.dst_bucket, c.dst_folder, "bkt", "src", std::nullopt));
    emu_->faults().clear();
    const std::string dst = c.dst_folder[0] ? std::string(c.dst_folder) + "/" : "";
    if (c.moves) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(keys("bkt", "src/").empty());
      for (const auto& [key, data] : source) {
        EXPECT_EQ(emu_->object_data(c.dst_bucket, dst + key.substr(4)), data) << key;
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("src/"), std::string::npos) << r.error().to_string();
      for (const auto& [key, data] : source) EXPECT_EQ(emu_->object_data("bkt", key), data) << key;
    }
    for (const char* bucket : {"bkt", "other"}) {
      for (const auto& k : keys(bucket, "")) {
        ASSERT_TRUE(run(backend_->delete_object(bucket, k, std::nullopt, std::nullopt, false)));
      }
    }
  }
}

// A walk by levels (a hierarchical source) is told of names the listing left out ("h/./", with
// everything below it): the folder cannot move whole, and nothing of it is deleted.
TEST_F(QozClientTest, FolderRenameOfAHierarchicalSourceWithNamesNoEntryCanHaveDeletesNothing) {
  for (const char* k : {"h/x", "h/./q"}) ASSERT_TRUE(emu_->put_object("tree", k, k));
  const auto before = keys("tree", "");
  emu_->clear_requests();
  auto r = run(client_->rename_folder("bkt", "moved", "tree", "h", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot move 1 entries listed below h/"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(count_requests("DeleteObject"), 0u);
  EXPECT_EQ(keys("tree", ""), before);
  EXPECT_EQ(emu_->object_data("tree", "h/./q"), "h/./q");
}

TEST_F(QozClientTest, FolderRenameFailureDeletesNothing) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("src/k{}", i), "v"));
  auto f = fault("CopyObject", 403);
  f.error_code = "AccessDenied";
  f.key_regex = "k3";
  emu_->faults().add(f);
  auto r = run(client_->rename_folder("other", "dst", "bkt", "src", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status_code(), 403);
  EXPECT_EQ(keys("bkt", "src/").size(), 6u);
  EXPECT_EQ(count_requests("DeleteObject"), 0u);
}

// The deletion of one copied key refused: a retryable code is sent again, any other refusal is the
// rename's error with the key left at the source, and a key already gone counts as deleted.
TEST_F(QozClientTest, FolderRenameDeleteRefusals) {
  struct Case {
    const char* name;
    int status;
    const char* code;
    std::optional<int> failure;  // the rename's status code, nothing when it succeeds
    std::size_t sends;           // DELETEs of the refused key
    bool key_stays;
  };
  const Case cases[] = {
      {"retryable once", 503, "ServiceUnavailable", std::nullopt, 2, false},
      {"access denied", 403, "AccessDenied", 403, 1, true},
      {"already gone", 404, "NoSuchKey", std::nullopt, 1, true},  // the fault answers without deleting
  };
  RenameOptions opts;
  opts.batch_delete = BatchDeleteOptions{};
  opts.batch_delete->retry_interval = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("src/k{}", i), "v"));
    auto refused = fault("DeleteObject", c.status);
    refused.error_code = c.code;
    refused.key_regex = "^src/k1$";
    emu_->faults().add(refused);
    emu_->clear_requests();
    auto r = run(client_->rename_folder("other", "dst", "bkt", "src", opts));
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status_code(), *c.failure);
      EXPECT_EQ(r.error().code(), c.code);
    } else {
      EXPECT_TRUE(r) << r.error().to_string();
    }
    std::size_t sends = 0;
    for (const auto& q : emu_->requests()) sends += q.operation == "DeleteObject" && q.key == "src/k1";
    EXPECT_EQ(sends, c.sends);
    EXPECT_EQ(keys("bkt", "src/"), c.key_stays ? std::vector<std::string>{"src/k1"} : std::vector<std::string>{});
    EXPECT_EQ(keys("other", "dst/").size(), 3u);
    emu_->faults().clear();
    for (const auto& k : keys("bkt", "src/")) ASSERT_TRUE(run(backend_->delete_object("bkt", k, std::nullopt,
                                                                                      std::nullopt, false)));
    for (const auto& k : keys("other", "dst/")) ASSERT_TRUE(run(backend_->delete_object("other", k, std::nullopt,
                                                                                        std::nullopt, false)));
  }
}

// A source key rewritten between its copy and the delete phase stays in place, and the rename
// fails naming it; the other keys are moved.
TEST_F(QozClientTest, FolderRenameKeepsASourceRewrittenAfterItsCopy) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("src/k{}", i), "v"));
  auto slow = fault("DeleteObject", 0);
  slow.key_regex = "^src/k1$";
  slow.delay = std::chrono::milliseconds(1500);
  emu_->faults().add(slow);
  auto task = base::spawn(runtime_.executor(), client_->rename_folder("bkt", "dst", "bkt", "src", std::nullopt));
  for (int i = 0; i < 4000 && !exists("bkt", "dst/k1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(exists("bkt", "dst/k1"));
  ASSERT_TRUE(emu_->put_object("bkt", "src/k1", "rewritten"));
  auto r = task.join_blocking();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().message().find("src/k1"), std::string::npos) << r->error().to_string();
  EXPECT_EQ(keys("bkt", "src/"), (std::vector<std::string>{"src/k1"}));
  EXPECT_EQ(emu_->object_data("bkt", "src/k1"), "rewritten");
  EXPECT_EQ(keys("bkt", "dst/").size(), 3u);
}

// An object added below the source after the walk listed it was never copied: the deletion leaves
// it where it is, on a flat bucket and on a hierarchical one (whose emptied folder then stays, and
// the rename says so).
TEST_F(QozClientTest, FolderRenameLeavesObjectsAddedAfterTheWalk) {
  struct Case {
    const char* src_bucket;
    bool succeeds;
  };
  for (const Case c : {Case{"bkt", true}, Case{"tree", false}}) {
    SCOPED_TRACE(c.src_bucket);
    const std::string dst = fmt::format("dst-{}", c.src_bucket);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(emu_->put_object(c.src_bucket, fmt::format("src/k{}", i), "v"));
    auto sink = std::make_shared<ActionSink>();
    auto core = this->core();
    core->metrics = sink;
    auto gate = new_shared_semaphore(1);
    auto held = runtime_.block_on(acquire_owned_permit(gate));  // the walk waits for this permit
    ASSERT_TRUE(held && *held);
    auto walker = std::make_shared<QozClient>(core, gate);
    auto task = base::spawn(runtime_.executor(), walker->rename_folder("bkt", dst, c.src_bucket, "src", std::nullopt));
    ASSERT_TRUE(sink->wait_for("list_objects"));  // the source was listed
    ASSERT_TRUE(emu_->put_object(c.src_bucket, "src/late", "new"));
    (*held)->release();
    auto r = task.join_blocking();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.succeeds) << (*r ? "" : r->error().to_string());
    const auto left = keys(c.src_bucket, "src/");
    EXPECT_NE(std::find(left.begin(), left.end(), "src/late"), left.end());
    EXPECT_EQ(emu_->object_data(c.src_bucket, "src/late"), "new");
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(exists(c.src_bucket, fmt::format("src/k{}", i))) << i;
      EXPECT_TRUE(exists("bkt", fmt::format("{}/k{}", dst, i))) << i;
    }
    EXPECT_FALSE(exists("bkt", dst + "/late"));
  }
}

// A client built from its options names the program to the service in every User-Agent.
TEST_F(QozClientTest, BuiltClientsNameTheProgramToTheService) {
  QozClientOptions o;
  o.region = "r1";
  o.endpoint = fmt::format("http://{}:{}", emu_->endpoint_host(), emu_->port());
  o.access_key_id = test_support::kQozAccessKeyId;
  o.secret_access_key = test_support::kQozSecretAccessKey;
  o.dns_cache_async_refresh = false;
  o.resolver = std::make_shared<test_support::LoopbackResolver>();
  o.executor = runtime_.executor();
  o.blocking = runtime_.blocking_executor();
  auto built = runtime_.block_on(QozClient::create(std::move(o)));
  ASSERT_TRUE(built);
  ASSERT_TRUE(*built) << built->error().to_string();
  emu_->clear_requests();
  ASSERT_TRUE(run((**built)->get_object_status("bkt", "missing", true)));
  const auto sent = emu_->requests();
  ASSERT_FALSE(sent.empty());
  const auto agent = sent.back().header("User-Agent").value_or("");
  EXPECT_NE(agent.find("(qoz-fuse-lite/1.0.1)"), std::string::npos) << agent;
  runtime_.block_on((**built)->close(5, true));
}

// The client's read streams ask a body the service cut short again for the rest: up to three
// times in a window, a fourth cut fails the read.
TEST_F(QozClientTest, ReadStreamsRetryCutBodiesWithinTheClientsAllowance) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
  ASSERT_TRUE(emu_->put_object("bkt", "cut/big", data));
  const auto head = run(backend_->head_object("bkt", "cut/big", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  for (const int cuts : {3, 4}) {
    SCOPED_TRACE(fmt::format("{} cuts", cuts));
    emulator::FaultRule rule;
    rule.operation = "GetObject";
    rule.truncate_body_at = 100000;
    rule.count = cuts;
    emu_->faults().add(rule);
    auto stream = client_->open_read_stream(
        {.bucket = "bkt", .key = "cut/big", .size = data.size(), .etag = head->object.etag});
    std::string read(data.size(), '\0');
    auto got = runtime_.block_on(stream->read_into(0, std::as_writable_bytes(std::span(read)))).value();
    if (cuts <= 3) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, data.size());
      EXPECT_TRUE(read == data) << "bytes differ";
    } else {
      EXPECT_FALSE(got);
    }
    runtime_.block_on(stream->close());
    emu_->faults().clear();
  }
}

// A read stream built with start_now has its first window, from offset 0, under way when it is
// answered; one built without fetches nothing before its first read, which then starts fetching
// where it reads.
TEST_F(QozClientTest, BuildReadStreamStartsOnlyWhenAsked) {
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(emu_->put_object("bkt", "start/obj", data));
  for (const bool start_now : {false, true}) {
    SCOPED_TRACE(fmt::format("start_now {}", start_now));
    ReadStreamConfig c;
    c.bucket = "bkt";
    c.key = "start/obj";
    emu_->clear_requests();
    auto stream = runtime_.block_on(client_->build_read_stream(std::move(c), start_now)).value();
    std::string read(1000, '\0');
    auto got = runtime_.block_on(stream->read_into(250000, std::as_writable_bytes(std::span(read)))).value();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(read == data.substr(250000, 1000));
    runtime_.block_on(stream->close());
    std::vector<std::string> ranges;
    for (const auto& r : emu_->requests()) {
      if (r.operation == "GetObject") ranges.push_back(r.header("Range").value_or(""));
    }
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_TRUE(ranges[0].starts_with(start_now ? "bytes=0-" : "bytes=250000-")) << ranges[0];
  }
}

// A listing with the client's per-object opener: every listed object arrives with a started
// stream that reads that object's bytes.
// The client's listing factory lists with its arguments: one level below the prefix, pages of
// max_keys entries, after start_after.
TEST_F(QozClientTest, NewListStreamListsWithItsArguments) {
  for (const char* key : {"nl/a", "nl/b", "nl/c", "nl/d/x", "nl/d/y", "other"}) ASSERT_TRUE(emu_->put_object("bkt", key, "x"));
  auto list = client_->new_list_stream("bkt", "nl/", 1, "/", false, "", "nl/a");
  std::vector<std::string> keys, prefixes;
  std::size_t pages = 0;
  for (;;) {
    auto page = runtime_.block_on(list->next()).value();
    ASSERT_TRUE(page) << page.error().to_string();
    if (!*page) break;
    ++pages;
    EXPECT_LE((*page)->objects.size() + ((*page)->common_prefixes ? (*page)->common_prefixes->size() : 0), 1u);
    for (const auto& object : (*page)->objects) keys.push_back(object.key);
    if ((*page)->common_prefixes) prefixes.insert(prefixes.end(), (*page)->common_prefixes->begin(), (*page)->common_prefixes->end());
  }
  runtime_.block_on(list->close());
  EXPECT_EQ(keys, (std::vector<std::string>{"nl/b", "nl/c"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"nl/d/"}));
  EXPECT_GE(pages, 3u);
}

TEST_F(QozClientTest, ListingOpensAReadStreamPerObject) {
  const std::map<std::string, std::string> objects{{"ls/a", "alpha"}, {"ls/b", "bravo!"}, {"ls/c", ""}};
  for (const auto& [key, data] : objects) ASSERT_TRUE(emu_->put_object("bkt", key, data));
  ListStreamOptions options;
  options.bucket = "bkt";
  options.prefix = "ls/";
  options.listing_concurrency = 2;
  options.open_object = client_->object_stream_opener();
  auto list = std::make_shared<ListStream>(core(), std::move(options));
  std::map<std::string, std::string> read;
  for (;;) {
    auto page = runtime_.block_on(list->next()).value();
    ASSERT_TRUE(page) << page.error().to_string();
    if (!*page) break;
    ASSERT_TRUE((*page)->object_results);
    ASSERT_EQ((*page)->object_results->size(), (*page)->objects.size());
    for (std::size_t i = 0; i < (*page)->objects.size(); ++i) {
      auto& stream = (*(*page)->object_results)[i];
      std::string bytes(16, '\0');
      auto n = runtime_.block_on(stream->read_into(0, std::as_writable_bytes(std::span(bytes.data(), bytes.size()))))
                   .value();
      ASSERT_TRUE(n) << n.error().to_string();
      bytes.resize(*n);
      read[(*page)->objects[i].key] = bytes;
      runtime_.block_on(stream->close());
    }
  }
  runtime_.block_on(list->close());
  EXPECT_EQ(read, objects);
}

// The listing's step options and fixed key reach each object's stream: the first window is the
// whole chunk or 1 MiB, a re-read of bytes already handed out comes from the stream's history or
// from the service, and every stream reads the fixed key.
TEST_F(QozClientTest, ListingStreamsTakeTheListingsStepOptions) {
  const std::string data(3 * 1024 * 1024, 'q');
  ASSERT_TRUE(emu_->put_object("bkt", "steps/a", data));
  ASSERT_TRUE(emu_->put_object("bkt", "fixed", "fixed key"));
  for (const ReadStreamFlags flags : {ReadStreamFlags{true, false}, ReadStreamFlags{false, true}}) {
    SCOPED_TRACE(fmt::format("full first window {} history {}", flags.full_first_window, flags.keep_history));
    emu_->clear_requests();
    ListStreamOptions options;
    options.bucket = "bkt";
    options.prefix = "steps/";
    options.listing_concurrency = 1;
    options.open_object = client_->object_stream_opener();
    options.step_options = flags;
    auto list = std::make_shared<ListStream>(core(), std::move(options));
    auto page = runtime_.block_on(list->next()).value();
    ASSERT_TRUE(page && *page && (*page)->object_results);
    ASSERT_EQ((*page)->object_results->size(), 1u);
    auto stream = (*(*page)->object_results)[0];
    std::string bytes(4096, '\0');
    const auto into = std::as_writable_bytes(std::span(bytes.data(), bytes.size()));
    for (int i = 0; i < 2; ++i) {
      auto n = runtime_.block_on(stream->read_into(0, into)).value();
      ASSERT_TRUE(n) << n.error().to_string();
      EXPECT_EQ(*n, bytes.size());
    }
    std::vector<std::string> ranges;
    for (const auto& r : emu_->requests()) {
      if (r.operation == "GetObject") ranges.push_back(r.header("Range").value_or("none"));
    }
    ASSERT_FALSE(ranges.empty());
    if (flags.full_first_window) {
      EXPECT_NE(ranges.front(), "bytes=0-1048575");
    } else {
      EXPECT_EQ(ranges.front(), "bytes=0-1048575");
    }
    // Without the history the second read starts over from the object's first byte.
    const auto from_start =
        std::ranges::count_if(ranges, [](const std::string& r) { return r.starts_with("bytes=0-"); });
    EXPECT_EQ(from_start, flags.keep_history ? 1 : 2) << fmt::format("{}", fmt::join(ranges, " "));
    runtime_.block_on(stream->close());
    runtime_.block_on(list->close());
  }

  ListStreamOptions fixed;
  fixed.bucket = "bkt";
  fixed.prefix = "steps/";
  fixed.listing_concurrency = 1;
  fixed.fixed_key = "fixed";
  fixed.open_object = client_->object_stream_opener();
  emu_->clear_requests();
  auto list = std::make_shared<ListStream>(core(), std::move(fixed));
  auto page = runtime_.block_on(list->next()).value();
  ASSERT_TRUE(page && *page && (*page)->object_results);
  EXPECT_EQ((*page)->objects.at(0).key, "steps/a");
  (void)runtime_.block_on((*page)->object_results->at(0)->read(0, 100));
  runtime_.block_on((*page)->object_results->at(0)->close());
  std::vector<std::string> read_keys;
  for (const auto& r : emu_->requests()) {
    if (r.operation == "GetObject") read_keys.push_back(r.key);
  }
  ASSERT_FALSE(read_keys.empty());
  EXPECT_TRUE(std::ranges::all_of(read_keys, [](const std::string& k) { return k == "fixed"; }))
      << fmt::format("{}", fmt::join(read_keys, " "));
  runtime_.block_on(list->close());
}

}  // namespace
}  // namespace qoz::nc
