#include "platform/fsp/fuse3/read_order.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace qoz::platform::fsp::fuse3 {
namespace {

std::vector<std::byte> request(int tag) { return std::vector<std::byte>(80, static_cast<std::byte>(tag)); }

// Three reads of one file taken in order; the later two ask for their turn while the first is
// being handed over, in either order. They are kept, and the thread ending each turn gets the next
// read's request, in ticket order; then the file's line is gone.
TEST(ReadOrder, ReadsTakenBeforeTheirTurnAreHandedOverNextInTicketOrder) {
  for (const bool third_asks_first : {false, true}) {
    SCOPED_TRACE(third_asks_first ? "third asks first" : "second asks first");
    ReadOrder order;
    auto first = order.take_ticket(7);
    auto second = order.take_ticket(7);
    auto third = order.take_ticket(7);
    ASSERT_TRUE(order.begin_turn(first, request(1)));
    if (third_asks_first) {
      EXPECT_FALSE(order.begin_turn(third, request(3)));
    }
    EXPECT_FALSE(order.begin_turn(second, request(2)));
    if (!third_asks_first) {
      EXPECT_FALSE(order.begin_turn(third, request(3)));
    }

    auto turn = first;
    auto next = order.end_turn(turn);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, request(2));
    EXPECT_EQ(turn.number, second.number);
    next = order.end_turn(turn);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, request(3));
    EXPECT_EQ(turn.number, third.number);
    EXPECT_FALSE(order.end_turn(turn));
    EXPECT_EQ(order.files_in_line(), 0u);
  }
}

// A read whose thread has not asked for its turn yet when the one before ends finds the turn its
// own when it asks; nothing is handed to the thread that ended the turn. Other files have lines of
// their own.
TEST(ReadOrder, ATurnNotYetAskedForIsFoundByItsOwnThread) {
  ReadOrder order;
  auto a0 = order.take_ticket(1);
  auto a1 = order.take_ticket(1);
  auto b0 = order.take_ticket(2);
  ASSERT_TRUE(order.begin_turn(a0, request(1)));
  EXPECT_TRUE(order.begin_turn(b0, request(9)));  // another file: not behind file 1's read
  EXPECT_FALSE(order.end_turn(a0));
  EXPECT_TRUE(order.begin_turn(a1, request(2)));
  EXPECT_FALSE(order.end_turn(a1));
  EXPECT_FALSE(order.end_turn(b0));
  EXPECT_EQ(order.files_in_line(), 0u);

  // Tickets of a file start again from its next read once its line is gone.
  auto again = order.take_ticket(1);
  EXPECT_TRUE(order.begin_turn(again, request(3)));
  EXPECT_FALSE(order.end_turn(again));
}

}  // namespace
}  // namespace qoz::platform::fsp::fuse3
