#include <gtest/gtest.h>

#include <array>

#include "base/log_capture.hpp"
#include "nativeclient/backend/conversions.hpp"
#include "nativeclient/services/body_drain.hpp"
#include "nativeclient/services/permit_races.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc {
namespace {

// A body of `chunks` chunks of `size` bytes, optionally failing at one read; counts its reads.
class CountingBody final : public UniByteStream {
 public:
  CountingBody(int chunks, std::size_t size, int& reads, int fail_at = -1)
      : chunks_(chunks), data_(size, 'x'), reads_(reads), fail_at_(fail_at) {}
  boost::asio::awaitable<UniResult<std::optional<UniChunk>>> next() override {
    const int index = reads_++;
    if (index == fail_at_) co_return std::unexpected(body_read_error("connection reset"));  // as a download body fails
    if (index >= chunks_) co_return std::optional<UniChunk>{};
    co_return std::optional<UniChunk>(UniChunk::from_string(data_));
  }

 private:
  int chunks_;
  std::string data_;
  int& reads_;
  int fail_at_;
};

TEST(ConsumeToEof, DrainsSmallRestsAndDropsLargeOnes) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::uint64_t consumed, expected;
    int chunks;
    int want_reads;
  };
  for (const auto& c : {Case{"exactly the limit left", 0, MiB, 4, 4},  // 4 × 256 KiB: stops at the limit
                        Case{"one byte over the limit", 0, MiB + 1, 5, 0},
                        Case{"read more than expected", 10, 5, 2, 0},
                        Case{"a short rest", 4 * MiB - 100, 4 * MiB, 1, 2},  // one chunk, then the end
                        Case{"many chunks past the limit", 0, MiB, 100, 4}}) {
    base::testing::Loop loop;
    int reads = 0;
    auto task = loop.spawn(consume_to_eof(std::make_unique<CountingBody>(c.chunks, 256 * 1024, reads), c.consumed, c.expected));
    ASSERT_TRUE(loop.finish(task)) << c.name;
    EXPECT_EQ(reads, c.want_reads) << c.name;
  }
}

TEST(ConsumeToEof, ReadErrorEndsWithOneDebugLine) {
  base::log::LogCapture capture("debug");
  base::testing::Loop loop;
  int reads = 0;
  auto task = loop.spawn(consume_to_eof(std::make_unique<CountingBody>(3, 10, reads, 0), 0, 30));
  ASSERT_TRUE(loop.finish(task));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(capture.count("try to consume to eof failed, connection reset"), 1u);
}

TEST(PermitRaces, CancelWithdrawsTheRequestAndHeldPermitsComeBack) {
  base::testing::Loop loop;
  auto semaphore = new_shared_semaphore(1);
  auto blocker = base::Semaphore::try_acquire_owned(semaphore);
  ASSERT_TRUE(blocker);
  base::Notify cancel;
  auto waiting = loop.spawn(acquire_permit_unless_cancelled(semaphore, cancel));
  loop.settle();
  cancel.notify_all();
  EXPECT_FALSE(loop.finish(waiting).value());
  blocker->release();
  EXPECT_EQ(base::testing::free_permits(semaphore), 1u);  // the withdrawn request kept nothing

  auto granted = loop.spawn(acquire_either_permit_unless_cancelled(new_shared_semaphore(0), semaphore, cancel));
  auto either = loop.finish(granted).value();
  ASSERT_TRUE(either && either->permit);
  EXPECT_EQ(either->which, 1u);
  either.reset();

  // Both semaphores free and the cancel signalled before the race: one flat race of the three, so
  // each wins some rounds, and a round keeps at most the one permit it answers with.
  std::array<int, 3> wins{};
  auto first = new_shared_semaphore(1);
  for (int round = 0; round < 300; ++round) {
    cancel.notify_one();  // stored for the race's own waiter
    auto racing = loop.spawn(acquire_either_permit_unless_cancelled(first, semaphore, cancel));
    auto got = loop.finish(racing).value();
    EXPECT_EQ(base::testing::free_permits(first) + base::testing::free_permits(semaphore), got ? 1u : 2u) << "round " << round;
    ++wins.at(got ? got->which : 2);
  }
  for (const int won : wins) EXPECT_GT(won, 25);
}

// The fetch permit: a held one comes back as it is (its semaphore is not asked), a semaphore gives
// one, no source or an empty one gives none at once, and a cancel withdraws a waiting request.
TEST(PermitRaces, FetchPermitComesFromItsSource) {
  base::testing::Loop loop;
  base::Notify cancel;
  auto semaphore = new_shared_semaphore(1);
  auto held = base::Semaphore::try_acquire_owned(semaphore);
  ASSERT_TRUE(held);
  auto task = loop.spawn(wait_task_or_cancel(PermitSource{std::move(*held), semaphore}, cancel));
  auto permit = loop.finish(task).value();
  ASSERT_TRUE(permit && *permit);
  EXPECT_EQ(base::testing::free_permits(semaphore), 0u);  // the held permit, not a new one

  for (const bool empty_source : {false, true}) {
    std::optional<PermitSource> source;
    if (empty_source) source.emplace();
    auto none = loop.spawn(wait_task_or_cancel(std::move(source), cancel));
    auto nothing = loop.finish(none).value();
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
  }

  // The only permit is taken: the request waits, and a cancel withdraws it without a permit.
  auto waiting = loop.spawn(wait_task_or_cancel(PermitSource{std::nullopt, semaphore}, cancel));
  loop.settle();
  cancel.notify_all();
  EXPECT_FALSE(loop.finish(waiting).value());
  permit.reset();
  EXPECT_EQ(base::testing::free_permits(semaphore), 1u);
  auto granted = loop.spawn(wait_task_or_cancel(PermitSource{std::nullopt, semaphore}, cancel));
  auto taken = loop.finish(granted).value();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(base::testing::free_permits(semaphore), 0u);
}

}  // namespace
}  // namespace qoz::nc
