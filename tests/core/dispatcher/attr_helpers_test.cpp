#include "core/dispatcher/attr_helpers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/log_capture.hpp"

namespace qoz::fs {
namespace {

TEST(AttrHelpers, LocalSizeWinsAndTheBoundIsSigned64) {
  base::log::LogCapture capture("warn");
  Inode inode(3, InodeLocation{make_text("k"), make_text("k"), 1}, kind::file, AttrSnapshot{std::nullopt, "e", {}, 10, 1});
  EXPECT_EQ(reconcile_committed_size(3, 4, "flush", 10, inode), 10u);
  EXPECT_EQ(reconcile_committed_size(3, 4, "flush", std::nullopt, inode), 10u);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(reconcile_committed_size(3, 4, "rename(materialize)", 12, inode), 10u);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].field("backend_size"), "12");

  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(checked_committed_size(kMax).value(), kMax);
  EXPECT_EQ(checked_committed_size(kMax + 1).error(), FsError::errno_value(err::efbig));
}

}  // namespace
}  // namespace qoz::fs
