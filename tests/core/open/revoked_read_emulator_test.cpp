// Reads through a handle whose writers were stopped by a rename over its file that ended with the
// outcome unknown, over the real bridge and streams against the directory-service emulator: the
// handle's stream no longer holds the file, so its reads fail with EIO, as its writes do; they
// never answer an end of file inside the file or bytes the file does not hold.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/open/core_create.hpp"
#include "core/open/core_open.hpp"
#include "tests/core/support/read_write_entries.hpp"
#include "core/rename/core_rename.hpp"
#include "core/sync/core_sync.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "emulator/emulator.hpp"
#include "emulator/jov/jov_emulator.hpp"
#include "tests/core/support/data_io.hpp"
#include "tests/core/support/emulator_cores.hpp"

namespace qoz::fs {
namespace {

namespace of = open_flags;
using testing::pattern;
using testing::read_range;
using testing::ReadText;
using testing::write_all;

std::string outcome(const ReadText& read) {
  if (!read) return "error: " + read.error().display();
  return fmt::format("{} bytes", read->size());
}

class RevokedReadOverEmulator : public testing::EmulatorCoresTest {
 protected:
  RevokedReadOverEmulator() : EmulatorCoresTest("revoked-read") {}

  // A stored file `name` holding `bytes`; its inode.
  static std::uint64_t stored_file(const FuseDispatcher& d, const std::string& name, const std::string& bytes) {
    auto created = create(d, EntryOpHooks{}, CreateRequest{name, kRootIno, {}, 0644, of::rdwr | of::create, std::nullopt, {}, true});
    EXPECT_TRUE(created) << created.error().display();
    if (!created) return 0;
    write_all(d, created->ino, created->fh, 0, bytes);
    EXPECT_TRUE(flush(d, created->ino, created->fh));
    EXPECT_TRUE(release(d, created->ino, created->fh));
    return created->ino;
  }
};

// The destination's open writer holds unstored writes when a rename over it fails with the
// service's answer unknown: the writer is revoked. Reads through it then fail with EIO, also after
// another handle made the file longer than the revoked stream; a fresh handle reads the file.
TEST_F(RevokedReadOverEmulator, ReadsThroughAWriterRevokedByAnUncertainRenameFail) {
  auto d = core(jov_config());
  ASSERT_TRUE(d);
  const std::string stored = pattern(20000, 1);
  const std::uint64_t dst = stored_file(*d, "dst.bin", stored);
  ASSERT_TRUE(stored_file(*d, "src.bin", pattern(5000, 2)));
  if (HasFailure()) return;

  auto writer = open(*d, EntryOpHooks{}, {}, OpenRequest{dst, of::rdwr, true, true});
  ASSERT_TRUE(writer) << writer.error().display();
  write_all(*d, dst, *writer, 8000, pattern(30000, 3));  // unstored: the file now holds 38000 bytes
  if (HasFailure()) return;

  // The move is refused and the look at the source's stored object after it fails too: whether
  // the service moved anything is unknown.
  for (const char* operation : {"RenameFile", "HeadFile", "GetFile"}) {
    emulator::FaultRule rule;
    rule.operation = operation;
    if (rule.operation != "RenameFile") rule.key_regex = "src\\.bin";
    rule.status = 503;
    rule.error_code = "ServiceUnavailable";
    rule.count = -1;
    jov_->faults().add(rule);
  }
  auto renamed = rename_entry(*d, RenameHooks{}, RenameArgs{kRootIno, "src.bin", kRootIno, "dst.bin", false, {}});
  jov_->faults().clear();
  ASSERT_FALSE(renamed) << "the rename succeeded under the fault";

  const std::string more = pattern(3000, 4);
  auto refused = write(*d, dst, *writer, 0, std::as_bytes(std::span(more.data(), more.size())), false, 0);
  ASSERT_FALSE(refused) << "the revoked writer still writes";
  EXPECT_EQ(refused.error(), FsError::errno_value(err::eio));

  for (const auto& [offset, size] : {std::pair<std::uint64_t, std::size_t>{0, 4096}, {15000, 30000}, {0, 60000}}) {
    SCOPED_TRACE(fmt::format("read {} at {}", size, offset));
    const ReadText got = read_range(*d, dst, *writer, offset, size);
    ASSERT_FALSE(got) << outcome(got);
    EXPECT_EQ(got.error(), FsError::errno_value(err::eio));
  }

  // Another handle writes the file over, longer than anything the revoked stream knew.
  const std::string longer = pattern(70000, 5);
  auto rewriter = open(*d, EntryOpHooks{}, {}, OpenRequest{dst, of::rdwr, true, true});
  ASSERT_TRUE(rewriter) << rewriter.error().display();
  write_all(*d, dst, *rewriter, 0, longer);
  ASSERT_TRUE(release(*d, dst, *rewriter));
  const ReadText tail = read_range(*d, dst, *writer, 40000, 20000);
  ASSERT_FALSE(tail) << outcome(tail);
  EXPECT_EQ(tail.error(), FsError::errno_value(err::eio));

  (void)release(*d, dst, *writer);  // reports the lost writes; not what this test is about
  auto reader = open(*d, EntryOpHooks{}, {}, OpenRequest{dst, of::rdonly, true, false});
  ASSERT_TRUE(reader) << reader.error().display();
  const ReadText whole = read_range(*d, dst, *reader, 0, longer.size() + 10);
  ASSERT_TRUE(whole) << outcome(whole);
  EXPECT_TRUE(*whole == longer) << outcome(whole);
  EXPECT_TRUE(release(*d, dst, *reader));
}

}  // namespace
}  // namespace qoz::fs
