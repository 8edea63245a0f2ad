// Reads through a handle of a file that lost its name while open, over the real bridge and streams
// against qoz-emulator and the directory-service emulator: the handle reads the file as its other
// handles left it (the hidden copy), whatever version its own stream was opened on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/open/core_create.hpp"
#include "core/open/core_open.hpp"
#include "tests/core/support/read_write_entries.hpp"
#include "core/sync/core_sync.hpp"
#include "core/rename/core_unlink.hpp"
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

// "N bytes" when the read answered `want`, else the error or where they part (the bytes
// themselves are not printed).
std::string agreement(const std::string& want, const ReadText& read) {
  if (!read) return "error: " + read.error().display();
  const std::string& got = *read;
  if (got == want) return fmt::format("{} bytes", want.size());
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  return fmt::format("{} bytes of {}, first difference at {}", got.size(), want.size(), i);
}

// The handles of a file the fixture set up: a reader opened on the file's first, short version and
// a writer that grew the file past it and stored it, with the name gone before or after the growth.
struct UnlinkedFile {
  std::uint64_t ino = 0;
  std::uint64_t reader = 0;
  std::uint64_t writer = 0;
};

class UnlinkedReadOverEmulator : public testing::EmulatorCoresTest {
 protected:
  UnlinkedReadOverEmulator() : EmulatorCoresTest("unlinked-read") {}

  const std::string head_ = pattern(3000, 1);
  const std::string tail_ = pattern(9000, 2);


  // `name` in the root holding head_, a reader that has read from it, and a writer that appended
  // tail_ and stored it; the name is unlinked before or after that append.
  void set_up_file(const FuseDispatcher& d, const std::string& name, bool grow_before_unlink, UnlinkedFile& f) {
    auto created = create(d, EntryOpHooks{}, CreateRequest{name, kRootIno, {}, 0644, of::rdwr | of::create, std::nullopt, {}, true});
    ASSERT_TRUE(created) << created.error().display();
    f.ino = created->ino;
    write_all(d, f.ino, created->fh, 0, head_);
    ASSERT_TRUE(flush(d, f.ino, created->fh));
    ASSERT_TRUE(release(d, f.ino, created->fh));

    auto reader = open(d, EntryOpHooks{}, {}, OpenRequest{f.ino, of::rdonly, true, false});
    ASSERT_TRUE(reader) << reader.error().display();
    f.reader = *reader;
    const std::string first = head_.substr(0, 100);
    ASSERT_EQ(agreement(first, read_range(d, f.ino, f.reader, 0, 100)), agreement(first, first));
    auto writer = open(d, EntryOpHooks{}, {}, OpenRequest{f.ino, of::rdwr, true, true});
    ASSERT_TRUE(writer) << writer.error().display();
    f.writer = *writer;

    const auto unlink_it = [&] {
      auto gone = unlink_entry(d, EntryOpHooks{}, {}, kRootIno, name, std::nullopt);
      ASSERT_TRUE(gone) << gone.error().display();
    };
    if (!grow_before_unlink) unlink_it();
    write_all(d, f.ino, f.writer, head_.size(), tail_);
    ASSERT_TRUE(flush(d, f.ino, f.writer));
    if (grow_before_unlink) unlink_it();
  }
  static void close_file(const FuseDispatcher& d, const UnlinkedFile& f) {
    EXPECT_TRUE(release(d, f.ino, f.writer));
    EXPECT_TRUE(release(d, f.ino, f.reader));
  }
};

// The reader's reads past the short version's end answer the bytes the writer stored, not an end
// of file, and a whole read answers the whole file.
TEST_F(UnlinkedReadOverEmulator, AReaderOfAnOlderVersionReadsWhatTheOtherHandleStored) {
  for (const auto& [label, config] : {std::pair{"flat", qoz_config("bkt")}, std::pair{"jov", jov_config()}}) {
    for (const bool grow_before_unlink : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, grown {} the unlink", label, grow_before_unlink ? "before" : "after"));
      auto d = core(config);
      ASSERT_TRUE(d);
      UnlinkedFile f;
      set_up_file(*d, grow_before_unlink ? "before.bin" : "after.bin", grow_before_unlink, f);
      if (HasFatalFailure()) return;
      const std::string part = tail_.substr(100, 5000);
      EXPECT_EQ(agreement(part, read_range(*d, f.ino, f.reader, head_.size() + 100, 5000)), agreement(part, part));
      const std::string whole = head_ + tail_;
      EXPECT_EQ(agreement(whole, read_range(*d, f.ino, f.reader, 0, whole.size() + 10)), agreement(whole, whole));
      EXPECT_EQ(agreement("", read_range(*d, f.ino, f.reader, whole.size(), 10)), agreement("", ""));
      close_file(*d, f);
    }
  }
}

// A reader of a file removed while another handle writes it follows the writer's session: it
// reads the bytes that session holds, so a service fault on the copy's object never reaches it, and
// it never answers a short read inside the file. (A fetch that fails past its retries failing the
// read is pinned by the random read-write stream's own tests.)
TEST_F(UnlinkedReadOverEmulator, AReaderInTheWritersSessionReadsThroughAFaultOnTheCopy) {
  for (const bool space : {false, true}) {
    SCOPED_TRACE(space ? "jov" : "flat");
    auto d = core(space ? jov_config() : qoz_config("bkt"));
    ASSERT_TRUE(d);
    UnlinkedFile f;
    set_up_file(*d, "faulted.bin", false, f);
    if (HasFatalFailure()) return;
    emulator::FaultRule rule;
    rule.operation = space ? "GetFile" : "GetObject";
    rule.key_regex = "fuse_hidden";
    rule.status = 500;
    rule.error_code = "InternalError";
    rule.count = -1;
    emulator::Faults& faults = space ? jov_->faults() : emu_->faults();
    faults.add(rule);
    const std::string part = tail_.substr(0, 4000);
    EXPECT_EQ(agreement(part, read_range(*d, f.ino, f.reader, head_.size(), 4000)), agreement(part, part));
    const std::string whole = head_ + tail_;
    EXPECT_EQ(agreement(whole, read_range(*d, f.ino, f.reader, 0, whole.size())), agreement(whole, whole));
    faults.clear();
    close_file(*d, f);
  }
}

}  // namespace
}  // namespace qoz::fs
