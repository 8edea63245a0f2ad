#include "core/fs_error.hpp"

#include <gtest/gtest.h>

namespace {

using qoz::fs::FsError;
namespace err = qoz::fs::err;

TEST(FsError, DisplayAndDebugForms) {
  const auto stale = FsError::errno_value(err::estale);
  EXPECT_EQ(stale.display(), "errno 116");
  EXPECT_EQ(stale.debug(), "Errno(116)");
  EXPECT_TRUE(stale.is_errno());
  EXPECT_EQ(stale.number(), 116);

  const auto text = FsError::internal("a: b\nc");
  EXPECT_EQ(text.display(), "internal error: a: b\nc");
  EXPECT_EQ(text.debug(), "Internal(\"a: b\\nc\")");
  EXPECT_EQ(FsError::internal("").display(), "internal error: ");
}

TEST(FsError, NumbersFollowTheWindowsRunTime) {
  EXPECT_EQ(err::enametoolong, 38);
  EXPECT_EQ(err::enosys, 40);
  EXPECT_EQ(err::enotempty, 41);
  EXPECT_EQ(err::eopnotsupp, 130);
  EXPECT_EQ(err::eoverflow, 132);
}

}  // namespace
