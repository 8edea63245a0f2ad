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

namespace {

TEST(StreamCloseError, DisplayNamesTheKey) {
  using qoz::fs::StreamCloseError;
  EXPECT_EQ(StreamCloseError::task_dropped("a/b.txt").display(),
            "stream close task dropped for key=a/b.txt");
  EXPECT_EQ(StreamCloseError::failed("a/b.txt", "timeout").display(),
            "stream close failed for key=a/b.txt: timeout");
}

TEST(InodeError, MapsToItsFixedErrorNumber) {
  using qoz::fs::InodeError;
  const std::pair<InodeError, int> table[] = {
      {InodeError::NoSpace, 28}, {InodeError::Stale, 116},   {InodeError::NotDirectory, 20},
      {InodeError::NotFound, 2}, {InodeError::Overflow, 132}, {InodeError::Invalid, 22},
  };
  for (auto [error, number] : table) {
    EXPECT_EQ(qoz::fs::to_fs_error(error), qoz::fs::FsError::errno_value(number))
        << qoz::fs::inode_error_name(error);
  }
}

}  // namespace
