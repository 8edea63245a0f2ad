#include "core/sync/materialize_before_rename.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "core/attrs/core_meta_update.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "tests/core/support/read_write_entries.hpp"
#include "core/rename/core_rename.hpp"
#include "core/attrs/core_win_attributes.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/inode_table/write_session.hpp"
#include "tests/core/support/fake_bridge.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;

using NoBridge = testing::FakeBridge;

struct RenameFixture : ::testing::Test {
  std::shared_ptr<NoBridge> bridge = std::make_shared<NoBridge>();
  FuseDispatcher d = new_fuse_dispatcher(FuseConfig{}, bridge, 2);
  std::shared_ptr<testing::FakeRwStream> stream = std::make_shared<testing::FakeRwStream>();
  int flushes = 0;
  std::uint64_t flushed_fh = 0;
  HandleFlushResult answer{HandleFlushResult::Kind::commit, FsError::errno_value(err::eio), "etag-1", 0, 123456};
  bool retired = false;
  RenameMaterializeHooks hooks{
      [this](std::uint64_t, std::uint64_t fh, std::shared_ptr<bridge::RandomReadWriteStream>) -> awaitable<HandleFlushResult> {
        ++flushes;
        flushed_fh = fh;
        co_return answer;
      },
      [this](const InodeRef&) { retired = true; }};
  std::uint64_t ino = 0;
  WriteEntityRef entity;
  std::vector<std::shared_ptr<InodeWriteSession>> sessions;

  void SetUp() override {
    ChildObservation obs;
    obs.mode = ObservationMode::Local;
    obs.take_kernel_ref = true;
    obs.query_epoch = current_publish_epoch();
    ino = materialize_child_entry(*d.inode_table, 1, "f", obs, [](std::uint64_t) { return false; })->ino;
    auto inode = d.inode_table->find_inode(ino);
    auto registry = inode->write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
    entity = InodeWriteEntity::create(make_text("f"), stream, registry, std::nullopt);
    register_write_entity(*inode, entity);
  }
  void TearDown() override {
    for (auto& s : sessions) s->take_release();
  }
  HandleRecordRef add_handle(HandleKind kind, bool dirty) {
    auto r = std::make_shared<HandleRecord>();
    r->resource.kind = kind;
    r->ino = ino;
    if (kind == HandleKind::RandomWrite) {
      sessions.push_back(attach_write_session(entity, true).value());
      r->resource.session = sessions.back();
      r->write_generation = 2;
      r->dirty = dirty;
    }
    insert_handle(d.handle_table->try_reserve_handle_slot().value(), r);
    return r;
  }
  std::expected<void, FsError> run() { return bridge->runtime_.block_on(materialize_before_rename(d, hooks, ino)).value(); }
};

TEST_F(RenameFixture, CommitsThroughTheDirtyHandleAndRecordsTheCommit) {
  auto clean = add_handle(HandleKind::RandomWrite, false);
  auto dirty = add_handle(HandleKind::RandomWrite, true);
  ASSERT_TRUE(run());
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(flushed_fh, 2u);  // the dirty one
  auto inode = d.inode_table->find_inode(ino);
  EXPECT_EQ(inode->content_state.load(), content::settled);
  EXPECT_EQ(inode->state.etag, "etag-1");
  EXPECT_FALSE(dirty->dirty.load());
  EXPECT_EQ(dirty->flushed_generation.load(), 2u);
  EXPECT_EQ(d.inode_table->find_inode(1)->state.posix_mtime, 123456u);
  // Settled now: a second call succeeds without flushing.
  ASSERT_TRUE(run());
  EXPECT_EQ(flushes, 1);
}

// A metadata write that found no session to borrow opens a stream of its own; a writer that opened
// the file meanwhile leaves that stream registered after the writer's and beside it. It is not the
// entity the writer's handles belong to: the commit still goes through the writer's handle.
TEST_F(RenameFixture, CommitsThroughTheWritersEntityBesideANewerOwnStream) {
  auto inode = d.inode_table->find_inode(ino);
  ASSERT_FALSE(borrow_live_write_session(*inode, "f"));  // the metadata write's borrow: no writer yet
  add_handle(HandleKind::RandomWrite, true);               // the writer's open
  sessions.push_back(register_write_session(*inode, "f", std::make_shared<testing::FakeRwStream>(), true,
                                            std::nullopt, nullptr, StreamRole::own)
                         .value());
  ASSERT_EQ(find_active_write_entity(*inode, "f"), entity);
  ASSERT_TRUE(run());
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(inode->content_state.load(), content::settled);
}

TEST_F(RenameFixture, RefusesHandlesItCannotCommitThrough) {
  struct Case {
    HandleKind kind;
    bool revoke;
    std::int32_t want;
  } cases[] = {{HandleKind::Reader, false, err::ebusy}, {HandleKind::RandomWrite, true, err::eio}};
  for (const auto& c : cases) {
    for (auto fh : d.handle_table->all_handles()) d.handle_table->remove_handle(fh);
    add_handle(HandleKind::RandomWrite, true);
    auto extra = add_handle(c.kind, false);
    extra->revoked = c.revoke;
    EXPECT_EQ(run().error(), FsError::errno_value(c.want));
  }
  EXPECT_EQ(flushes, 0);
}

TEST_F(RenameFixture, StaleFlushRetiresTheProvisionalName) {
  add_handle(HandleKind::RandomWrite, true);
  answer.kind = HandleFlushResult::Kind::failure;
  answer.error = FsError::errno_value(err::eexist);
  EXPECT_EQ(run().error(), FsError::errno_value(err::estale));
  EXPECT_TRUE(retired);
  EXPECT_EQ(d.inode_table->find_inode(ino)->content_state.load(), content::unknown);

  // A rename given no retirement of its own retires the name itself: the file lives on, unlinked
  // and detached, for its open handles, and the name is free for whatever the service holds.
  RenameHooks rename_hooks;
  rename_hooks.materialize.flush_handle = hooks.flush_handle;
  base::log::LogCapture capture("warn");
  auto moved = bridge->runtime_.block_on(rename(d, rename_hooks, RenameArgs{1, "f", 1, "g", false, {}})).value();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), FsError::errno_value(err::estale));
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "f"));
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "g"));
  EXPECT_NE(d.inode_table->key_index_get("f"), ino);
  auto inode = d.inode_table->find_inode(ino);
  EXPECT_TRUE(inode->unlinked() && inode->detached());
  EXPECT_TRUE(retired_after_failed_first_commit(*inode));  // a security change now answers 0xC00000E9
  EXPECT_TRUE(capture.contains("create: retired provisional name after first backend commit failed"));

  // Held by its handle, the retired file takes no further writes or metadata changes: they would
  // reach nothing.
  EXPECT_EQ(reject_retired_inode(d, ino).error(), FsError::errno_value(err::eio));
  const std::uint64_t fh = d.handle_table->handles_for_inode(ino).front();
  const std::byte one{1};
  auto written =
      bridge->runtime_.block_on(async_write(d, ino, fh, 0, WriteData{nullptr, {&one, 1}}, false, 0)).value();
  EXPECT_EQ(written.error(), FsError::errno_value(err::eio));
  ObjectMetaChange change{ino, inode, *inode->current_key(), PosixMeta{}, MetaInstance::setattr};
  auto updated = bridge->runtime_.block_on(update_object_meta(d, std::move(change))).value();
  EXPECT_EQ(updated.error(), FsError::errno_value(err::eio));
}

}  // namespace
}  // namespace qoz::fs
