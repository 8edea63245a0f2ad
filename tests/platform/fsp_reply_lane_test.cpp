#include "platform/fsp/fuse3/reply_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fsp/fuse3/read_buffers.hpp"

namespace qoz::platform::fsp::fuse3 {
namespace {

// Every job runs exactly once: those queued before stop() run before it returns, later ones run
// on the caller.
TEST(ReplyLane, RunsEveryJobOnceAndDrainsAtStop) {
  std::atomic<int> ran{0};
  std::atomic<int> on_caller{0};
  const auto caller = std::this_thread::get_id();
  {
    ReplyLane lane(3);
    for (int i = 0; i < 500; ++i) {
      lane.post([&] {
        if (std::this_thread::get_id() == caller) ++on_caller;
        ++ran;
      });
    }
    lane.stop();
    EXPECT_EQ(ran.load(), 500);
    EXPECT_EQ(on_caller.load(), 0);
    lane.post([&] {
      if (std::this_thread::get_id() == caller) ++on_caller;
      ++ran;
    });
    EXPECT_EQ(ran.load(), 501);
    EXPECT_EQ(on_caller.load(), 1);
  }  // a second stop in the destructor is harmless
}

TEST(ReadBuffers, LargeBuffersAreReusedAndTheKeptNumberIsBounded) {
  ReadBuffers buffers;
  const std::byte* first = nullptr;
  {
    auto b = buffers.take(ReadBuffers::kPooledSize);
    first = b.get();
    b[ReadBuffers::kPooledSize - 1] = std::byte{1};  // the whole size is usable
  }
  EXPECT_EQ(buffers.kept(), 1u);
  EXPECT_EQ(buffers.take(ReadBuffers::kSmallSize + 1).get(), first) << "a freed buffer is taken again";
  EXPECT_EQ(buffers.kept(), 1u);

  std::vector<std::shared_ptr<std::byte[]>> many;
  for (std::size_t i = 0; i < ReadBuffers::kKept + 5; ++i) many.push_back(buffers.take(ReadBuffers::kPooledSize));
  many.clear();
  EXPECT_EQ(buffers.kept(), ReadBuffers::kKept);

  // Small and oversized requests are plain allocations, never kept.
  { auto small = buffers.take(4096); }
  { auto big = buffers.take(ReadBuffers::kPooledSize + 1); }
  EXPECT_EQ(buffers.kept(), ReadBuffers::kKept);

  // A buffer outliving its pool is still freed properly.
  std::shared_ptr<std::byte[]> survivor;
  {
    ReadBuffers gone;
    survivor = gone.take(ReadBuffers::kPooledSize);
  }
  survivor.reset();
}

}  // namespace
}  // namespace qoz::platform::fsp::fuse3
