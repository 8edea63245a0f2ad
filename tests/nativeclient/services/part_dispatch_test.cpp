#include "nativeclient/services/part_dispatch.hpp"

#include <gtest/gtest.h>

#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc {
namespace {

std::span<const std::byte> bytes(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

class PartDispatchTest : public ::testing::Test {
 protected:
  PartDispatcher dispatcher(std::size_t queue = 8) {
    queue_ = std::make_shared<PartDispatcher::PartQueue>(queue);
    return PartDispatcher(pool, 10, true, queue_, Cancellation{{abort_signal}, {}},
                          [this](std::string reason) { aborted.push_back(std::move(reason)); });
  }
  UniResult<std::size_t> write(PartDispatcher& d, const std::string& text) {
    auto task = loop.spawn(d.dispatch(bytes(text)));
    return loop.finish(task).value();
  }
  std::string content(WritePart& part) {
    std::string out;
    for (const auto& b : part.context->chain.buffers()) out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return out;
  }

  base::testing::Loop loop;
  std::shared_ptr<QuotaLimiter> quota = QuotaLimiter::create(1000);
  std::shared_ptr<BufferPool> pool = *BufferPool::create(4, 16, quota);
  std::shared_ptr<PartDispatcher::PartQueue> queue_;
  std::shared_ptr<base::Notify> abort_signal = std::make_shared<base::Notify>();
  std::vector<std::string> aborted;
};

TEST_F(PartDispatchTest, FullPartsGoToTheQueueAndTheRestStays) {
  auto d = dispatcher();
  EXPECT_EQ(write(d, "0123456789").value(), 10u);  // exactly one part
  EXPECT_EQ(queue_->size(), 1u);
  ASSERT_TRUE(d.current());
  EXPECT_EQ(d.current()->context->written, 0u);
  EXPECT_EQ(write(d, std::string(25, 'x')).value(), 25u);  // 2.5 parts
  EXPECT_EQ(d.dispatched(), 3u);
  EXPECT_EQ(d.current()->context->written, 5u);
  auto first = queue_->try_recv().value();
  EXPECT_EQ(content(first), "0123456789");
  EXPECT_EQ(first.context->crc64->value(), base::crc64("0123456789"));
  EXPECT_EQ(write(d, "").value(), 0u);  // an empty write sends nothing
  EXPECT_EQ(queue_->size(), 2u);
}

TEST_F(PartDispatchTest, ClosedQueueAbortsTheStreamAndGivesBuffersBack) {
  auto d = dispatcher();
  queue_->close();
  auto failed = write(d, std::string(12, 'y'));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "dispatch current part failed");
  EXPECT_EQ(aborted, (std::vector<std::string>{"dispatch current part failed"}));
  EXPECT_FALSE(d.current());
  EXPECT_EQ(quota->used(), 0u);
}

TEST_F(PartDispatchTest, CancelledBufferWaitAndCopyRangePartsFail) {
  auto tight = QuotaLimiter::create(4);
  pool = *BufferPool::create(4, 16, tight);
  auto d = dispatcher();
  const std::string text(8, 'z');  // the writer's bytes live as long as its write
  auto task = loop.spawn(d.dispatch(bytes(text)));
  loop.settle();  // one buffer filled, waiting for the second
  abort_signal->notify_all();
  auto failed = loop.finish(task).value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "allocate buffer is aborted");
  EXPECT_EQ(tight->used(), 0u);
  EXPECT_FALSE(d.current());

  d.current().emplace();
  d.current()->copy_range = CopyRange{"src", 0, 9};
  auto refused = write(d, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fill is not supported since upload_part_context is empty");
}

}  // namespace
}  // namespace qoz::nc
