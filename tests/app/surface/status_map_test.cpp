#include "app/surface/status_map.hpp"

#include <gtest/gtest.h>

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;

TEST(StatusMap, TableAndOutOfRange) {
  struct Row {
    std::int32_t number;
    NTSTATUS status;
  };
  const Row rows[] = {
      {1, fsp::STATUS_ACCESS_DENIED},        {13, fsp::STATUS_ACCESS_DENIED},
      {2, fsp::STATUS_OBJECT_NAME_NOT_FOUND}, {4, fsp::STATUS_CANCELLED},
      {7, fsp::STATUS_EA_TOO_LARGE},          {9, fsp::STATUS_INVALID_HANDLE},
      {12, fsp::STATUS_NO_MEMORY},            {16, fsp::STATUS_SHARING_VIOLATION},
      {17, fsp::STATUS_OBJECT_NAME_COLLISION}, {20, fsp::STATUS_NOT_A_DIRECTORY},
      {21, fsp::STATUS_FILE_IS_A_DIRECTORY},  {22, fsp::STATUS_INVALID_PARAMETER},
      {24, fsp::STATUS_TOO_MANY_OPENED_FILES}, {28, fsp::STATUS_DISK_FULL},
      {30, fsp::STATUS_MEDIA_WRITE_PROTECTED}, {38, fsp::STATUS_NAME_TOO_LONG},
      {40, fsp::STATUS_NOT_SUPPORTED},        {130, fsp::STATUS_NOT_SUPPORTED},
      {41, fsp::STATUS_DIRECTORY_NOT_EMPTY},  {116, fsp::STATUS_FILE_INVALID},
      // Unlisted, zero, negative and beyond the table: unexpected I/O error.
      {5, fsp::STATUS_UNEXPECTED_IO_ERROR},   {0, fsp::STATUS_UNEXPECTED_IO_ERROR},
      {-1, fsp::STATUS_UNEXPECTED_IO_ERROR},  {131, fsp::STATUS_UNEXPECTED_IO_ERROR},
      {129, fsp::STATUS_UNEXPECTED_IO_ERROR},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(errno_to_ntstatus(fs::FsError::errno_value(row.number)), row.status) << row.number;
  }
  EXPECT_EQ(status_from_fs_error(fs::FsError::internal("anything")), fsp::STATUS_UNEXPECTED_IO_ERROR);
}

TEST(StatusMap, DirectoryCheckKinds) {
  EXPECT_EQ(directory_check_status(DirectoryCheckKind::gone), fsp::STATUS_FILE_INVALID);
  EXPECT_EQ(directory_check_status(DirectoryCheckKind::not_directory), fsp::STATUS_NOT_A_DIRECTORY);
  EXPECT_EQ(directory_check_status(DirectoryCheckKind::deleted), fsp::STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(directory_check_status(fs::InodeError::Stale), fsp::STATUS_FILE_INVALID);
  EXPECT_EQ(directory_check_status(fs::InodeError::NotDirectory), fsp::STATUS_NOT_A_DIRECTORY);
  EXPECT_EQ(directory_check_status(fs::InodeError::NotFound), fsp::STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace qoz::app::surface
