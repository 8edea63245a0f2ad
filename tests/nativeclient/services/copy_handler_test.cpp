#include "nativeclient/services/copy_handler.hpp"

#include <gtest/gtest.h>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "copy_backend.hpp"
#include "recording_metrics.hpp"

namespace qoz::nc {
namespace {

using testing::CopyBackend;
constexpr std::int64_t GiB = 1024LL * 1024 * 1024;
constexpr std::int64_t MiB8 = 8 * 1024 * 1024;

TEST(CopyPlan, PartSizeGrowsToStayWithinTenThousandParts) {
  struct Case {
    std::int64_t size, part_size;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;  // part size, count
  };
  const std::vector<Case> cases = {
      {MiB8 + 1, 0, std::pair{MiB8, 2LL}},
      {100LL * 1024 * 1024, MiB8, std::pair{MiB8, 13LL}},
      {10000 * MiB8, MiB8, std::pair{MiB8, 10000LL}},
      {10000 * MiB8 + 1, MiB8, std::pair{MiB8 + 1, 10000LL}},
      {9999 * MiB8 + 1, MiB8, std::pair{MiB8, 10000LL}},
      {10000 * 5 * GiB, MiB8, std::pair{5 * GiB, 10000LL}},
      {10000 * 5 * GiB + 1, MiB8, std::nullopt},
      {6 * GiB + 1, 6 * GiB, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = plan_copy_parts(c.size, c.part_size);
    if (!c.want) {
      EXPECT_FALSE(plan) << c.size;
      continue;
    }
    ASSERT_TRUE(plan) << c.size;
    EXPECT_EQ(plan->part_size, c.want->first) << c.size;
    EXPECT_EQ(plan->count, c.want->second) << c.size;
  }
}

class CopyHandlerTest : public ::testing::Test {
 protected:
  CopyHandlerTest() { backend->objects["src/obj"] = "0123456789abcdefghijklmnopqrstuvwxy"; }  // 35 bytes

  ClientCoreRef core(std::int64_t part_size = 10, bool crc_check = true) {
    auto c = std::make_shared<ClientCore>();
    c->backend = backend;
    c->metrics = metrics;
    c->executor = runtime.executor();
    c->blocking = runtime.blocking_executor();
    c->copy_part_size = part_size;
    c->copy_concurrency = 2;
    c->crc_check = crc_check;
    return c;
  }
  CopyRequest request(std::string key = "copy") {
    CopyRequest r;
    r.bucket = "dst";
    r.key = std::move(key);
    r.src_bucket = "src";
    r.src_key = "obj";
    r.size = 35;
    r.expected_crc64 = base::crc64(backend->objects["src/obj"]);
    return r;
  }
  UniResult<std::string> wait(CopyHandler& h) { return runtime.block_on(h.wait()).value(); }

  base::Runtime runtime{{.worker_threads = 3, .name = "copy"}};
  std::shared_ptr<CopyBackend> backend = std::make_shared<CopyBackend>();
  std::shared_ptr<testing::RecordingMetrics> metrics = std::make_shared<testing::RecordingMetrics>();
};

TEST_F(CopyHandlerTest, RequestChecksComeFirstAndStartNothing) {
  struct Case {
    std::string bucket, key, src_bucket, src_key, message;
  };
  for (const auto& c : std::vector<Case>{{"b", "", "b", "", "src_key is empty"},
                                         {"b", "", "b", "s", "key is empty"},
                                         {"b", "k", "b", "k", "both bucket and key are same"}}) {
    CopyRequest r;
    r.bucket = c.bucket;
    r.key = c.key;
    r.src_bucket = c.src_bucket;
    r.src_key = c.src_key;
    auto started = CopyHandler::start(core(), r);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.message);
  }
  CopyRequest other_bucket = request("obj");
  EXPECT_TRUE(CopyHandler::start(core(), other_bucket));  // same key in another bucket is fine
}

TEST_F(CopyHandlerTest, SmallSourceIsOneCopyAndEveryWaiterGetsTheOutcome) {
  base::log::LogCapture capture("info");
  auto handler = CopyHandler::start(core(64), request());
  ASSERT_TRUE(handler);
  auto first = wait(**handler);
  auto second = wait(**handler);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, CopyBackend::etag_of(backend->objects["src/obj"]));
  EXPECT_EQ(first, second);
  EXPECT_EQ(backend->counts().copy, 1);
  EXPECT_EQ(backend->counts().create, 0);
  EXPECT_EQ(backend->objects["dst/copy"], backend->objects["src/obj"]);
  EXPECT_EQ(capture.count("[rename_handler] background copy started, bucket: dst, key: copy, src_bucket: src, src_key: obj, id: "), 1u);
  EXPECT_EQ(capture.count("src_key: obj, request count: 1, request_cost: "), 1u);
}

TEST_F(CopyHandlerTest, LargeSourceIsCopiedInPartsAndChecked) {
  auto handler = CopyHandler::start(core(10), request());
  ASSERT_TRUE(handler);
  auto etag = wait(**handler);
  ASSERT_TRUE(etag) << etag.error().to_string();
  auto ranges = backend->ranges();
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-9", "bytes=10-19", "bytes=20-29", "bytes=30-34"}));
  EXPECT_EQ(backend->objects["dst/copy"], backend->objects["src/obj"]);
  EXPECT_TRUE(backend->open_uploads().empty());
  EXPECT_EQ((*handler)->request_count(), 6u);  // create, four parts, complete
}

// A copy runs its parts under its own three permits, or under a permit of the client's request
// semaphore when it has one; the client's part-upload permits of the streams are never taken.
TEST_F(CopyHandlerTest, PartsRunUnderTheirOwnPoolOrTheRequestSemaphore) {
  struct Case {
    const char* name;
    std::size_t request_permits;  // 0: no request semaphore
    int in_flight;
  };
  const Case cases[] = {{"no request semaphore", 0, 3}, {"request semaphore of one", 1, 4}};
  for (const auto& c : cases) {
    auto client = std::make_shared<ClientCore>(*core(10));
    client->copy_concurrency = 0;
    client->shared_part_pool = new_shared_semaphore(1);
    if (c.request_permits > 0) client->request_semaphore = new_shared_semaphore(c.request_permits);
    backend->hold_parts();
    auto handler = CopyHandler::start(client, request(c.name));
    ASSERT_TRUE(handler);
    for (;;) {
      auto entered = backend->part_entered->notified();
      if (backend->parts_inside() >= c.in_flight) break;
      ASSERT_TRUE(runtime.block_on(std::move(entered))) << c.name;
    }
    EXPECT_EQ(backend->parts_inside(), c.in_flight) << c.name;
    EXPECT_TRUE(base::Semaphore::try_acquire_owned(client->shared_part_pool)) << c.name;
    if (client->request_semaphore) {
      EXPECT_FALSE(base::Semaphore::try_acquire_owned(client->request_semaphore)) << c.name;
    }
    backend->release_parts();
    auto etag = wait(**handler);
    ASSERT_TRUE(etag) << c.name << ": " << etag.error().to_string();
    EXPECT_EQ(backend->objects["dst/" + std::string(c.name)], backend->objects["src/obj"]) << c.name;
  }
}

TEST_F(CopyHandlerTest, FailedPartAbortsTheUploadOnceAndFailsTheCopy) {
  base::log::LogCapture capture("info");
  backend->fail_part = 2;
  auto handler = CopyHandler::start(core(10), request());
  ASSERT_TRUE(handler);
  auto failed = wait(**handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status_code(), 500);
  EXPECT_EQ(backend->counts().abort, 1);
  EXPECT_EQ(backend->counts().complete, 0);
  EXPECT_TRUE(backend->open_uploads().empty());
  EXPECT_EQ(capture.count("[rename_handler] upload part copy in bucket dst with key copy failed, upload id upload-1, part number 2"), 1u);
  runtime.block_on((*handler)->abort());  // a later abort sends nothing more
  EXPECT_EQ(backend->counts().abort, 1);
}

TEST_F(CopyHandlerTest, CrcMismatchRemovesTheDestinationOnlyWhenThisCopyCreatedIt) {
  backend->crc_override = 42;
  for (bool created : {true, false}) {
    CopyRequest r = request(created ? "fresh" : "replaced");
    r.forbid_overwrite = created;
    auto handler = CopyHandler::start(core(10), r);
    ASSERT_TRUE(handler);
    auto failed = wait(**handler);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("[rename_handler] mismatched crc64, expected "), std::string::npos);
    EXPECT_EQ(backend->objects.count("dst/" + r.key), created ? 0u : 1u) << r.key;
  }
  // Without the check, or without a known source CRC, the copy succeeds.
  CopyRequest unknown = request("unchecked");
  unknown.expected_crc64 = 0;
  auto handler = CopyHandler::start(core(10), unknown);
  EXPECT_TRUE(wait(**handler));
}

TEST_F(CopyHandlerTest, AbortWhileTheUploadIsCreatedAbortsTheNewUpload) {
  backend->create_gate = std::make_shared<base::Notify>();
  auto entered = backend->create_entered->notified();
  auto handler = CopyHandler::start(core(10), request());
  ASSERT_TRUE(handler);
  ASSERT_TRUE(runtime.block_on(std::move(entered)));
  runtime.block_on((*handler)->abort());  // no upload id yet: nothing to abort here
  EXPECT_EQ(backend->counts().abort, 0);
  backend->create_gate->notify_all();
  auto aborted = wait(**handler);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message(), "copy request is aborted");
  EXPECT_EQ(backend->counts().abort, 1);
  EXPECT_EQ(backend->counts().part, 0);
  EXPECT_TRUE(backend->open_uploads().empty());
}

TEST_F(CopyHandlerTest, MissingSourceFailsWithTheBackendError) {
  CopyRequest r = request();
  r.src_key = "absent";
  auto handler = CopyHandler::start(core(64), r);
  auto failed = wait(**handler);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_not_found());
}

}  // namespace
}  // namespace qoz::nc

#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc {
namespace {

TEST(CopyHandlerShutdown, CopyCancelledWithItsRuntimeStillEndsEveryWait) {
  auto backend = std::make_shared<CopyBackend>();
  backend->objects["src/obj"] = std::string(35, 'x');
  backend->create_gate = std::make_shared<base::Notify>();  // never opened
  auto runtime = std::make_unique<base::Runtime>(base::RuntimeOptions{.worker_threads = 1, .name = "copy-down"});
  auto core = std::make_shared<ClientCore>();
  core->backend = backend;
  core->metrics = std::make_shared<NoopMetrics>();
  core->executor = runtime->executor();
  core->copy_part_size = 10;
  CopyRequest r;
  r.bucket = "dst";
  r.key = "k";
  r.src_bucket = "src";
  r.src_key = "obj";
  r.size = 35;
  auto entered = backend->create_entered->notified();
  auto handler = CopyHandler::start(core, r);
  ASSERT_TRUE(handler);
  ASSERT_TRUE(runtime->block_on(std::move(entered)));
  runtime->shutdown();
  base::testing::Loop loop;
  auto waiting = loop.spawn((*handler)->wait());
  auto outcome = loop.finish(waiting);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message(), "copy task ended before the copy finished");
}

}  // namespace
}  // namespace qoz::nc
