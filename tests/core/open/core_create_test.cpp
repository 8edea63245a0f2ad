#include "core/open/core_create.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "core/sync/deferred_delete.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "tests/core/support/data_fixture.hpp"

namespace qoz::fs {
namespace {

using testing::errno_of;
namespace of = open_flags;

struct CreateFixture : testing::DataFixture {
  base::log::LogCapture capture{"debug"};

  CreateFixture() { reconfigure(mode(FreshCreateMode::strict)); }
  FuseConfig mode(FreshCreateMode fresh, bool compatible = true) {
    FuseConfig c;
    c.fresh_create_mode = fresh;
    c.compatible_mode = compatible;
    return c;
  }
  std::expected<CreateReply, FsError> make(std::uint64_t parent, std::string name, std::int32_t flags,
                                           bool fail_if_exists = false, CallerIdentity caller = {},
                                           std::uint32_t mode_bits = 0644) {
    return create(d, EntryOpHooks{}, CreateRequest{std::move(name), parent, caller, mode_bits, flags | of::create,
                                                   std::nullopt, {{"win-attributes", "32"}}, fail_if_exists});
  }
  bool logged(std::string_view message) {
    for (const auto& e : capture.events()) {
      if (e.message == message) return true;
    }
    return false;
  }
  using testing::DataFixture::make;
};

TEST_F(CreateFixture, StrictCreateReservesTheNameAndOpensTheNewFile) {
  d.inode_table->set_mode_owner(1, 0777, 0, 0);
  auto reply = make(1, "f", of::wronly, false, {1000, 100}, 0640);
  ASSERT_TRUE(reply) << reply.error().display();
  ASSERT_TRUE(bridge->has("p/f"));
  const auto meta = bridge->objects.at("p/f").metadata;
  EXPECT_EQ(meta.at("mode"), "416");
  EXPECT_EQ(meta.at("uid"), "1000");
  EXPECT_EQ(meta.at("win-attributes"), "32");
  EXPECT_EQ(reply->key, "p/f");
  EXPECT_EQ(d.inode_table->find_child_ino(1, "f"), reply->ino);
  auto inode = d.inode_table->find_inode(reply->ino);
  EXPECT_EQ(inode->kernel_refcount.load(), 1u);
  EXPECT_EQ(inode->open_count.load(), 1u);
  EXPECT_EQ(reply->attr.etag, bridge->objects.at("p/f").etag);
  EXPECT_EQ(d.handle_table->lookup_handle(reply->fh)->resource.kind, HandleKind::RandomWrite);

  EXPECT_EQ(write_text(reply->ino, reply->fh, 0, "hi"), 2u);
  ASSERT_TRUE(release(d, reply->ino, reply->fh));
  EXPECT_EQ(streams.content_of("p/f"), "hi");
}

// The file was made with permission bits only; the object its writer commits carries the whole
// mode, file type included.
TEST_F(CreateFixture, AWrittenObjectCarriesTheModeWithItsFileType) {
  for (const bool compatible : {false, true}) {
    SCOPED_TRACE(compatible ? "random-write stream" : "sequential stream");
    reconfigure(mode(FreshCreateMode::strict, compatible));
    const std::string name = compatible ? "r" : "s";
    auto reply = make(1, name, of::wronly, false, {}, 0644);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(d.handle_table->lookup_handle(reply->fh)->resource.kind,
              compatible ? HandleKind::RandomWrite : HandleKind::SeqWrite);
    EXPECT_EQ(write_text(reply->ino, reply->fh, 0, "hi"), 2u);
    ASSERT_TRUE(release(d, reply->ino, reply->fh));
    EXPECT_EQ(streams.content_of("p/" + name), "hi");
    EXPECT_EQ(bridge->objects.at("p/" + name).metadata.at("mode"), "33188");
  }
}

TEST_F(CreateFixture, DeferredCreateWritesNothingUntilItsFirstCommit) {
  reconfigure(mode(FreshCreateMode::deferred));
  d.directory_names->reset_empty(1);
  auto reply = make(1, "f", of::wronly, true);  // fail_if_exists does not stop the deferral
  ASSERT_TRUE(reply);
  EXPECT_EQ(bridge->put_calls, 0);
  EXPECT_EQ(bridge->status_calls, 0);
  EXPECT_FALSE(bridge->has("p/f"));
  EXPECT_EQ(d.directory_names->lookup(1, "f").kind, NamesVerdictKind::Present);
  auto flushed = flush(d, reply->ino, reply->fh);  // nothing written: the file is made all the same
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_TRUE(bridge->has("p/f"));
  EXPECT_EQ(bridge->objects.at("p/f").metadata.at("win-attributes"), "32");
  ASSERT_TRUE(release(d, reply->ino, reply->fh));

  // "deferred_if_cached_absent": only a complete cached name set without the name defers.
  reconfigure(mode(FreshCreateMode::deferred_if_cached_absent));
  const int puts = bridge->put_calls;
  ASSERT_TRUE(make(1, "g", of::wronly));
  EXPECT_EQ(bridge->put_calls, puts + 1);
  d.directory_names->reset_empty(1);
  ASSERT_TRUE(make(1, "h", of::wronly));
  EXPECT_EQ(bridge->put_calls, puts + 1);
  // O_EXCL never defers.
  reconfigure(mode(FreshCreateMode::deferred));
  ASSERT_TRUE(make(1, "x", of::wronly | of::exclusive));
  EXPECT_EQ(bridge->put_calls, puts + 2);
}

TEST_F(CreateFixture, DeferredFileWhoseFirstCommitFailsLosesItsName) {
  reconfigure(mode(FreshCreateMode::deferred));
  auto reply = make(1, "f", of::wronly);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(write_text(reply->ino, reply->fh, 0, "lost"));
  streams.randoms.back()->close.result = std::unexpected(std::string("upload failed"));
  EXPECT_EQ(errno_of(release(d, reply->ino, reply->fh)), err::eio);  // said, never silent
  EXPECT_FALSE(bridge->has("p/f"));
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "f"));
  auto again = make(1, "f", of::wronly);  // made afresh
  ASSERT_TRUE(again);
  EXPECT_NE(again->ino, reply->ino);
}

TEST_F(CreateFixture, ExistingNamesAreEexistOrOpenedAsTheyAre) {
  const auto local = file(1, "local", "abc");
  const int puts = bridge->put_calls;
  EXPECT_EQ(errno_of(make(1, "local", of::wronly, true)), err::eexist);
  EXPECT_EQ(bridge->put_calls, puts);
  auto opened_local = make(1, "local", of::rdonly);
  ASSERT_TRUE(opened_local);
  EXPECT_EQ(opened_local->ino, local);
  EXPECT_EQ(d.inode_table->find_inode(local)->kernel_refcount.load(), 2u);  // the reply's own reference
  EXPECT_EQ(read_text(local, opened_local->fh, 0, 10), "abc");

  // Only on the service: the reservation finds it taken, the probe adopts it, nothing changes there.
  const std::string etag = testing::commit_object(*bridge, "p/remote", "remote data", {{"mode", "384"}});
  EXPECT_EQ(errno_of(make(1, "remote", of::wronly, true)), err::eexist);
  auto adopted = make(1, "remote", of::rdonly);
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_EQ(adopted->attr.size, 11u);
  EXPECT_EQ(read_text(adopted->ino, adopted->fh, 0, 20), "remote data");
  EXPECT_EQ(d.inode_table->find_inode(adopted->ino)->state.mode, 0600u);
  EXPECT_EQ(bridge->objects.at("p/remote").etag, etag);

  // Adopted with the attributes the service reports: its modification time, and for a file the
  // kind the type bits of its stored mode give.
  struct Adopted {
    const char* name;
    std::map<std::string, std::string> meta;
    std::uint8_t kind;
  } adopted_rows[] = {
      {"plain", {}, kind::file},
      {"link", {{"mode", std::to_string(0120777)}}, kind::symlink},
  };
  const std::uint64_t mtime = 133000000000000000ULL;
  for (const auto& row : adopted_rows) {
    SCOPED_TRACE(row.name);
    testing::commit_object(*bridge, std::string("p/") + row.name, "target", row.meta);
    bridge->mtimes[std::string("p/") + row.name] = mtime;
    auto found = make(1, row.name, of::rdonly);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->attr.mtime, mtime);
    EXPECT_EQ(d.inode_table->find_inode(found->ino)->kind(), row.kind);
  }

  // A directory of that name: EISDIR.
  child(1, "folder", kind::directory);
  EXPECT_EQ(errno_of(make(1, "folder", of::rdonly)), err::eisdir);
}

TEST_F(CreateFixture, SequentialModeAndReadOnlyCreates) {
  reconfigure(mode(FreshCreateMode::deferred, false));
  EXPECT_EQ(errno_of(make(1, "rw", of::rdwr)), err::eopnotsupp);
  EXPECT_EQ(bridge->put_calls, 0);
  auto writer = make(1, "w", of::wronly);  // sequential mode never defers
  ASSERT_TRUE(writer);
  EXPECT_TRUE(bridge->has("p/w"));
  EXPECT_EQ(d.handle_table->lookup_handle(writer->fh)->resource.kind, HandleKind::SeqWrite);
  EXPECT_EQ(write_text(writer->ino, writer->fh, 0, "seq"), 3u);
  ASSERT_TRUE(release(d, writer->ino, writer->fh));
  EXPECT_EQ(streams.content_of("p/w"), "seq");

  reconfigure(mode(FreshCreateMode::strict));
  auto reader = make(1, "r", of::rdonly);
  ASSERT_TRUE(reader);
  EXPECT_EQ(d.handle_table->lookup_handle(reader->fh)->resource.kind, HandleKind::Reader);
  EXPECT_EQ(read_text(reader->ino, reader->fh, 0, 4), "");
}

TEST_F(CreateFixture, FailedCreatesLeaveNothingBehind) {
  // The stream cannot be opened after the reservation: the inode and the reserved object go.
  streams.fail_next_open = FsError::errno_value(err::enospc);
  EXPECT_EQ(errno_of(make(1, "f", of::wronly)), err::enospc);
  EXPECT_TRUE(logged("create: stream open failed, rolling back inode registration"));
  EXPECT_FALSE(bridge->has("p/f"));
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "f"));
  EXPECT_EQ(d.handle_table->open_count(), 0u);

  // The put failed after storing the object (its answer was lost): the object goes too.
  bridge->put_failures = 1;
  bridge->put_stores_before_failing = true;
  bridge->put_error = {bridge::PutFailure::Kind::other, FsError::errno_value(err::eio)};
  EXPECT_EQ(errno_of(make(1, "g", of::wronly)), err::eio);
  EXPECT_TRUE(logged("create: conditional backend reservation failed"));
  EXPECT_FALSE(bridge->has("p/g"));

  // A reservation answered without an etag cannot be rolled back: EIO.
  bridge->put_without_etag = true;
  EXPECT_EQ(errno_of(make(1, "h", of::wronly)), err::eio);
  EXPECT_TRUE(logged("create: conditional backend reservation returned empty etag"));
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "h"));
  EXPECT_EQ(d.handle_table->open_count(), 0u);
}

TEST_F(CreateFixture, SetGroupIdParentAndOwnership) {
  const auto parent = child(1, "shared", kind::directory);
  d.inode_table->set_mode_owner(parent, 02777, 0, 50);
  auto reply = make(parent, "f", of::wronly, false, {1000, 100}, 02644);
  ASSERT_TRUE(reply);
  auto inode = d.inode_table->find_inode(reply->ino);
  EXPECT_EQ(inode->state.gid, 50u);
  EXPECT_EQ(inode->state.mode, 0644u);  // not a member of group 50: the bit goes
  reply = make(parent, "g", of::wronly, false, {1000, 50}, 02644);
  ASSERT_TRUE(reply);
  EXPECT_EQ(d.inode_table->find_inode(reply->ino)->state.mode, 02644u);
}

TEST_F(CreateFixture, NameOfAnUnlinkedOpenFileIsReplacedConditionally) {
  // The object of a file unlinked while open waits for its deferred delete under its tombstone.
  const auto old = file(1, "f", "old");
  const std::string old_etag = bridge->objects.at("p/f").etag;
  store_delete_etag(*d.inode_table->find_inode(old), old_etag);
  d.pending_deletes->insert("p/f", old);
  unlink_child_entry(*d.inode_table, old);
  d.inode_table->find_inode(old)->fill_unlink_record(1);

  auto reply = make(1, "f", of::wronly, true);  // not deferred: the key is a tombstone
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_NE(reply->ino, old);
  EXPECT_NE(bridge->objects.at("p/f").etag, old_etag);  // replaced exactly the waiting object
  EXPECT_EQ(bridge->objects.at("p/f").content, "");
  EXPECT_FALSE(d.pending_deletes->contains("p/f"));
}

}  // namespace
}  // namespace qoz::fs
