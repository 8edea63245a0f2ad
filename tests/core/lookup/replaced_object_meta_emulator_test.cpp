// The metadata of a file this mount wrote and another client then replaced (through the emulator's
// S3 side, with a user entry, a mode and an owner of its own), over the real bridge: once a stat
// or a listing has made that version the file's own, the mode and owner shown are that version's,
// and a truncate and a chmod made here afterwards store them (and the user entry) with the new
// bytes or mode, instead of the metadata of the version written here.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/virtual_clock.hpp"
#include "core/attrs/core_setattr.hpp"
#include "core/dir/core_dir_populate.hpp"
#include "core/dir/dir_snapshot.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/lookup/attr_helpers.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/lookup/core_getattr.hpp"
#include "core/open/core_create.hpp"
#include "core/open/core_open.hpp"
#include "core/sync/core_sync.hpp"
#include "tests/core/support/data_io.hpp"
#include "tests/core/support/emulator_cores.hpp"
#include "tests/emulator/s3/s3_client.hpp"

namespace qoz::fs {
namespace {

namespace of = open_flags;
using emulator::s3test::S3Client;
using emulator::s3test::S3Keys;
using emulator::s3test::S3Reply;
using testing::write_all;

constexpr auto kPastTtl = std::chrono::seconds(31);

class ReplacedObjectMetaOverEmulator : public testing::EmulatorCoresTest {
 protected:
  ReplacedObjectMetaOverEmulator() : EmulatorCoresTest("replaced-object-meta") {}

  void SetUp() override {
    EmulatorCoresTest::SetUp();
    if (HasFatalFailure()) return;
    restart_qoz_with_s3_side();
    if (HasFatalFailure()) return;
    s3_ = std::make_unique<S3Client>(
        emu_->s3_port(), S3Keys{test_support::kQozAccessKeyId, test_support::kQozSecretAccessKey, "r1"});
  }

  S3Reply s3(std::string method, std::string key, emulator::s3test::Pairs headers = {}, std::string body = {}) {
    emulator::s3test::S3Call call;
    call.method = std::move(method);
    call.bucket = "bkt";
    call.key = std::move(key);
    call.headers = std::move(headers);
    call.body = std::move(body);
    return s3_->send(call);
  }

  // What the service now answers for `name`, as a stat sent at this point would see it.
  static bridge::StatEntry stat_now(FuseDispatcher& d, const std::string& name) {
    auto found = base::block_on(d.bridge->runtime(), stat_inode_object(d.bridge, name, false)).value();
    EXPECT_TRUE(found && *found);
    return **found;
  }

  // A listing of the root whose entry for `name` carries the object's size and etag but no
  // metadata and is not complete (as some listings give), materialised as a listing does.
  static std::uint64_t list_without_metadata(FuseDispatcher& d, const std::string& name) {
    ChildRecord record;
    record.query_epoch = current_publish_epoch();
    const bridge::StatEntry seen = stat_now(d, name);
    record.etag = seen.etag;
    record.crc64 = seen.crc64;
    record.size = seen.size;
    record.mtime = seen.mtime;
    record.listed_at = base::steady_now();
    record.key = make_text(name);
    record.own_attrs = true;
    record.attrs_complete = false;
    auto made = materialize_listed_child(d, kRootIno, name, std::move(record), 0, make_text(""));
    EXPECT_TRUE(made) << made.error().display();
    return made ? made->ino : 0;
  }

  std::unique_ptr<S3Client> s3_;
};

// Rows: the other client's version is first seen by a stat or by a listing of the folder.
TEST_F(ReplacedObjectMetaOverEmulator, ChangesAfterTheAdoptionKeepTheAdoptedVersionsMetadata) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  for (const bool by_listing : {false, true}) {
    const std::string name = by_listing ? "listed" : "stated";
    SCOPED_TRACE(name);
    auto d = core(qoz_config("bkt"));
    ASSERT_TRUE(d);
    auto created =
        create(*d, EntryOpHooks{}, CreateRequest{name, kRootIno, {}, 0644, of::wronly | of::create, std::nullopt, {}, true});
    ASSERT_TRUE(created) << created.error().display();
    const std::uint64_t ino = created->ino;
    write_all(*d, ino, created->fh, 0, "written here\n");
    ASSERT_TRUE(flush(*d, ino, created->fh));
    ASSERT_TRUE(release(*d, ino, created->fh));
    const InodeRef inode = d->inode_table->find_inode(ino);
    ASSERT_TRUE(inode);
    ASSERT_EQ(posix_attr_snapshot(*inode).mode.value_or(0) & 07777, 0644u);

    vclock.advance(std::chrono::seconds(2));
    const S3Reply put = s3("PUT", name,
                           {{"x-amz-meta-theirs", "kept"},
                            {"x-amz-meta-mode", "33200"},  // 0100660
                            {"x-amz-meta-uid", "1234"},
                            {"x-amz-meta-gid", "4321"}},
                           "another client, longer");
    ASSERT_EQ(put.status, 200) << put.body;
    vclock.advance(kPastTtl);
    if (by_listing) {
      auto listing = base::block_on(d->bridge->runtime(), populate_dir_children(*d, kRootIno)).value();
      ASSERT_TRUE(listing) << listing.error().display();
    }
    auto shown = getattr(*d, ino);
    ASSERT_TRUE(shown) << shown.error().display();
    EXPECT_EQ(shown->attr.size, 22u);
    EXPECT_EQ(posix_attr_snapshot(*inode).mode.value_or(0) & 07777, 0660u);
    EXPECT_EQ(posix_attr_snapshot(*inode).uid, 1234u);
    EXPECT_EQ(posix_attr_snapshot(*inode).gid, 4321u);

    // Past the hold of each change, so that a refresh could bring their metadata back if it were
    // lost, which must not be needed.
    auto cut = setattr(*d, SetattrRequest{.ino = ino, .size = 7});
    ASSERT_TRUE(cut) << cut.error().display();
    S3Reply stored = s3("GET", name);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.body, "another");
    EXPECT_EQ(stored.header("x-amz-meta-theirs"), "kept") << "the truncate";
    EXPECT_EQ(stored.header("x-amz-meta-mode"), "33200") << "the truncate";
    EXPECT_EQ(stored.header("x-amz-meta-uid"), "1234") << "the truncate";

    vclock.advance(kPastTtl);
    auto mode = setattr(*d, SetattrRequest{.ino = ino, .mode = 0600});
    ASSERT_TRUE(mode) << mode.error().display();
    stored = s3("GET", name);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.body, "another");
    EXPECT_EQ(stored.header("x-amz-meta-theirs"), "kept") << "the chmod";
    EXPECT_EQ(stored.header("x-amz-meta-mode"), "33152") << "the chmod";  // 0100600
    EXPECT_EQ(stored.header("x-amz-meta-uid"), "1234") << "the chmod";
    EXPECT_EQ(stored.header("x-amz-meta-gid"), "4321") << "the chmod";
  }
}

}  // namespace
}  // namespace qoz::fs

namespace qoz::fs {
namespace {

// A listing entry without metadata adopts the other client's version: the owner and mode cached
// from the version written here expire, so the next stat shows that version's and a chmod keeps
// its owner.
TEST_F(ReplacedObjectMetaOverEmulator, AListingWithoutMetadataLetsTheNextStatReadTheAdoptedVersionsOwner) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto d = core(qoz_config("bkt"));
  ASSERT_TRUE(d);
  auto created =
      create(*d, EntryOpHooks{}, CreateRequest{"bare", kRootIno, {}, 0644, of::wronly | of::create, std::nullopt, {}, true});
  ASSERT_TRUE(created) << created.error().display();
  const std::uint64_t ino = created->ino;
  write_all(*d, ino, created->fh, 0, "written here\n");
  ASSERT_TRUE(flush(*d, ino, created->fh));
  ASSERT_TRUE(release(*d, ino, created->fh));
  const InodeRef inode = d->inode_table->find_inode(ino);
  ASSERT_TRUE(inode);

  vclock.advance(std::chrono::seconds(2));
  const S3Reply put = s3("PUT", "bare", {{"x-amz-meta-mode", "33200"}, {"x-amz-meta-uid", "1234"}, {"x-amz-meta-gid", "4321"}},
                         "another client, longer");
  ASSERT_EQ(put.status, 200) << put.body;
  vclock.advance(kPastTtl);  // past the hold of the write
  ASSERT_EQ(list_without_metadata(*d, "bare"), ino);
  ASSERT_EQ(effective_of(*inode).size, 22u) << "not adopted";

  auto shown = getattr(*d, ino);
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(shown->attr.size, 22u);
  EXPECT_EQ(posix_attr_snapshot(*inode).mode.value_or(0) & 07777, 0660u);
  EXPECT_EQ(posix_attr_snapshot(*inode).uid, 1234u);
  EXPECT_EQ(posix_attr_snapshot(*inode).gid, 4321u);

  vclock.advance(kPastTtl);
  auto mode = setattr(*d, SetattrRequest{.ino = ino, .mode = 0600});
  ASSERT_TRUE(mode) << mode.error().display();
  const S3Reply stored = s3("GET", "bare");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body, "another client, longer");
  EXPECT_EQ(stored.header("x-amz-meta-mode"), "33152");  // 0100600
  EXPECT_EQ(stored.header("x-amz-meta-uid"), "1234");
  EXPECT_EQ(stored.header("x-amz-meta-gid"), "4321");
}

// A stat sent before a listing adopts another client's version is answered after it: the
// answer, rejected for the adoption's stamp alone, gives the adopted version's attributes
// instead of failing (the file's metadata was never read here, so nothing else would serve).
TEST_F(ReplacedObjectMetaOverEmulator, AStatSentBeforeAnAdoptingListingAnswersTheAdoptedVersion) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto d = core(qoz_config("bkt"));
  ASSERT_TRUE(d);
  ASSERT_EQ(s3("PUT", "raced", {}, "theirs first").status, 200);
  const std::uint64_t ino = list_without_metadata(*d, "raced");
  ASSERT_NE(ino, 0u);
  const InodeRef inode = d->inode_table->find_inode(ino);
  ASSERT_TRUE(inode);
  // Written here: the version this mount published.
  auto fh = open(*d, EntryOpHooks{}, {}, OpenRequest{ino, of::wronly | of::truncate, false, true});
  ASSERT_TRUE(fh) << fh.error().display();
  write_all(*d, ino, *fh, 0, "ours\n");
  ASSERT_TRUE(flush(*d, ino, *fh));
  ASSERT_TRUE(release(*d, ino, *fh));
  ASSERT_EQ(inode->attrs_known.load(), 0) << "the file's metadata was read after all";

  vclock.advance(std::chrono::seconds(2));
  ASSERT_EQ(s3("PUT", "raced", {}, "another client, longer").status, 200);
  bridge::StatEntry early = stat_now(*d, "raced");
  early.query_epoch = current_publish_epoch();  // the stat goes out here ...
  vclock.advance(kPastTtl);
  ASSERT_EQ(list_without_metadata(*d, "raced"), ino);  // ... a listing adopts the version ...
  EXPECT_EQ(effective_of(*inode).size, 22u);

  // ... and its answer arrives.
  auto merged = merge_open_handle_attrs(*d, ino, inode, early);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->size, 22u);
  EXPECT_EQ(merged->etag, effective_of(*inode).etag);
}

}  // namespace
}  // namespace qoz::fs
