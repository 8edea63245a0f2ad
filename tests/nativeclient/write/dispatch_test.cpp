// Cutting a write stream's bytes into parts (dispatch_current_part) on a test loop, without a
// service: what reaches the part queue, and what a failure leaves behind.
#include <gtest/gtest.h>

#include "base/crc.hpp"
#include "nativeclient/write/stream_state.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc::write {
namespace {

class DispatchCurrentPartTest : public ::testing::Test {
 protected:
  // Parts of 10 bytes in pool buffers of 4 bytes under `quota` bytes of buffer quota.
  void SetUp() override { make_writer(1000); }
  void make_writer(std::uint64_t quota) {
    quota_ = QuotaLimiter::create(quota);
    writer_.shared = std::make_shared<WriteStreamShared>();
    writer_.shared->crc64_enabled = true;
    writer_.buffer_pool = *BufferPool::create(4, 16, quota_);
    writer_.part_size = 10;
    writer_.part_queue = std::make_shared<PartQueue>(10);
    writer_.finish_signal = std::make_shared<FinishSignal>();
  }
  base::JoinHandle<UniResult<std::uint64_t>> start(const std::string& text) {
    return loop_.spawn(dispatch_current_part(writer_, std::as_bytes(std::span(text.data(), text.size()))));
  }
  UniResult<std::uint64_t> write(const std::string& text) {
    auto task = start(text);
    return loop_.finish(task).value();
  }
  static std::string content(const WritePart& part) {
    std::string out;
    for (const auto& b : part.context->chain.buffers()) out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return out;
  }

  base::testing::Loop loop_;
  std::shared_ptr<QuotaLimiter> quota_;
  ObjectWriter writer_;
};

TEST_F(DispatchCurrentPartTest, FullPartsGoToTheQueueAndTheRestStays) {
  EXPECT_EQ(write("0123456789").value(), 10u);  // exactly one part
  EXPECT_EQ(writer_.part_queue->sent_parts.load(), 1u);
  ASSERT_TRUE(writer_.current_part);
  EXPECT_EQ(writer_.current_part->context->written, 0u);
  EXPECT_EQ(write(std::string(25, 'x')).value(), 25u);  // 2.5 parts
  EXPECT_EQ(writer_.part_queue->sent_parts.load(), 3u);
  EXPECT_EQ(writer_.current_part->context->written, 5u);
  EXPECT_EQ(writer_.finish_signal->state.load(), 1);  // bytes beyond the first part: multipart
  auto first = writer_.part_queue->channel.try_recv().value();
  EXPECT_EQ(content(first), "0123456789");
  EXPECT_EQ(first.context->crc64->value(), base::crc64("0123456789"));
}

// Every failure gives the current part's buffers back at once (not at the stream's close) and
// leaves no current part; a closed queue also aborts the stream.
TEST_F(DispatchCurrentPartTest, AFailureGivesTheCurrentPartsBuffersBack) {
  // The buffer wait cancelled by the stream's abort, with one buffer of the part already filled.
  make_writer(4);
  const std::string text(6, 'z');  // the writer's bytes live as long as its write
  auto waiting = start(text);
  loop_.settle();
  EXPECT_EQ(quota_->used(), 4u);
  writer_.shared->abort_quietly("user abort");
  auto aborted = loop_.finish(waiting).value();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message(), "allocate buffer is aborted");
  EXPECT_EQ(quota_->used(), 0u);
  EXPECT_FALSE(writer_.current_part);

  // The part queue closed under a full part.
  make_writer(1000);
  EXPECT_EQ(write("abc").value(), 3u);
  writer_.part_queue->close();
  auto refused = write(std::string(12, 'y'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dispatch current part failed");
  EXPECT_EQ(writer_.shared->load_abort_reason(), "dispatch current part failed");
  EXPECT_EQ(quota_->used(), 0u);
  EXPECT_FALSE(writer_.current_part);

  // A current part that cannot take bytes (a copy range).
  make_writer(1000);
  writer_.current_part.emplace();
  writer_.current_part->copy_range = CopyRange{"src", 0, 9};
  auto unfit = write("a");
  ASSERT_FALSE(unfit);
  EXPECT_EQ(unfit.error().message(), "fill is not supported since upload_part_context is empty");
  EXPECT_FALSE(writer_.current_part);
}

}  // namespace
}  // namespace qoz::nc::write
