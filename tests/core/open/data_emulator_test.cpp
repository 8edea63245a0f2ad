// Open, create, mkdir, read and write through the core's entry points over the real bridge and
// streams, against qoz-emulator over HTTP: a flat bucket, a hierarchical bucket and a
// directory-service space. Sizes sit around the part size, where the streams change parts.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "core/bridge/new_nc_bridge.hpp"
#include "core/open/core_create.hpp"
#include "core/dir/core_dir.hpp"
#include "core/lookup/core_getattr.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/dir/core_opendir.hpp"
#include "core/open/core_mkdir.hpp"
#include "core/open/core_open.hpp"
#include "tests/core/support/read_write_entries.hpp"
#include "core/rename/core_rename.hpp"
#include "core/attrs/core_setattr.hpp"
#include "core/sync/core_sync.hpp"
#include "core/attrs/core_win_attributes.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/attrs/windows_file_info.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/scheduler/sync_drive.hpp"
#include "emulator/emulator.hpp"
#include "emulator/jov/jov_emulator.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/qoz_emulator_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/core/support/data_io.hpp"
#include "tests/core/support/emulator_cores.hpp"

namespace qoz::fs {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kPart = 4 * kMiB;
namespace of = open_flags;

// Bytes that differ at every offset within a part, so a misplaced range shows.
using testing::pattern;

class DataOverEmulator : public testing::EmulatorCoresTest {
 protected:
  DataOverEmulator() : EmulatorCoresTest("data-emulator") {}
  FuseConfig qoz_config(std::string bucket) override {
    FuseConfig c = EmulatorBackendsTest::qoz_config(std::move(bucket));
    c.part_size = kPart;
    c.fresh_create_mode = FreshCreateMode::strict;
    return c;
  }
  // The three kinds of mount, each with a way to read what the service stores under a key.
  struct Backend {
    const char* label;
    FuseConfig config;
    std::function<std::optional<std::string>(const std::string&)> stored;
  };
  std::vector<Backend> backends() {
    return {
        {"flat", qoz_config("bkt"), [this](const std::string& k) { return emu_->object_data("bkt", k); }},
        {"tree", qoz_config("tree"), [this](const std::string& k) { return emu_->object_data("tree", k); }},
        {"jov", jov_config(), [this](const std::string& k) { return jov_->file_data("i1", "s1", k); }},
    };
  }
};

// The bytes read, or the read's error in angle brackets.
std::string read_or_error(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                          std::size_t size) {
  std::string out(size, '\0');
  auto n = read(d, ino, fh, offset, std::as_writable_bytes(std::span(out.data(), out.size())));
  if (!n) return "<" + n.error().display() + ">";
  out.resize(*n);
  return out;
}

// A write driven to its end on the calling thread's own loop, the stream called in the write's own
// coroutine (a request served on the thread that received it).
std::expected<std::uint32_t, FsError> write_here(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh,
                                                 std::uint64_t offset, std::span<const std::byte> data) {
  auto owned = std::make_shared<const std::vector<std::byte>>(data.begin(), data.end());
  WriteData source{owned, std::span(*owned), true};
  auto outcome = drive_on_this_thread(async_write(d, ino, fh, offset, std::move(source), false, 0));
  if (!outcome) return std::unexpected(FsError::internal("the write did not finish"));
  return *outcome;
}

enum class Way { plain, here };

// Writes `content` through a new file in a new directory (pieces cut across part boundaries; with
// `here` each write is driven on this thread), closes it and reads it back through a new handle at
// the boundaries.
void round_trip(const FuseDispatcher& d, const std::string& dir_name, std::int32_t flags, const std::string& content,
                Way way = Way::plain) {
  auto dir = mkdir(d, EntryOpHooks{}, MkdirRequest{dir_name, kRootIno, {}, 0755, std::nullopt, {}});
  ASSERT_TRUE(dir) << dir.error().display();
  auto created = create(d, EntryOpHooks{}, CreateRequest{"f.bin", dir->ino, {}, 0644, flags | of::create, std::nullopt, {}, true});
  ASSERT_TRUE(created) << created.error().display();
  const std::size_t piece = kPart / 3 + 7;
  for (std::size_t offset = 0; offset < content.size(); offset += piece) {
    const auto n = std::min(piece, content.size() - offset);
    const auto bytes = std::as_bytes(std::span(content.data() + offset, n));
    auto written = way == Way::plain ? write(d, created->ino, created->fh, offset, bytes, false, 0)
                                     : write_here(d, created->ino, created->fh, offset, bytes);
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_EQ(*written, n);
  }
  ASSERT_TRUE(flush(d, created->ino, created->fh));
  ASSERT_TRUE(release(d, created->ino, created->fh));

  auto fh = open(d, EntryOpHooks{}, {}, OpenRequest{created->ino, of::rdonly, true, false});
  ASSERT_TRUE(fh) << fh.error().display();
  struct Range {
    std::uint64_t offset;
    std::size_t size;
  } ranges[] = {{0, 10}, {kPart - 1, 2}, {kPart, 1}, {kPart - 5, 11}, {content.size() - 3, 10}, {content.size(), 4}};
  for (const auto& r : ranges) {
    const std::string expected = r.offset >= content.size() ? "" : content.substr(r.offset, r.size);
    EXPECT_EQ(read_or_error(d, created->ino, *fh, r.offset, r.size), expected) << dir_name << " at " << r.offset;
  }
  EXPECT_EQ(read_or_error(d, created->ino, *fh, 0, content.size() + 100), content) << dir_name;
  ASSERT_TRUE(release(d, created->ino, *fh));
}

TEST_F(DataOverEmulator, FilesRoundTripAcrossPartBoundariesOnEveryBackend) {
  for (const auto& [label, config] : {std::pair{"flat", qoz_config("bkt")}, std::pair{"tree", qoz_config("tree")},
                                      std::pair{"jov", jov_config()}}) {
    SCOPED_TRACE(label);
    auto random = core(config);
    ASSERT_TRUE(random);
    round_trip(*random, "random", of::rdwr, pattern(2 * kPart + 1, 1));
    round_trip(*random, "random-here", of::rdwr, pattern(2 * kPart + 1, 3), Way::here);
    FuseConfig seq_config = config;
    seq_config.compatible_mode = false;
    auto sequential = core(seq_config);
    ASSERT_TRUE(sequential);
    round_trip(*sequential, "sequential", of::wronly, pattern(kPart + 1, 2));
    round_trip(*sequential, "sequential-here", of::wronly, pattern(kPart + 1, 4), Way::here);
  }
}

// A create the core defers opens its stream without probing the object, whatever the mount knew
// of the name (a lookup that found it free, a listing of the folder, nothing at all): the file
// reaches the service at close with no HEAD. Should another client write the name meanwhile, the
// commit refuses to overwrite that object and the close reports the failure.
TEST_F(DataOverEmulator, DeferredCreateAsksNoProbeAndNeverOverwritesAnotherClientsObject) {
  enum class Known { nothing, lookup, listing };
  struct Case {
    const char* name;
    Known known;  // what the mount learnt of the name before the create
    bool raced;   // another client stores the name between the create and the close
  } cases[] = {{"looked-up.txt", Known::lookup, false},
               {"listed.txt", Known::listing, false},
               {"unseen.txt", Known::nothing, false},
               {"raced.txt", Known::lookup, true},
               {"raced-unseen.txt", Known::nothing, true}};
  auto head_count = [&] {
    std::size_t n = 0;
    for (const auto& r : emu_->requests()) n += r.operation == "HeadObject";
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FuseConfig config = qoz_config("bkt");
    config.fresh_create_mode = FreshCreateMode::deferred;
    if (c.known == Known::listing) config.qoz_directory_cache_negative_ttl_ms = ConfigDuration::from_secs(60);
    auto d = core(config);
    ASSERT_TRUE(d);
    if (c.known == Known::lookup) {
      auto missing = lookup_blocking(*d, LookupRequest{kRootIno, c.name, {}});
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().number(), err::enoent);
    } else if (c.known == Known::listing) {
      auto listed = opendir_entry(*d, {}, kRootIno);
      ASSERT_TRUE(listed) << listed.error().display();
      releasedir(*d, kRootIno, *listed);
    }
    emu_->clear_requests();
    auto created =
        create(*d, EntryOpHooks{}, CreateRequest{c.name, kRootIno, {}, 0644, of::wronly | of::create, std::nullopt, {}, true});
    ASSERT_TRUE(created) << created.error().display();
    const std::string content = "small file";
    ASSERT_TRUE(write(*d, created->ino, created->fh, 0, std::as_bytes(std::span(content.data(), content.size())), false, 0));
    EXPECT_EQ(head_count(), 0u) << "the stream opened without probing the object";
    if (c.raced) {
      ASSERT_TRUE(emu_->put_object("bkt", c.name, "theirs"));
    }
    const bool flushed = flush(*d, created->ino, created->fh).has_value();
    const bool released = release(*d, created->ino, created->fh).has_value();
    if (c.raced) {
      // After the refused commit the core may look the stored object up again to follow it.
      EXPECT_FALSE(flushed && released) << "the lost commit is reported";
      EXPECT_EQ(emu_->object_data("bkt", c.name), "theirs");
    } else {
      EXPECT_TRUE(flushed && released);
      EXPECT_EQ(head_count(), 0u);
      EXPECT_EQ(emu_->object_data("bkt", c.name), content);
    }
  }
}

// A second handle that cuts a file whose first handle has written but not stored it yet (created
// without O_EXCL, so not on the service) cuts real bytes: the cut is that handle's change, its
// close stores the empty file, and the file may be renamed then although its first handle is
// still open. A handle cuts by opening with O_TRUNC, or by a size change through it after a plain
// open (how a Windows overwrite arrives, and an ftruncate).
TEST_F(DataOverEmulator, HandleThatCutsAnotherHandlesUnstoredWritesStoresTheCutOnClose) {
  for (auto& b : backends()) {
    b.config.fresh_create_mode = FreshCreateMode::deferred;  // the create leaves the name to the first commit
    auto d = core(b.config);
    ASSERT_TRUE(d);
    for (const bool by_open : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", b.label, by_open ? "O_TRUNC open" : "size change through the handle"));
      const std::string name = by_open ? "cut-open.txt" : "cut-size.txt", moved = "moved-" + name;
      auto created = create(*d, EntryOpHooks{}, CreateRequest{name, kRootIno, {}, 0644, of::rdwr | of::create,
                                                              std::nullopt, {}, false});
      ASSERT_TRUE(created) << created.error().display();
      const std::uint64_t ino = created->ino;
      const std::string content = pattern(20000, 7);
      ASSERT_TRUE(write(*d, ino, created->fh, 0, std::as_bytes(std::span(content.data(), content.size())), false, 0));
      EXPECT_FALSE(b.stored(name)) << "not stored before a commit";

      const std::int32_t flags = of::rdwr | (by_open ? of::truncate : 0);
      auto cutter = open(*d, EntryOpHooks{}, {}, OpenRequest{ino, flags, true, true});
      ASSERT_TRUE(cutter) << cutter.error().display();
      if (!by_open) {
        auto cut = set_size(*d, ino, *cutter, 0);
        ASSERT_TRUE(cut) << cut.error().display();
      }
      EXPECT_EQ(snapshot_inode_attrs(*d->inode_table->find_inode(ino), false).size, 0u);
      ASSERT_TRUE(flush(*d, ino, *cutter));
      ASSERT_TRUE(release(*d, ino, *cutter));
      EXPECT_EQ(b.stored(name), std::optional<std::string>("")) << "the cutting handle's close stored the cut";

      auto renamed = rename_entry(*d, RenameHooks{}, RenameArgs{kRootIno, name, kRootIno, moved, false, {}});
      ASSERT_TRUE(renamed) << renamed.error().display();
      ASSERT_TRUE(flush(*d, ino, created->fh));
      ASSERT_TRUE(release(*d, ino, created->fh));
      EXPECT_EQ(b.stored(moved), std::optional<std::string>(""));
      EXPECT_FALSE(b.stored(name));
    }
  }
}

// The modification time a stat shows after the last write is the file's time from then on: an
// fsync, a mode change through the open handle, the change time and archive bit its release
// saves, the close itself and a second mount all show the same time. Each of those steps makes a
// request to the service, so a step that stamped its own time would show a later one.
TEST_F(DataOverEmulator, ModificationTimeOfTheLastWriteSurvivesFsyncChmodCloseAndRemount) {
  auto shown = [](const FuseDispatcher& d, std::uint64_t ino) -> FileTime {
    auto got = getattr(d, ino);
    if (!got || !got->inode) return 0;
    auto info = windows_file_info(ino, *got->inode, got->attr, false);
    return info ? info->last_write_time : 0;
  };
  for (const auto& [label, bucket] : {std::pair{"flat", "bkt"}, std::pair{"tree", "tree"}}) {
    for (const bool compatible : {true, false}) {
      SCOPED_TRACE(std::string(label) + (compatible ? " random" : " sequential"));
      FuseConfig config = qoz_config(bucket);
      config.compatible_mode = compatible;
      auto d = core(config);
      ASSERT_TRUE(d);
      const std::string name = compatible ? "t-random.txt" : "t-seq.txt";
      auto created =
          create(*d, EntryOpHooks{}, CreateRequest{name, kRootIno, {}, 0644, of::wronly | of::create, std::nullopt, {}, true});
      ASSERT_TRUE(created) << created.error().display();
      const std::uint64_t ino = created->ino, fh = created->fh;
      const std::string content = "hello\n";
      const FileTime before_write = shown(*d, ino);
      ASSERT_TRUE(write(*d, ino, fh, 0, std::as_bytes(std::span(content.data(), content.size())), false, 0));
      const FileTime written = shown(*d, ino);
      EXPECT_GT(written, before_write) << "the write is the modification";

      ASSERT_TRUE(flush(*d, ino, fh));  // fsync
      EXPECT_EQ(shown(*d, ino), written) << "after fsync";
      auto chmod = setattr(*d, SetattrRequest{.ino = ino, .fh = fh, .mode = 0600});
      ASSERT_TRUE(chmod) << chmod.error().display();
      EXPECT_EQ(shown(*d, ino), written) << "after the mode change";
      // What the release of a handle that wrote saves: the change time and the archive bit.
      auto saved = apply_basic_info(*d, ino, WindowsMetaUpdate{.change_time = base::filetime_from_system(base::system_now()),
                                                               .attributes = kFileAttributeArchive});
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->last_write_time, written) << "after the release's change time";
      ASSERT_TRUE(flush(*d, ino, fh));  // the flush every close sends
      ASSERT_TRUE(release(*d, ino, fh));
      EXPECT_EQ(shown(*d, ino), written) << "after close";

      auto again = core(config);
      ASSERT_TRUE(again);
      auto found = lookup_blocking(*again, LookupRequest{kRootIno, name, {}});
      ASSERT_TRUE(found) << found.error().display();
      EXPECT_EQ(shown(*again, found->ino), written) << "on a second mount";
    }
  }
}

// A size change through one of several open handles of a file is that handle's change: its own
// flush (fsync through it, or the flush of its close) stores it, whichever of the file's writers
// opened first. The handles share one stream, so that flush stores the other's writes too.
TEST_F(DataOverEmulator, TruncateThroughOneOfSeveralHandlesIsStoredByThatHandlesFlush) {
  FuseConfig config = qoz_config("bkt");
  config.compatible_mode = true;
  auto d = core(config);
  ASSERT_TRUE(d);
  for (const std::size_t through : {0u, 1u}) {
    SCOPED_TRACE(fmt::format("through handle {}", through));
    const std::string name = fmt::format("shared-{}.bin", through);
    auto created =
        create(*d, EntryOpHooks{}, CreateRequest{name, kRootIno, {}, 0644, of::rdwr | of::create, std::nullopt, {}, true});
    ASSERT_TRUE(created) << created.error().display();
    const std::uint64_t ino = created->ino;
    const std::string content = "0123456789";
    ASSERT_TRUE(write(*d, ino, created->fh, 0, std::as_bytes(std::span(content.data(), content.size())), false, 0));
    ASSERT_TRUE(flush(*d, ino, created->fh));
    ASSERT_TRUE(release(*d, ino, created->fh));

    std::uint64_t fh[2];
    for (auto& h : fh) {
      auto opened = open(*d, EntryOpHooks{}, {}, OpenRequest{ino, of::rdwr, true, true});
      ASSERT_TRUE(opened) << opened.error().display();
      h = *opened;
    }
    // The other handle writes first: the file's stream is live with writers.
    const std::string patch = "ab";
    ASSERT_TRUE(write(*d, ino, fh[1 - through], 0, std::as_bytes(std::span(patch.data(), patch.size())), false, 0));
    auto truncated = setattr(*d, SetattrRequest{.ino = ino, .size = 4, .fh = fh[through]});
    ASSERT_TRUE(truncated) << truncated.error().display();
    ASSERT_TRUE(flush(*d, ino, fh[through]));

    auto other = core(config);
    ASSERT_TRUE(other);
    auto found = lookup_blocking(*other, LookupRequest{kRootIno, name, {}});
    ASSERT_TRUE(found) << found.error().display();
    auto stored = getattr(*other, found->ino);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->attr.size, 4u) << "the flush of the truncating handle stored the new size";
    for (const auto h : fh) ASSERT_TRUE(release(*d, ino, h));
  }
}

// A reader of a file open for random writing reads the writers' unstored bytes: the native client
// still keeps the writers' stream for the file, so the reader joins their session, also after a
// rename moved the stream to the new name. Nothing is stored until the writer's close.
TEST_F(DataOverEmulator, ReaderJoinsTheWritersLiveSessionBeforeAndAfterARename) {
  for (auto& b : backends()) {
    SCOPED_TRACE(b.label);
    auto d = core(b.config);
    ASSERT_TRUE(d);
    auto created = create(*d, EntryOpHooks{}, CreateRequest{"shared.txt", kRootIno, {}, 0644, of::rdwr | of::create,
                                                            std::nullopt, {}, false});
    ASSERT_TRUE(created) << created.error().display();
    const std::uint64_t ino = created->ino;
    ASSERT_TRUE(flush(*d, ino, created->fh));
    const std::string content = pattern(9000, 3);
    ASSERT_TRUE(write(*d, ino, created->fh, 0, std::as_bytes(std::span(content.data(), content.size())), false, 0));
    const auto writers = d->handle_table->lookup_handle(created->fh)->resource.session->entity();
    for (const bool renamed : {false, true}) {
      SCOPED_TRACE(renamed ? "after the rename" : "before");
      if (renamed) {
        auto moved = rename_entry(*d, RenameHooks{}, RenameArgs{kRootIno, "shared.txt", kRootIno, "moved.txt", false, {}});
        ASSERT_TRUE(moved) << moved.error().display();
      }
      auto reader = open(*d, EntryOpHooks{}, {}, OpenRequest{ino, of::rdonly, true, false});
      ASSERT_TRUE(reader) << reader.error().display();
      const auto& resource = d->handle_table->lookup_handle(*reader)->resource;
      ASSERT_EQ(resource.kind, HandleKind::SessionReader);
      EXPECT_EQ(resource.session->entity(), writers);
      EXPECT_EQ(read_or_error(*d, ino, *reader, 0, content.size()), content);
      ASSERT_TRUE(release(*d, ino, *reader));
    }
    EXPECT_FALSE(writers->snapshot().stopped);
    EXPECT_EQ(b.stored("moved.txt"), std::optional<std::string>("")) << "nothing stored before the close";
    ASSERT_TRUE(release(*d, ino, created->fh));
    EXPECT_EQ(b.stored("moved.txt"), std::optional<std::string>(content));
  }
}

}  // namespace
}  // namespace qoz::fs
