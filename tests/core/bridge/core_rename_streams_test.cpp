// Random read-write streams of open files through renames and removals, over the bridge built
// from a mount configuration against qoz-emulator (a flat and a hierarchical bucket, and a
// directory-service space): writes made before and after the rename all reach the object at the
// new name; a file removed while open keeps taking reads and writes until it is closed.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "core/bridge/new_nc_bridge.hpp"
#include "core/open/core_open.hpp"
#include "tests/core/support/read_write_entries.hpp"
#include "core/rename/core_rename.hpp"
#include "core/sync/core_sync.hpp"
#include "core/rename/core_unlink.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/inode_table/open_inputs.hpp"
#include "core/inode_table/write_session.hpp"
#include "emulator/emulator.hpp"
#include "emulator/jov/jov_emulator.hpp"
#include "tests/core/support/core_teardown.hpp"
#include "tests/core/support/open_handles.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/qoz_emulator_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/core/support/emulator_backends.hpp"

namespace qoz::fs {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

class RenameStreamsTest : public testing::EmulatorBackendsTest {
 protected:
  RenameStreamsTest() : EmulatorBackendsTest("rename-streams") {}

};

template <class T>
T run(bridge::NcBridge& bridge, boost::asio::awaitable<T> op) {
  auto done = base::block_on(bridge.runtime(), std::move(op));
  if (!done) throw std::runtime_error("call gave no result");
  return std::move(*done);
}

std::string read_at(bridge::NcBridge& bridge, bridge::RandomReadWriteStream& stream, std::uint64_t offset,
                    std::size_t n) {
  std::string out(n, '\0');
  auto read = run(bridge, stream.async_read_into(offset, std::as_writable_bytes(std::span(out.data(), out.size()))));
  if (!read) return "<error " + read.error().message + ">";
  out.resize(*read);
  return out;
}

std::optional<std::string> stored(bridge::NcBridge& bridge, const std::string& key) {
  auto got = run(bridge, bridge.get_object_prefix(key, 1 << 16));
  if (!got) return std::nullopt;
  return got->bytes;
}

// A file's object written through a sequential stream and made known to the core.
std::uint64_t make_file(bridge::NcBridge& bridge, FuseDispatcher& d, const std::string& name, std::string_view content) {
  auto opened = run(bridge, bridge.open_write_stream(name, {}, std::nullopt));
  EXPECT_TRUE(opened);
  EXPECT_TRUE(run(bridge, (*opened)->async_write(0, bytes(content))));
  EXPECT_TRUE(run(bridge, (*opened)->async_close()));
  auto status = run(bridge, bridge.hidden_object_stat(name, false));
  EXPECT_TRUE(status && *status);
  ChildObservation obs;
  obs.query_epoch = current_publish_epoch();
  obs.settle = true;
  obs.take_kernel_ref = true;
  obs.kind = kind::file;
  obs.attrs.etag = (*status)->etag;
  obs.attrs.size = (*status)->size;
  return materialize_child_entry(*d.inode_table, kRootIno, name, obs, [](std::uint64_t) { return false; })->ino;
}

// A random-write handle of the file over the bridge's stream, on the version the inode knows,
// registered as open registers it.
testing::OpenWriter open_random(bridge::NcBridge& bridge, FuseDispatcher& d, std::uint64_t ino) {
  testing::OpenWriter w;
  auto inode = d.inode_table->find_inode(ino);
  bridge::RandomWriteOpenRequest request;
  if (auto base = open_attr_snapshot(*inode)) request.mode = *base;
  auto opened = run(bridge, bridge.open_random_write_stream(*inode->current_key(), static_cast<std::int64_t>(ino),
                                                            std::move(request)));
  EXPECT_TRUE(opened) << opened.error().display();
  auto registry = inode->write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
  w.entity = InodeWriteEntity::create(inode->current_key(), opened->stream, registry, bridge.runtime());
  register_write_entity(*inode, w.entity);
  w.record = std::make_shared<HandleRecord>();
  w.record->resource.kind = HandleKind::RandomWrite;
  w.record->resource.session = attach_write_session(w.entity, true).value();
  w.fh = testing::register_open(d, ino, w.record);
  return w;
}

// The core over the bridge: renames in the root, and readers that open through the core's open
// over the bridge's read streams.
struct CoreOverBridge {
  bridge::NcBridge& bridge;
  FuseDispatcher& d;
  RenameHooks hooks;
  EntryOpHooks entry_hooks;

  CoreOverBridge(bridge::NcBridge& b, FuseDispatcher& dispatcher) : bridge(b), d(dispatcher) {
    StreamOpeners openers;
    openers.read = [&b](ReadStreamOpen o) -> StreamOpening<bridge::ReadStream> {
      co_return co_await b.open_read_stream(o.key, static_cast<std::int64_t>(o.ino), o.size, o.etag, o.crc64);
    };
    d.stream_openers = std::make_shared<const StreamOpeners>(std::move(openers));
  }
  std::expected<void, FsError> mv(const std::string& from, const std::string& to) {
    return run(bridge, rename(d, hooks, RenameArgs{kRootIno, from, kRootIno, to, false, {}}));
  }
  std::string read_handle(std::uint64_t ino, std::uint64_t fh) {
    std::string out(64, '\0');
    auto n = read(d, ino, fh, 0, std::as_writable_bytes(std::span(out.data(), out.size())));
    if (!n) return "<error " + n.error().display() + ">";
    out.resize(*n);
    return out;
  }
};

void writes_follow_the_file(bridge::NcBridge& bridge, FuseDispatcher& d) {
  CoreOverBridge core(bridge, d);
  const EntryOpHooks& entry_hooks = core.entry_hooks;
  auto mv = [&](const std::string& from, const std::string& to) { return core.mv(from, to); };
  auto read_handle = [&](std::uint64_t ino, std::uint64_t fh) { return core.read_handle(ino, fh); };

  const auto f = make_file(bridge, d, "f", "0123456789");
  const auto reader_fh = open(d, entry_hooks, {}, OpenRequest{f, open_flags::rdonly, true, false});
  ASSERT_TRUE(reader_fh) << reader_fh.error().display();
  EXPECT_EQ(read_handle(f, *reader_fh), "0123456789");
  auto writer = open_random(bridge, d, f);
  auto& stream = *writer.entity->stream();
  ASSERT_TRUE(run(bridge, stream.async_write(0, bytes("AB"))));  // not flushed before the rename

  auto moved = mv("f", "g");
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(writer.entity->key(), "g");
  // The reader went over to the write session: it goes on at the new name, and sees the write.
  EXPECT_EQ(d.handle_table->lookup_handle(*reader_fh)->resource.kind, HandleKind::SessionReader);
  EXPECT_EQ(read_handle(f, *reader_fh), "AB23456789");
  ASSERT_TRUE(release(d, f, *reader_fh));
  ASSERT_TRUE(run(bridge, stream.async_write(8, bytes("CD"))));
  EXPECT_EQ(read_at(bridge, stream, 0, 10), "AB234567CD");
  ASSERT_TRUE(run(bridge, stream.async_flush()));
  EXPECT_EQ(stored(bridge, "g"), "AB234567CD");
  EXPECT_FALSE(stored(bridge, "f"));

  // Renamed over a file that is open for writing: that file's writer goes on against its hidden
  // copy, and its close does not bring its bytes back over the renamed file.
  const auto t = make_file(bridge, d, "t", "tttttttttt");
  auto t_writer = open_random(bridge, d, t);
  auto& t_stream = *t_writer.entity->stream();
  ASSERT_TRUE(run(bridge, t_stream.async_write(0, bytes("TT"))));
  auto replaced = mv("g", "t");
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(stored(bridge, "t"), "AB234567CD");
  ASSERT_TRUE(run(bridge, t_stream.async_write(9, bytes("Z"))));
  EXPECT_EQ(read_at(bridge, t_stream, 0, 10), "TTtttttttZ");
  const std::string t_hidden = *d.inode_table->find_inode(t)->current_key();
  ASSERT_TRUE(release(d, t, t_writer.fh));
  EXPECT_EQ(stored(bridge, "t"), "AB234567CD");
  EXPECT_FALSE(stored(bridge, t_hidden));
  ASSERT_TRUE(mv("t", "g"));

  // Removed while open: reads and writes go on against the hidden copy; nothing comes back at the
  // old name when the file is closed, and the copy goes with it.
  auto removed = run(bridge, unlink(d, entry_hooks, {}, kRootIno, "g", std::nullopt));
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(stored(bridge, "g"));
  const std::string hidden = *d.inode_table->find_inode(f)->current_key();
  EXPECT_EQ(stored(bridge, hidden), "AB234567CD");
  ASSERT_TRUE(run(bridge, stream.async_write(2, bytes("xy"))));
  EXPECT_EQ(read_at(bridge, stream, 0, 10), "ABxy4567CD");
  ASSERT_TRUE(release(d, f, writer.fh));
  EXPECT_FALSE(stored(bridge, "g"));
  EXPECT_FALSE(stored(bridge, hidden));
}

// Readers of a moved or removed file: with no writer, each keeps a stream of its own, opened on
// the new key for the object the move left there; beside a writer, each reads through the
// writer's session (seeing its unflushed writes), on the new name and on the hidden copy.
void readers_follow_the_file(bridge::NcBridge& bridge, FuseDispatcher& d) {
  CoreOverBridge core(bridge, d);
  const EntryOpHooks& entry_hooks = core.entry_hooks;
  auto mv = [&](const std::string& from, const std::string& to) { return core.mv(from, to); };
  auto read_handle = [&](std::uint64_t ino, std::uint64_t fh) { return core.read_handle(ino, fh); };
  auto open_reader = [&](std::uint64_t ino) {
    auto fh = open(d, entry_hooks, {}, OpenRequest{ino, open_flags::rdonly, true, false});
    EXPECT_TRUE(fh) << fh.error().display();
    return fh.value_or(0);
  };

  const auto p = make_file(bridge, d, "p", "pppppppppp");
  const auto alone = open_reader(p);
  EXPECT_EQ(read_handle(p, alone), "pppppppppp");
  const auto before = d.handle_table->lookup_handle(alone)->read_stream();
  ASSERT_TRUE(mv("p", "q"));
  const auto after = d.handle_table->lookup_handle(alone)->read_stream();
  ASSERT_TRUE(after);  // swapped in place, not left for the next read to open
  EXPECT_NE(after, before);
  EXPECT_EQ(read_handle(p, alone), "pppppppppp");
  ASSERT_TRUE(release(d, p, alone));

  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "unlink" : "rename");
    const auto h = make_file(bridge, d, "h", "hhhhhhhhhh");
    const auto reader = open_reader(h);
    EXPECT_EQ(read_handle(h, reader), "hhhhhhhhhh");
    auto writer = open_random(bridge, d, h);
    ASSERT_TRUE(run(bridge, writer.entity->stream()->async_write(0, bytes("W"))));  // not flushed
    EXPECT_EQ(read_handle(h, reader), "hhhhhhhhhh");  // a plain reader still
    auto done = removed ? run(bridge, unlink(d, entry_hooks, {}, kRootIno, "h", std::nullopt)) : mv("h", "k");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(d.handle_table->lookup_handle(reader)->resource.kind, HandleKind::SessionReader);
    EXPECT_EQ(read_handle(h, reader), "Whhhhhhhhh");
    ASSERT_TRUE(release(d, h, reader));
    ASSERT_TRUE(release(d, h, writer.fh));
    if (!removed) {
      EXPECT_EQ(stored(bridge, "k"), "Whhhhhhhhh");
    }
  }
}

// The service fails the delete of a file removed while open for writing, after its hidden copy
// was made: the file keeps its name, its writer goes on against the file's own object, and the
// copy is gone again.
void a_failed_delete_keeps_the_file(bridge::NcBridge& bridge, FuseDispatcher& d,
                                    const std::function<void()>& fail_the_delete) {
  EntryOpHooks entry_hooks;
  const auto u = make_file(bridge, d, "u", "uuuuuuuuuu");
  auto writer = open_random(bridge, d, u);
  auto& stream = *writer.entity->stream();
  ASSERT_TRUE(run(bridge, stream.async_write(0, bytes("W"))));
  fail_the_delete();
  base::log::LogCapture capture("info");
  auto removed = run(bridge, unlink(d, entry_hooks, {}, kRootIno, "u", std::nullopt));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(capture.contains("unlink: refused by the service, the file keeps its name"));
  EXPECT_EQ(d.inode_table->find_child_ino(kRootIno, "u"), u);
  EXPECT_FALSE(d.inode_table->find_inode(u)->unlinked());
  EXPECT_EQ(*d.inode_table->find_inode(u)->current_key(), "u");
  EXPECT_EQ(writer.entity->key(), "u");
  EXPECT_FALSE(writer.record->revoked.load());
  for (const std::string& root : bridge.hidden_object_roots()) {
    auto listed = run(bridge, bridge.list_objects(root, 100));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE(listed->empty()) << listed->front().key;
  }
  ASSERT_TRUE(run(bridge, stream.async_write(9, bytes("X"))));
  EXPECT_EQ(read_at(bridge, stream, 0, 10), "WuuuuuuuuX");
  auto flushed = run(bridge, stream.async_flush());
  ASSERT_TRUE(flushed) << flushed.error().message;
  EXPECT_EQ(stored(bridge, "u"), "WuuuuuuuuX");
  ASSERT_TRUE(release(d, u, writer.fh));
  EXPECT_EQ(stored(bridge, "u"), "WuuuuuuuuX");
}

TEST_F(RenameStreamsTest, AFailedDeleteOfAnOpenFileKeepsItsWriterOnEveryBackend) {
  for (const std::string backend : {"bkt", "space"}) {
    SCOPED_TRACE(backend);
    const bool space = backend == "space";
    const FuseConfig config = space ? jov_config() : qoz_config(backend);
    auto made = bridge::new_nc_bridge(config, {std::make_shared<test_support::LoopbackResolver>(), std::nullopt});
    ASSERT_TRUE(made) << bridge::describe_bridge_init_error(made.error());
    auto bridge = *made;
    FuseDispatcher d = new_fuse_dispatcher(config, bridge, 2);
    emulator::FaultRule rule;
    rule.operation = space ? "DeleteFile" : "DeleteObject";
    rule.key_regex = "(^|/)u$";
    rule.status = 403;
    rule.error_code = "AccessDenied";
    rule.count = -1;
    emulator::Faults& faults = space ? jov_->faults() : emu_->faults();
    a_failed_delete_keeps_the_file(*bridge, d, [&] { faults.add(rule); });
    faults.clear();
    testing::tear_down_core(d, [&] { bridge->shutdown(); });
  }
}

TEST_F(RenameStreamsTest, WritesAndReadersFollowRenamedAndRemovedFilesOnEveryBackend) {
  for (const std::string backend : {"bkt", "tree", "space"}) {
    SCOPED_TRACE(backend);
    const FuseConfig config = backend == "space" ? jov_config() : qoz_config(backend);
    auto made = bridge::new_nc_bridge(config, {std::make_shared<test_support::LoopbackResolver>(), std::nullopt});
    ASSERT_TRUE(made) << bridge::describe_bridge_init_error(made.error());
    auto bridge = *made;
    FuseDispatcher d = new_fuse_dispatcher(config, bridge, 2);
    writes_follow_the_file(*bridge, d);
    readers_follow_the_file(*bridge, d);
    base::log::LogCapture capture("error");
    testing::tear_down_core(d, [&] { bridge->shutdown(); });  // the discarded stream left nothing behind to close
    EXPECT_FALSE(capture.contains("random write context close failed"));
  }
}

// The service stored a writer's new version but answered no etag for it: the rename refuses with
// ESTALE before anything moves, since nothing could tell that version from a later one at either
// name; the file keeps its name, its object and its writer. (A directory-service space answers a
// write's etag in the body; an answer without one reads the same way.)
TEST_F(RenameStreamsTest, AWrittenVersionTheServiceGaveNoEtagIsNotRenamed) {
  for (const std::string backend : {"bkt", "tree"}) {
    SCOPED_TRACE(backend);
    const FuseConfig config = qoz_config(backend);
    auto made = bridge::new_nc_bridge(config, {std::make_shared<test_support::LoopbackResolver>(), std::nullopt});
    ASSERT_TRUE(made) << bridge::describe_bridge_init_error(made.error());
    auto bridge = *made;
    FuseDispatcher d = new_fuse_dispatcher(config, bridge, 2);
    CoreOverBridge core(*bridge, d);
    const auto f = make_file(*bridge, d, "e", "eeeeeeeeee");
    auto writer = open_random(*bridge, d, f);
    auto& stream = *writer.entity->stream();
    ASSERT_TRUE(run(*bridge, stream.async_write(0, bytes("E"))));
    // The write reaches the service, which answers it without an etag.
    emulator::FaultRule rule;
    rule.method = "PUT";
    rule.key_regex = "(^|/)e$";
    rule.headers = {{"ETag", ""}};
    emulator::Faults& faults = emu_->faults();
    faults.add(rule);
    auto flushed = run(*bridge, stream.async_flush());
    ASSERT_TRUE(flushed) << flushed.error().message;
    EXPECT_EQ(faults.pending(), 0u);
    const auto written = stream.materialized();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->etag, "");
    const auto moved = core.mv("e", "e2");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().number(), err::estale);
    EXPECT_EQ(stored(*bridge, "e"), "Eeeeeeeeee");
    EXPECT_FALSE(stored(*bridge, "e2"));
    EXPECT_EQ(d.inode_table->find_child_ino(kRootIno, "e"), f);
    EXPECT_EQ(writer.entity->key(), "e");
    EXPECT_FALSE(writer.record->revoked.load());
    ASSERT_TRUE(release(d, f, writer.fh));
    faults.clear();
    testing::tear_down_core(d, [&] { bridge->shutdown(); });
  }
}

}  // namespace
}  // namespace qoz::fs
