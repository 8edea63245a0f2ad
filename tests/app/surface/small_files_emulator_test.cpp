// What small files cost on the service, through the host's operations over qoz-emulator: the
// requests of the kernel's sequences for `echo text > f`, a rewrite after a flush and a change of
// mode while the file is open, and what a second mount reads back, so that metadata that rides on
// the data's upload instead of following it is never lost. A create asks the service nothing
// before its upload, whether or not a lookup came first; its upload never replaces an object
// another client stored in between. The release of a handle that wrote sets the archive bit and
// stamps the change time in the object's metadata, even on a file whose archive bit is set.
#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"
#include "base/time.hpp"
#include "core/inode_table/posix_meta.hpp"

#include "tests/app/surface/support/emulator_mount.hpp"
#include "tests/core/support/emulator_backends.hpp"

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;
using testing::kMe;
using testing::kRootNode;

class SmallFilesOverEmulator : public fs::testing::EmulatorBackendsTest {
 protected:
  SmallFilesOverEmulator() : EmulatorBackendsTest("small-files-emulator") {}

  // Requests for `key` by operation since the last clear (the mount's own start-up requests run
  // beside them).
  std::map<std::string, int> requests(std::string_view key) const {
    std::map<std::string, int> out;
    for (const auto& r : emu_->requests()) {
      if (r.key == key) ++out[r.operation];
    }
    return out;
  }
  static fsp::fuse3::Result<std::size_t> write(testing::EmulatorMount& m, std::uint64_t fh, std::string_view text,
                                              std::uint64_t offset) {
    std::promise<fsp::fuse3::Result<std::size_t>> got;
    m.ops().write(fh, std::as_bytes(std::span(text)), offset, [&](auto n) { got.set_value(n); });
    return got.get_future().get();
  }
};

// Each step of a file's life as the kernel sends it after create.
enum class Step { flush, write_hello, write_more, chmod_600 };

TEST_F(SmallFilesOverEmulator, RequestsOfSmallFileSequencesAndWhatAnotherMountReads) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // between create and release
    std::string content;
    std::uint32_t mode;
    std::map<std::string, int> expected;  // requests from the lookup of the new name to release
    bool look_up_first = true;  // as the kernel does before a create
  } cases[] = {
      // The shell: a flush when it closes its duplicate of the descriptor, the write, the close.
      {"echo", {Step::flush, Step::write_hello, Step::flush}, "hello\n", 0644,
       {{"GetFileStatus", 1}, {"PutObject", 2}, {"SetObjectMeta", 1}}},
      {"rewritten after a flush", {Step::write_hello, Step::flush, Step::write_more, Step::flush}, "hello\nmore\n",
       0644, {{"GetFileStatus", 1}, {"PutObject", 2}, {"SetObjectMeta", 1}}},
      // A change of mode on the open file goes with the data it precedes.
      {"chmod while open", {Step::write_hello, Step::chmod_600, Step::flush}, "hello\n", 0600,
       {{"GetFileStatus", 1}, {"PutObject", 1}, {"SetObjectMeta", 1}}},
      // Without a lookup just before, the stream asks nothing either.
      {"no lookup first", {Step::write_hello, Step::flush}, "hello\n", 0644, {{"PutObject", 1}, {"SetObjectMeta", 1}},
       false},
  };
  const auto config = qoz_config("bkt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat local {};
    {
      auto m = testing::mount_on_emulator(config);
      ASSERT_TRUE(m);
      emu_->clear_requests();
      if (c.look_up_first) {
        ASSERT_EQ(m->ops().lookup(kRootNode, c.name).error(), ENOENT);
      }
      auto made = m->ops().create(kRootNode, c.name, 0644, O_WRONLY | O_CREAT | O_TRUNC, kMe);
      ASSERT_TRUE(made) << made.error();
      const std::uint64_t fh = made->second;
      std::uint64_t end = 0;
      for (Step step : c.steps) {
        switch (step) {
          case Step::flush:
            ASSERT_TRUE(m->ops().flush(fh));
            break;
          case Step::write_hello:
          case Step::write_more: {
            const std::string_view text = step == Step::write_hello ? "hello\n" : "more\n";
            ASSERT_EQ(write(*m, fh, text, end).value_or(0), text.size());
            end += text.size();
            break;
          }
          case Step::chmod_600: {
            struct stat wanted {};
            wanted.st_mode = 0600;
            ASSERT_TRUE(m->ops().setattr(made->first.node, wanted, fsp::fuse3::kSetMode, fh));
            break;
          }
        }
      }
      ASSERT_TRUE(m->ops().release(fh));
      EXPECT_EQ(requests(c.name), c.expected);
      auto attr = m->ops().getattr(made->first.node, std::nullopt);
      ASSERT_TRUE(attr) << attr.error();
      local = *attr;
    }
    EXPECT_EQ(emu_->object_data("bkt", c.name), c.content);
    // Another mount sees the file as this one left it.
    auto other = testing::mount_on_emulator(config);
    ASSERT_TRUE(other);
    auto found = other->ops().lookup(kRootNode, c.name);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->attr.st_size, static_cast<off_t>(c.content.size()));
    EXPECT_EQ(found->attr.st_mode, S_IFREG | c.mode);
    EXPECT_EQ(found->attr.st_mode, local.st_mode);
    EXPECT_EQ(found->attr.st_uid, local.st_uid);
    EXPECT_EQ(found->attr.st_mtim.tv_sec, local.st_mtim.tv_sec);
    EXPECT_EQ(found->attr.st_mtim.tv_nsec, local.st_mtim.tv_nsec);
    EXPECT_EQ(found->attr.st_ctim.tv_sec, local.st_ctim.tv_sec);
    EXPECT_EQ(found->attr.st_ctim.tv_nsec, local.st_ctim.tv_nsec);
  }
}

// A Cleanup that asks for the archive bit on a file that has it already still writes the change:
// the metadata carries the new change time (another mount reads it), while the Windows change
// time stays the one Windows last set.
TEST_F(SmallFilesOverEmulator, ACleanupSettingTheArchiveBitAgainWritesTheChange) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  const auto config = qoz_config("bkt");
  auto m = testing::mount_on_emulator(config);
  ASSERT_TRUE(m);
  auto made = m->ops().create(kRootNode, "f", 0644, O_WRONLY | O_CREAT, kMe);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(write(*m, made->second, "hello", 0).value_or(0), 5u);
  ASSERT_TRUE(m->ops().release(made->second));

  // Attribute rights only: the handle holds no data stream, so the change goes straight to the
  // object.
  std::u16string path = u"\\f";
  void* context = nullptr;
  fsp::FSP_FSCTL_FILE_INFO before{};
  ASSERT_EQ(m->table->Open(m->host, path.data(), fsp::FILE_OPEN << 24,
                           fsp::FILE_READ_ATTRIBUTES | fsp::FILE_WRITE_ATTRIBUTES, &context, &before),
            fsp::STATUS_SUCCESS);
  auto* file = static_cast<WinFileContext*>(context);
  ASSERT_NE(before.FileAttributes & fsp::FILE_ATTRIBUTE_ARCHIVE, 0u) << "the release of the writer set it";

  vclock.advance(std::chrono::seconds(10));
  const auto cleaned_at = base::filetime_from_system(base::system_now());
  emu_->clear_requests();
  ASSERT_EQ(m->table->Cleanup(m->host, file, path.data(), fsp::FspCleanupSetArchiveBit), fsp::STATUS_SUCCESS);
  EXPECT_EQ(requests("f")["SetObjectMeta"], 1);
  fsp::FSP_FSCTL_FILE_INFO after{};
  ASSERT_EQ(m->table->GetFileInfo(m->host, file, &after), fsp::STATUS_SUCCESS);
  EXPECT_NE(after.FileAttributes & fsp::FILE_ATTRIBUTE_ARCHIVE, 0u);
  EXPECT_EQ(after.ChangeTime, before.ChangeTime);
  EXPECT_EQ(after.LastWriteTime, before.LastWriteTime);
  EXPECT_EQ(m->close(file), fsp::STATUS_SUCCESS);

  auto other = testing::mount_on_emulator(config);
  ASSERT_TRUE(other);
  auto found = other->ops().lookup(kRootNode, "f");
  ASSERT_TRUE(found) << found.error();
  auto inode = other->file_system->dispatcher.inode_table->find_inode(found->attr.st_ino);
  ASSERT_TRUE(inode);
  EXPECT_EQ(fs::posix_attr_snapshot(*inode).ctime, cleaned_at);
  EXPECT_EQ(found->attr.st_ctim.tv_sec, static_cast<time_t>(before.ChangeTime / 10'000'000ULL - 11'644'473'600ULL));
}

// Another client stores the name after this mount's lookup found it free: the create still asks
// nothing, and its upload refuses to replace their object; the close reports the loss.
TEST_F(SmallFilesOverEmulator, AnObjectStoredAfterTheLookupIsNeverReplaced) {
  auto m = testing::mount_on_emulator(qoz_config("bkt"));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->ops().lookup(kRootNode, "raced").error(), ENOENT);
  ASSERT_TRUE(emu_->put_object("bkt", "raced", "theirs"));
  emu_->clear_requests();
  auto made = m->ops().create(kRootNode, "raced", 0644, O_WRONLY | O_CREAT | O_TRUNC, kMe);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(write(*m, made->second, "mine", 0).value_or(0), 4u);
  EXPECT_EQ(requests("raced"), (std::map<std::string, int>{})) << "nothing asked before the upload";
  EXPECT_FALSE(m->ops().flush(made->second)) << "the refused upload is the close's error";
  (void)m->ops().release(made->second);  // the kernel does not wait for release's answer
  m->expected_failed_closes = 1;
  EXPECT_EQ(emu_->object_data("bkt", "raced"), "theirs");
}

// A delete opens the name with neither read nor write access, and that handle holds no data
// stream: the unlink at its Cleanup finds no open file to keep alive, so the object goes without a
// hidden copy made first, and a copy the service refuses cannot fail the delete.
TEST_F(SmallFilesOverEmulator, ADeleteNeedsNoCopyOfTheFile) {
  ASSERT_TRUE(emu_->put_object("bkt", "doomed", "data"));
  auto m = testing::mount_on_emulator(qoz_config("bkt"));
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->ops().lookup(kRootNode, "doomed"));
  emulator::FaultRule refuse_copies;
  refuse_copies.operation = "CopyObject";
  refuse_copies.count = -1;
  refuse_copies.status = 403;
  emu_->faults().add(refuse_copies);
  emu_->clear_requests();
  EXPECT_TRUE(m->ops().unlink(kRootNode, "doomed"));
  EXPECT_FALSE(emu_->object_data("bkt", "doomed"));
  for (const auto& r : emu_->requests()) EXPECT_NE(r.operation, "CopyObject") << r.key;
  emu_->faults().clear();
}

}  // namespace
}  // namespace qoz::app::surface
