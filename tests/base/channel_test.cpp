#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <numeric>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "toolkit_test_support.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;

awaitable<std::expected<int, ChannelError>> receive(Channel<int>& channel) { co_return co_await channel.recv(); }

awaitable<std::expected<void, SendError<int>>> deliver(Channel<int>& channel, int value) {
  co_return co_await channel.send(value);
}

TEST(Channel, BoundedKeepsOrderAndRefusesWhenFull) {
  Channel<std::string> channel(2);
  EXPECT_TRUE(channel.try_send("a"));
  EXPECT_TRUE(channel.try_send("b"));
  auto refused = channel.try_send("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, ChannelError::full);
  EXPECT_EQ(refused.error().item, "c");  // handed back
  EXPECT_EQ(channel.try_recv().value(), "a");
  EXPECT_EQ(channel.try_recv().value(), "b");
  EXPECT_EQ(channel.try_recv().error(), ChannelError::empty);
}

TEST(Channel, SendersWaitForRoomInArrivalOrder) {
  testing::Loop loop;
  Channel<int> channel(1);
  ASSERT_TRUE(channel.try_send(0));
  auto first = loop.spawn(deliver(channel, 1));
  loop.settle();
  auto second = loop.spawn(deliver(channel, 2));
  loop.settle();
  EXPECT_FALSE(first.is_finished());
  EXPECT_EQ(channel.try_send(3).error().error, ChannelError::full);  // no overtaking
  EXPECT_EQ(channel.try_recv().value(), 0);
  EXPECT_TRUE(loop.finish(first));
  EXPECT_EQ(channel.try_recv().value(), 1);
  EXPECT_TRUE(loop.finish(second));
  EXPECT_EQ(channel.try_recv().value(), 2);
}

TEST(Channel, ReceiversWaitAndAreServedInArrivalOrder) {
  testing::Loop loop;
  Channel<int> channel;
  auto a = loop.spawn(receive(channel));
  loop.settle();
  auto b = loop.spawn(receive(channel));
  loop.settle();
  ASSERT_TRUE(channel.try_send(1));
  ASSERT_TRUE(channel.try_send(2));
  EXPECT_EQ(loop.finish(a)->value(), 1);
  EXPECT_EQ(loop.finish(b)->value(), 2);
}

TEST(Channel, CloseDrainsThenReportsClosedAndHandsItemsBack) {
  testing::Loop loop;
  Channel<int> channel(1);
  ASSERT_TRUE(channel.try_send(1));
  auto blocked = loop.spawn(deliver(channel, 2));
  loop.settle();
  channel.close();
  auto sent = loop.finish(blocked);
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().error, ChannelError::closed);
  EXPECT_EQ(sent->error().item, 2);
  EXPECT_EQ(channel.try_send(3).error().error, ChannelError::closed);
  auto late = loop.spawn(deliver(channel, 4));
  EXPECT_EQ(loop.finish(late)->error().item, 4);
  // What was buffered before the close is still delivered.
  auto drained = loop.spawn(receive(channel));
  EXPECT_EQ(loop.finish(drained)->value(), 1);
  auto after = loop.spawn(receive(channel));
  EXPECT_EQ(loop.finish(after)->error(), ChannelError::closed);
  EXPECT_EQ(channel.try_recv().error(), ChannelError::closed);
}

TEST(Channel, CloseWakesWaitingReceivers) {
  testing::Loop loop;
  Channel<int> channel(4);
  auto a = loop.spawn(receive(channel));
  auto b = loop.spawn(receive(channel));
  loop.settle();
  channel.close();
  EXPECT_EQ(loop.finish(a)->error(), ChannelError::closed);
  EXPECT_EQ(loop.finish(b)->error(), ChannelError::closed);
}

TEST(Channel, CancelledReceiverLeavesTheQueue) {
  testing::Loop loop;
  Channel<int> channel;
  auto a = loop.spawn(receive(channel));
  auto b = loop.spawn(receive(channel));
  loop.settle();
  a.abort();
  EXPECT_EQ(loop.finish(a).error(), TaskError::cancelled);
  ASSERT_TRUE(channel.try_send(7));
  EXPECT_EQ(loop.finish(b)->value(), 7);
  EXPECT_EQ(channel.size(), 0u);
}

TEST(Channel, ItemReachingACancelledReceiverIsNotLost) {
  testing::Loop loop;
  Channel<int> channel;
  auto a = loop.spawn(receive(channel));
  loop.settle();
  a.abort();
  ASSERT_TRUE(channel.try_send(7));  // handed to "a", whose cancellation is already queued
  EXPECT_EQ(loop.finish(a).error(), TaskError::cancelled);
  EXPECT_EQ(channel.try_recv().value(), 7);
}

TEST(Channel, CancelledSenderLeavesTheQueue) {
  testing::Loop loop;
  Channel<int> channel(1);
  ASSERT_TRUE(channel.try_send(0));
  auto a = loop.spawn(deliver(channel, 1));
  auto b = loop.spawn(deliver(channel, 2));
  loop.settle();
  a.abort();
  EXPECT_EQ(loop.finish(a).error(), TaskError::cancelled);
  EXPECT_EQ(channel.try_recv().value(), 0);
  EXPECT_TRUE(loop.finish(b));
  EXPECT_EQ(channel.try_recv().value(), 2);
  EXPECT_EQ(channel.try_recv().error(), ChannelError::empty);
}

TEST(Channel, MoveOnlyItems) {
  Channel<std::unique_ptr<int>> channel(1);
  ASSERT_TRUE(channel.try_send(std::make_unique<int>(5)));
  auto refused = channel.try_send(std::make_unique<int>(6));
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().item, 6);
  EXPECT_EQ(**channel.try_recv(), 5);
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "chan-test"});
  auto channel = std::make_shared<Channel<int>>(8);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::vector<JoinHandle<void>> producers;
  std::vector<JoinHandle<long>> consumers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(runtime.spawn([](std::shared_ptr<Channel<int>> ch, int base) -> awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        auto sent = co_await ch->send(base + i);
        if (!sent) throw std::runtime_error("send refused");
      }
    }(channel, p * kPerProducer)));
  }
  for (int c = 0; c < 3; ++c) {
    consumers.push_back(runtime.spawn([](std::shared_ptr<Channel<int>> ch) -> awaitable<long> {
      long sum = 0;
      while (auto item = co_await ch->recv()) sum += *item;
      co_return sum;
    }(channel)));
  }
  for (auto& producer : producers) EXPECT_TRUE(producer.join_blocking());
  channel->close();
  long total = 0;
  for (auto& consumer : consumers) total += consumer.join_blocking().value();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(total, n * (n - 1) / 2);
}

TEST(Channel, AbortedConsumersLoseNoItem) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "chan-abort"});
  auto channel = std::make_shared<Channel<int>>(4);
  auto total = std::make_shared<std::atomic<long>>(0);
  auto consume = [](std::shared_ptr<Channel<int>> ch, std::shared_ptr<std::atomic<long>> sum) -> awaitable<void> {
    // An item is counted as soon as it is received, so an abort can only strike between items.
    while (auto item = co_await ch->recv()) *sum += *item;
  };
  std::vector<JoinHandle<void>> consumers;
  for (int c = 0; c < 6; ++c) consumers.push_back(runtime.spawn(consume(channel, total)));
  constexpr int kItems = 4000;
  auto producer = runtime.spawn([](std::shared_ptr<Channel<int>> ch) -> awaitable<void> {
    for (int i = 1; i <= kItems; ++i) {
      if (!co_await ch->send(i)) throw std::runtime_error("send refused");
    }
  }(channel));
  for (int c = 0; c < 6; c += 2) consumers[c].abort();
  EXPECT_TRUE(producer.join_blocking());
  channel->close();
  for (auto& consumer : consumers) {
    auto result = consumer.join_blocking();
    if (!result) {
      EXPECT_EQ(result.error(), TaskError::cancelled);
    }
  }
  EXPECT_EQ(channel->size(), 0u);
  EXPECT_EQ(total->load(), static_cast<long>(kItems) * (kItems + 1) / 2);
}

}  // namespace
}  // namespace qoz::base
