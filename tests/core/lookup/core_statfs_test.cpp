#include "core/lookup/core_statfs.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/log_capture.hpp"
#include "base/virtual_clock.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "tests/core/support/fake_bridge.hpp"

namespace qoz::fs {
namespace {

using namespace std::chrono_literals;

bridge::BucketQuota quota(std::string total, std::optional<std::string> used, std::string size_quota = "") {
  return bridge::BucketQuota{bridge::QuotaRecord{std::move(total), std::move(size_quota)}, std::move(used)};
}

TEST(QuotaNumbers, ParseAndConvert) {
  struct Case {
    std::string text;
    std::expected<std::uint64_t, std::string> want;
  };
  const Case cases[] = {
      {"4096", 4096},
      {"+4096", 4096},
      {"  4096 \n", 4096},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::unexpected("invalid quota: number too large to fit in target type")},
      {"   ", std::unexpected("invalid quota: cannot parse integer from empty string")},
      {"-1", std::unexpected("invalid quota: invalid digit found in string")},
      {"+", std::unexpected("invalid quota: invalid digit found in string")},
      {"++1", std::unexpected("invalid quota: invalid digit found in string")},
      {"1k", std::unexpected("invalid quota: invalid digit found in string")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_quota_number(c.text, "quota"), c.want) << c.text;

  EXPECT_EQ(statfs_from_quota(quota("10737418240", "1073741824")),
            (StatfsReply{2621440, 2359296, 2359296, 1000000, 1000000}));
  // Used above the quota: nothing free. No used figure: all free.
  EXPECT_EQ(statfs_from_quota(quota("8192", "100000")), (StatfsReply{2, 0, 0, 1000000, 1000000}));
  EXPECT_EQ(statfs_from_quota(quota("8192", std::nullopt)), (StatfsReply{2, 2, 2, 1000000, 1000000}));
  // A non-blank storage quota wins over the plain one, which is then not even parsed.
  EXPECT_EQ(statfs_from_quota(quota("junk", std::nullopt, "16384")), (StatfsReply{4, 4, 4, 1000000, 1000000}));
  EXPECT_EQ(statfs_from_quota(quota("8192", std::nullopt, "  ")), (StatfsReply{2, 2, 2, 1000000, 1000000}));
  EXPECT_EQ(statfs_from_quota(bridge::BucketQuota{}).error(), "missing quota");
  EXPECT_EQ(statfs_from_quota(quota("8192", "x")).error(), "invalid storage_size_used: invalid digit found in string");

  EXPECT_EQ(quota_error_reason("quota query exceeded 5000ms timeout"), "timeout");
  EXPECT_EQ(quota_error_reason("quota dispatch failed or timed out: TaskDropped"), "timeout");
  EXPECT_EQ(quota_error_reason("invalid quota response: missing quota"), "invalid_response");
  EXPECT_EQ(quota_error_reason("quota query error: variant=client message=x"), "nc_error");
  EXPECT_EQ(quota_error_reason("quota dispatch failed: errno 4"), "dispatch_failed");
  EXPECT_EQ(quota_error_reason("other"), "unknown");
  EXPECT_EQ(describe_nc_error(bridge::NcServerError{503, "Busy", "r1", "0001", "slow down"}),
            "variant=server status_code=503 code=Busy request_id=r1 ec=0001 message=slow down");
}

struct StatfsFixture : ::testing::Test {
  // The bridge's runtime outlives the clock: a sleeper still parked when the clock goes is failed
  // onto the runtime's executor, which must still exist then.
  std::shared_ptr<testing::FakeBridge> bridge = std::make_shared<testing::FakeBridge>("statfs");
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  FuseDispatcher d = new_fuse_dispatcher(space_config(), bridge, 2);

  static FuseConfig space_config() {
    FuseConfig c;
    c.storage_type = StorageType::jov;
    c.bucket = "inst#space";
    return c;
  }
  void wait_background() {
    auto task = d.quota_cache->take_background();
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->join_blocking());
  }
};

TEST_F(StatfsFixture, MountsWithoutQuotaAnswerDefaults) {
  auto object_storage = new_fuse_dispatcher(FuseConfig{}, bridge, 2);
  EXPECT_EQ(statfs(object_storage).value(), kDefaultStatfs);
  auto instance_bridge = std::make_shared<testing::FakeBridge>("inst", false);
  auto instance = new_fuse_dispatcher(space_config(), instance_bridge, 2);
  EXPECT_EQ(statfs(instance).value(), kDefaultStatfs);
  EXPECT_EQ(bridge->quota_calls + instance_bridge->quota_calls, 0);
}

TEST_F(StatfsFixture, CacheAgesFromFreshToStaleToExpired) {
  bridge->set_quota(quota("10737418240", "1073741824"));
  const StatfsReply first{2621440, 2359296, 2359296, 1000000, 1000000};
  EXPECT_EQ(statfs(d).value(), first);
  EXPECT_EQ(bridge->quota_calls, 1);

  bridge->set_quota(quota("8192", std::nullopt));
  const StatfsReply second{2, 2, 2, 1000000, 1000000};
  vclock.advance(30s);  // exactly 30 s old: still fresh
  EXPECT_EQ(statfs(d).value(), first);
  EXPECT_EQ(bridge->quota_calls, 1);

  vclock.advance(1ns);  // stale: answered from the cache, refreshed behind it
  EXPECT_EQ(statfs(d).value(), first);
  wait_background();
  EXPECT_EQ(bridge->quota_calls, 2);
  EXPECT_EQ(statfs(d).value(), second);

  bridge->set_quota(quota("4096", std::nullopt));
  vclock.advance(600s + 1ns);  // expired: the caller refreshes before answering
  EXPECT_EQ(statfs(d).value(), (StatfsReply{1, 1, 1, 1000000, 1000000}));
  EXPECT_EQ(bridge->quota_calls, 3);
}

TEST_F(StatfsFixture, FailedReadIsAnErrorOrThePreviousFigures) {
  base::log::LogCapture capture("debug");
  bridge->set_quota(quota("-1", std::nullopt));
  // Nothing ever read: an error, not a volume of zero bytes.
  auto failed = statfs(d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().number(), err::eio);
  EXPECT_TRUE(capture.contains("statfs: failed to query JOV quota via NC; using failure fallback"));
  EXPECT_EQ(capture.events().back().field("reason"), "invalid_response");

  // Within the 5 s backoff nobody asks the service.
  vclock.advance(4900ms);
  bridge->set_quota(quota("8192", std::nullopt));
  EXPECT_EQ(statfs(d).error().number(), err::eio);
  EXPECT_EQ(bridge->quota_calls, 1);
  EXPECT_EQ(capture.events().back().field("backoff_remaining_ms"), "100");
  vclock.advance(100ms);
  EXPECT_EQ(statfs(d).value(), (StatfsReply{2, 2, 2, 1000000, 1000000}));
  EXPECT_EQ(bridge->quota_calls, 2);

  // Expired figures stay the answer while the service fails.
  bridge->set_quota(std::unexpected(bridge::NcError{bridge::NcServerError{500, "E", "r", "x", "boom"}}));
  vclock.advance(601s);
  EXPECT_EQ(statfs(d).value(), (StatfsReply{2, 2, 2, 1000000, 1000000}));
  EXPECT_EQ(capture.events().back().field("reason"), "nc_error");
}

TEST_F(StatfsFixture, SilentServiceTimesOutAfterFiveSeconds) {
  base::log::LogCapture capture("debug");
  bridge->set_quota(quota("8192", std::nullopt));
  bridge->quota_hang = true;
  auto pending = std::async(std::launch::async, [&] { return statfs(d); });
  // The fake's hour-long sleep, the 5 s query deadline and the 6 s overall deadline.
  ASSERT_TRUE(vclock.wait_for_sleepers(3));
  // A second caller meanwhile does not wait for the refresh in flight.
  EXPECT_EQ(statfs(d).error().number(), err::eagain);
  vclock.advance(5s);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().number(), err::eio);
  EXPECT_EQ(capture.events().back().field("reason"), "timeout");
}

TEST_F(StatfsFixture, DroppedGuardStartsBackoff) {
  const auto now = base::steady_now();
  {
    auto gate = d.quota_cache->try_begin_refresh(now);
    ASSERT_TRUE(std::holds_alternative<QuotaGateAcquired>(gate));
    EXPECT_TRUE(std::holds_alternative<QuotaGateInFlight>(d.quota_cache->try_begin_refresh(now)));
  }
  auto gate = d.quota_cache->try_begin_refresh(now + 1s);
  ASSERT_TRUE(std::holds_alternative<QuotaGateBackoff>(gate));
  EXPECT_EQ(std::get<QuotaGateBackoff>(gate).remaining, 4s);
  EXPECT_TRUE(std::holds_alternative<QuotaGateAcquired>(d.quota_cache->try_begin_refresh(now + 5s)));
}

}  // namespace
}  // namespace qoz::fs
