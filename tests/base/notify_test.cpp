#include "base/notify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/task.hpp"
#include "toolkit_test_support.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;

awaitable<void> wait_and_record(Notify& notify, std::vector<std::string>& order, std::string name) {
  co_await notify.notified();
  order.push_back(name);
}

TEST(Notify, NotifyOneWithoutWaiterStoresOneWakeUp) {
  testing::Loop loop;
  Notify notify;
  std::vector<std::string> order;
  notify.notify_one();
  notify.notify_one();  // stores nothing more
  auto a = loop.spawn(wait_and_record(notify, order, "a"));
  auto b = loop.spawn(wait_and_record(notify, order, "b"));
  loop.settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  notify.notify_one();
  loop.settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST(Notify, NotifyOneWakesWaitersInArrivalOrder) {
  testing::Loop loop;
  Notify notify;
  std::vector<std::string> order;
  std::vector<JoinHandle<void>> tasks;
  for (const char* name : {"a", "b", "c"}) {
    tasks.push_back(loop.spawn(wait_and_record(notify, order, name)));
    loop.settle();
  }
  notify.notify_one();
  loop.settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  notify.notify_one();
  notify.notify_one();
  loop.settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Notify, NotifyAllWakesEveryWaiterAndStoresNothing) {
  testing::Loop loop;
  Notify notify;
  std::vector<std::string> order;
  auto a = loop.spawn(wait_and_record(notify, order, "a"));
  auto b = loop.spawn(wait_and_record(notify, order, "b"));
  loop.settle();
  notify.notify_all();
  loop.settle();
  EXPECT_EQ(order.size(), 2u);
  auto late = loop.spawn(wait_and_record(notify, order, "late"));
  loop.settle();
  EXPECT_EQ(order.size(), 2u);
  EXPECT_FALSE(late.is_finished());
  late.abort();
  loop.settle();
}

TEST(Notify, WaiterRegisteredBeforeNotifyAllStillWakes) {
  testing::Loop loop;
  Notify notify;
  bool ready = false;
  auto task = loop.spawn([](Notify& n, bool& flag) -> awaitable<bool> {
    auto woken = n.notified();  // registered here
    co_await yield_now();       // the notification happens meanwhile
    if (!flag) co_await std::move(woken);
    co_return flag;
  }(notify, ready));
  // Run the task up to its yield, then notify before it awaits.
  loop.settle();
  ready = false;
  notify.notify_all();
  auto result = loop.finish(task);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(Notify, CancelledWaiterDoesNotSwallowTheNotification) {
  testing::Loop loop;
  Notify notify;
  std::vector<std::string> order;
  auto a = loop.spawn(wait_and_record(notify, order, "a"));
  auto b = loop.spawn(wait_and_record(notify, order, "b"));
  loop.settle();
  a.abort();
  EXPECT_EQ(loop.finish(a).error(), TaskError::cancelled);
  notify.notify_one();
  loop.settle();
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
}

TEST(Notify, NotificationReachingACancelledWaiterPassesOn) {
  testing::Loop loop;
  Notify notify;
  std::vector<std::string> order;
  auto a = loop.spawn(wait_and_record(notify, order, "a"));
  auto b = loop.spawn(wait_and_record(notify, order, "b"));
  loop.settle();
  a.abort();
  notify.notify_one();
  EXPECT_EQ(loop.finish(a).error(), TaskError::cancelled);
  EXPECT_TRUE(loop.finish(b));
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace qoz::base
