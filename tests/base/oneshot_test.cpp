#include "base/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/task.hpp"
#include "toolkit_test_support.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;

awaitable<std::expected<std::string, ChannelError>> receive(OneshotReceiver<std::string> receiver) {
  co_return co_await receiver.recv();
}

TEST(Oneshot, ReceiverWaitsForTheValue) {
  testing::Loop loop;
  auto [sender, receiver] = make_oneshot<std::string>();
  auto task = loop.spawn(receive(std::move(receiver)));
  loop.settle();
  EXPECT_FALSE(task.is_finished());
  EXPECT_TRUE(sender.send("done"));
  EXPECT_EQ(loop.finish(task)->value(), "done");
}

TEST(Oneshot, DroppedSenderClosesTheChannel) {
  testing::Loop loop;
  auto [sender, receiver] = make_oneshot<std::string>();
  auto task = loop.spawn(receive(std::move(receiver)));
  loop.settle();
  { auto gone = std::move(sender); }
  EXPECT_EQ(loop.finish(task)->error(), ChannelError::closed);
}

TEST(Oneshot, SendToADroppedReceiverHandsTheValueBack) {
  auto [sender, receiver] = make_oneshot<std::string>();
  EXPECT_FALSE(sender.receiver_gone());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.receiver_gone());
  auto refused = sender.send("value");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "value");
}

TEST(Oneshot, ValueSentBeforeReceiving) {
  auto [sender, receiver] = make_oneshot<std::string>();
  EXPECT_EQ(receiver.try_recv().error(), ChannelError::empty);
  EXPECT_TRUE(sender.send("early"));
  EXPECT_EQ(sender.send("twice").error(), "twice");
  EXPECT_EQ(receiver.try_recv().value(), "early");
  EXPECT_EQ(receiver.try_recv().error(), ChannelError::closed);
}

}  // namespace
}  // namespace qoz::base
