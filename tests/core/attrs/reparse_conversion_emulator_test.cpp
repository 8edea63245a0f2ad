// The conversion of an open file into a symbolic link (the core call behind SetReparsePoint) over
// the real bridge against qoz-emulator, with another client writing through the emulator's S3
// side. The put that replaces the file is conditioned on the object the inode stands for: on the
// etag the inode knows, or, when it knows none, on what the service holds under the key, which
// must still be a file. A folder another client stored under the key meanwhile is refused either
// way, and stays as that client stored it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/inode_table/local_change.hpp"
#include "core/open/core_create.hpp"
#include "core/open/core_open.hpp"
#include "core/rename/core_rename.hpp"
#include "core/rename/windows_symlink.hpp"
#include "core/sync/core_sync.hpp"
#include "tests/core/support/emulator_cores.hpp"
#include "tests/emulator/s3/s3_client.hpp"

namespace qoz::fs {
namespace {

namespace of = open_flags;
using emulator::s3test::S3Client;
using emulator::s3test::S3Keys;
using emulator::s3test::S3Reply;

class ReparseConversionOverEmulator : public testing::EmulatorCoresTest {
 protected:
  ReparseConversionOverEmulator() : EmulatorCoresTest("reparse-conversion") {}

  void SetUp() override {
    EmulatorCoresTest::SetUp();
    if (HasFatalFailure()) return;
    restart_qoz_with_s3_side();
    if (HasFatalFailure()) return;
    s3_ = std::make_unique<S3Client>(
        emu_->s3_port(), S3Keys{test_support::kQozAccessKeyId, test_support::kQozSecretAccessKey, "r1"});
  }

  S3Reply s3(std::string method, std::string key, emulator::s3test::Pairs headers = {}) {
    emulator::s3test::S3Call call;
    call.method = std::move(method);
    call.bucket = "bkt";
    call.key = std::move(key);
    call.headers = std::move(headers);
    return s3_->send(call);
  }

  std::unique_ptr<S3Client> s3_;
};

// Rows: the inode knows its object's etag (the put is conditioned on it) or lost it in a rename
// whose open handle could not follow the object (the HEAD of the new key failed; the rename
// answers EIO but the name moved), and the key still holds the file or another client stored a
// folder under it.
TEST_F(ReparseConversionOverEmulator, AFileBecomesALinkOnlyWhileItsKeyStillHoldsAFile) {
  struct Row {
    const char* name;
    bool etag_lost;
    bool folder_stored_meanwhile;
  };
  const Row rows[] = {
      {"etag known, the key still holds the file: converted", false, false},
      {"etag known, another client stored a folder: refused by the put's condition", false, true},
      {"etag lost, the key still holds the file: converted", true, false},
      {"etag lost, another client stored a folder: refused by its kind", true, true},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FuseConfig config = qoz_config("bkt");
    config.prefix = fmt::format("conv-{}", round++);
    auto d = core(config);
    ASSERT_TRUE(d);
    const std::string key = *config.prefix + "/f";

    // A file stored through the mount, opened, and renamed there.
    auto created =
        create(*d, EntryOpHooks{}, CreateRequest{"a", kRootIno, {}, 0644, of::rdwr | of::create, std::nullopt, {}, true});
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_TRUE(release(*d, created->ino, created->fh));
    const std::uint64_t ino = created->ino;
    auto fh = open(*d, EntryOpHooks{}, {}, OpenRequest{ino, of::rdonly, true, false});
    ASSERT_TRUE(fh) << fh.error().display();
    if (row.etag_lost) {
      emulator::FaultRule rule;
      rule.operation = "HeadObject";
      rule.key_regex = "^" + key + "$";
      rule.status = 500;
      rule.error_code = "InternalError";
      rule.count = -1;
      emu_->faults().add(rule);
    }
    auto renamed = rename_entry(*d, RenameHooks{}, RenameArgs{kRootIno, "a", kRootIno, "f", false, {}});
    emu_->faults().clear();
    if (!row.etag_lost) {
      ASSERT_TRUE(renamed) << renamed.error().display();
    }
    ASSERT_EQ(d->inode_table->find_child_ino(kRootIno, "f"), ino);
    const InodeRef inode = d->inode_table->find_inode(ino);
    ASSERT_TRUE(inode);
    ASSERT_EQ(snapshot_inode_attrs(*inode, false).etag.value_or("").empty(), row.etag_lost);

    std::string folder_etag;
    if (row.folder_stored_meanwhile) {
      const S3Reply put = s3("PUT", key, {{"Content-Type", "application/x-directory"}});
      ASSERT_EQ(put.status, 200) << put.body;
      folder_etag = put.header("etag");
    }

    auto converted = convert_inode_kind(*d, ino, *fh, std::string("target"));
    const S3Reply stored = s3("GET", key);
    ASSERT_EQ(stored.status, 200) << stored.body;
    if (row.folder_stored_meanwhile) {
      ASSERT_FALSE(converted) << "the folder was replaced by a link";
      EXPECT_EQ(converted.error(), WinRefusal(kStatusFileInvalid));
      EXPECT_EQ(stored.header("etag"), folder_etag);
      EXPECT_EQ(stored.header("content-type"), "application/x-directory");
      EXPECT_EQ(stored.body, "");
      EXPECT_EQ(d->inode_table->find_child_ino(kRootIno, "f"), ino);
      EXPECT_TRUE(release(*d, ino, *fh));
    } else {
      ASSERT_TRUE(converted) << "refused";
      EXPECT_EQ(stored.body, "target");
      EXPECT_EQ(stored.header("x-amz-meta-mode"), "41471");
      EXPECT_EQ(d->inode_table->find_child_ino(kRootIno, "f"), converted->ino);
      EXPECT_TRUE(release(*d, ino, *fh));
      EXPECT_TRUE(release(*d, converted->ino, converted->fh));
    }
  }
}

}  // namespace
}  // namespace qoz::fs
