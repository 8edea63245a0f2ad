// Metadata changed while a file is open reaches its object at flush and at release, over the real
// bridge and streams against qoz-emulator (a flat and a hierarchical bucket) and the
// directory-service emulator; a deferred create writes nothing before its first commit.
#include <gtest/gtest.h>

#include "core/attrs/core_user_meta.hpp"
#include "core/bridge/new_nc_bridge.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/open/core_create.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/open/core_mkdir.hpp"
#include "core/open/core_open.hpp"
#include "tests/core/support/read_write_entries.hpp"
#include "core/attrs/core_setattr.hpp"
#include "core/sync/core_sync.hpp"
#include "core/attrs/core_win_attributes.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "tests/core/support/emulator_cores.hpp"
#include "tests/support/loopback.hpp"

namespace qoz::fs {
namespace {

namespace of = open_flags;

class UserMetaOverEmulator : public testing::EmulatorCoresTest {
 protected:
  UserMetaOverEmulator() : EmulatorCoresTest("user-meta-emulator") {}

  struct Backend {
    const char* label;
    FuseConfig config;
  };
  std::vector<Backend> backends() {
    return {{"flat", qoz_config("bkt")}, {"tree", qoz_config("tree")}, {"jov", jov_config()}};
  }

  // What the service stores for `key` (a HEAD through the bridge): its user metadata, or nothing
  // when there is no such object.
  static std::optional<UserMetaMap> stored(const FuseDispatcher& d, const std::string& key) {
    auto bridge = d.bridge;
    auto stat = base::block_on(bridge->runtime(), bridge->stat_for_meta(key)).value();
    EXPECT_TRUE(stat) << stat.error().display();
    if (!stat || !*stat) return std::nullopt;
    return (*stat)->user_meta;
  }
  static std::string content_of(const FuseDispatcher& d, std::uint64_t ino, std::size_t size) {
    auto fh = open(d, EntryOpHooks{}, {}, OpenRequest{ino, of::rdonly, true, false});
    if (!fh) return "<" + fh.error().display() + ">";
    std::string out(size, '\0');
    auto n = read(d, ino, *fh, 0, std::as_writable_bytes(std::span(out.data(), out.size())));
    (void)release(d, ino, *fh);
    if (!n) return "<" + n.error().display() + ">";
    out.resize(*n);
    return out;
  }
  static std::expected<std::uint32_t, FsError> write_text(const FuseDispatcher& d, std::uint64_t ino,
                                                          std::uint64_t fh, std::string_view text) {
    return write(d, ino, fh, 0, std::as_bytes(std::span(text.data(), text.size())), false, 0);
  }
  static void chmod(const FuseDispatcher& d, std::uint64_t ino, std::uint32_t mode) {
    auto changed = setattr(d, SetattrRequest{.ino = ino, .mode = mode});
    ASSERT_TRUE(changed) << changed.error().display();
  }
  static void set_attributes(const FuseDispatcher& d, std::uint64_t ino, std::uint32_t attributes) {
    auto changed = apply_basic_info(d, ino, WindowsMetaUpdate{.attributes = attributes});
    ASSERT_TRUE(changed);
  }
};

// A random writer (compatible mode) and a sequential writer: a chmod while open is on the object
// after flush, a Windows attribute change made after that flush is on it after release.
TEST_F(UserMetaOverEmulator, ChangesWhileOpenReachTheObjectAtFlushAndAtRelease) {
  for (auto& [label, base_config] : backends()) {
    for (const bool compatible : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", label, compatible ? "random" : "sequential"));
      FuseConfig config = base_config;
      config.compatible_mode = compatible;
      config.fresh_create_mode = FreshCreateMode::strict;
      auto d = core(config);
      ASSERT_TRUE(d);
      const std::string name = compatible ? "random.txt" : "sequential.txt";
      auto made = create(*d, EntryOpHooks{},
                         CreateRequest{name, kRootIno, {}, 0644, (compatible ? of::rdwr : of::wronly) | of::create,
                                       std::nullopt, {}, true});
      ASSERT_TRUE(made) << made.error().display();
      ASSERT_EQ(write_text(*d, made->ino, made->fh, "payload").value_or(0), 7u);
      chmod(*d, made->ino, 0600);
      // A modification time set after the write outranks the write's own at the flush.
      const FileTime stamp = 132000000000000000ULL;  // 1555526400 s
      ASSERT_TRUE(apply_basic_info(*d, made->ino, WindowsMetaUpdate{.write_time = stamp}));
      ASSERT_TRUE(flush(*d, made->ino, made->fh));
      auto after_flush = stored(*d, made->key);
      ASSERT_TRUE(after_flush);
      EXPECT_EQ(after_flush->at("mode"), std::to_string(0100600));
      EXPECT_EQ(after_flush->at("mtime"), "1555526400");

      set_attributes(*d, made->ino, 0x21);  // read-only, archive
      ASSERT_TRUE(release(*d, made->ino, made->fh));
      auto after_release = stored(*d, made->key);
      ASSERT_TRUE(after_release);
      EXPECT_EQ(after_release->at("win-attributes"), "33");
      EXPECT_EQ(after_release->at("mode"), std::to_string(0100600));
      EXPECT_EQ(after_release->at("mtime"), "1555526400");
      EXPECT_EQ(content_of(*d, made->ino, 100), "payload");

      // A fresh mount sees what the service kept.
      auto again = core(config);
      ASSERT_TRUE(again);
      auto found = lookup_blocking(*again, LookupRequest{kRootIno, name, {}});
      ASSERT_TRUE(found) << found.error().display();
      EXPECT_EQ(found->inode->state.mode.value_or(0) & 07777, 0600u);
      found->kernel_ref.keep();
    }
  }
}

// An object that carries no user metadata, opened for random writing: its stream holds none of
// its own, and a change made while it is open still reaches the object.
TEST_F(UserMetaOverEmulator, AWriterOfAnObjectWithoutMetadataCarriesTheChange) {
  for (auto& [label, config] : backends()) {
    SCOPED_TRACE(label);
    auto d = core(config);
    ASSERT_TRUE(d);
    auto bridge = d->bridge;
    ASSERT_TRUE(base::block_on(bridge->runtime(), bridge->put_empty_object("bare", {})).value());
    auto found = lookup_blocking(*d, LookupRequest{kRootIno, "bare", {}});
    ASSERT_TRUE(found) << found.error().display();
    found->kernel_ref.keep();
    auto fh = open(*d, EntryOpHooks{}, {}, OpenRequest{found->ino, of::rdwr, true, true});
    ASSERT_TRUE(fh) << fh.error().display();
    ASSERT_TRUE(write_text(*d, found->ino, *fh, "body"));
    chmod(*d, found->ino, 0640);
    ASSERT_TRUE(flush(*d, found->ino, *fh));
    ASSERT_TRUE(release(*d, found->ino, *fh));
    auto meta = stored(*d, "bare");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->at("mode"), std::to_string(0100640));
    EXPECT_EQ(content_of(*d, found->ino, 100), "body");
  }
}

// A folder's mode (special bits included) and owner change reach its marker on every back end,
// also where folders carry no entity tag (the directory service), and a fresh mount sees them.
TEST_F(UserMetaOverEmulator, AFolderChangeReachesItsMarker) {
  for (auto& [label, config] : backends()) {
    SCOPED_TRACE(label);
    auto d = core(config);
    ASSERT_TRUE(d);
    MkdirRequest request;
    request.name = "shared";
    request.parent = kRootIno;
    request.mode = 0755;
    auto made = mkdir(*d, EntryOpHooks{}, std::move(request));
    ASSERT_TRUE(made) << made.error().display();
    chmod(*d, made->ino, 01777);
    auto owned = setattr(*d, SetattrRequest{.ino = made->ino, .uid = 1000, .gid = 100});
    ASSERT_TRUE(owned) << owned.error().display();
    auto meta = stored(*d, "shared/");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->at("mode"), std::to_string(041777));
    EXPECT_EQ(meta->at("uid"), "1000");

    auto again = core(config);
    ASSERT_TRUE(again);
    auto found = lookup_blocking(*again, LookupRequest{kRootIno, "shared", {}});
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->inode->state.mode.value_or(0) & 07777, 01777u);
    EXPECT_EQ(found->inode->state.uid.value_or(0), 1000u);
    found->kernel_ref.keep();
  }
}

TEST_F(UserMetaOverEmulator, ADeferredCreateWritesNothingUntilItsFirstCommit) {
  for (auto& [label, base_config] : backends()) {
    SCOPED_TRACE(label);
    FuseConfig config = base_config;
    config.fresh_create_mode = FreshCreateMode::deferred;
    auto d = core(config);
    ASSERT_TRUE(d);
    auto made = create(*d, EntryOpHooks{},
                       CreateRequest{"later.txt", kRootIno, {}, 0644, of::rdwr | of::create, std::nullopt,
                                     {{"win-attributes", "32"}}, false});
    ASSERT_TRUE(made) << made.error().display();
    chmod(*d, made->ino, 0600);
    set_attributes(*d, made->ino, 0x22);  // hidden, archive
    ASSERT_FALSE(stored(*d, made->key));  // nothing on the service yet

    ASSERT_TRUE(flush(*d, made->ino, made->fh));  // the first commit makes the file, empty
    auto meta = stored(*d, made->key);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->at("mode"), std::to_string(0100600));
    EXPECT_EQ(meta->at("win-attributes"), "34");
    ASSERT_TRUE(release(*d, made->ino, made->fh));
    EXPECT_EQ(content_of(*d, made->ino, 10), "");
  }
}

// A folder known by name only (a prefix) learns its own metadata from its
// marker when the metadata is first asked for; when the service now classifies the folder's key
// as a file, the folder is stale and nothing is stored.
TEST_F(UserMetaOverEmulator, AFolderWhoseKeyNowNamesAFileIsStale) {
  using Meta = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Meta marker;  // stored at "dir/" once the folder is known
    int want_errno;
  };
  const Case cases[] = {
      {"a folder marker", {{"k", "v"}}, 0},
      {"a marker classified as a file", {{"x-qoz-directory", "false"}}, err::estale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = core(qoz_config("bkt"));
    ASSERT_TRUE(d);
    auto bridge = d->bridge;
    auto put = [&](const std::string& key, const Meta& meta) {
      auto done = base::block_on(bridge->runtime(), bridge->put_object(key, meta, std::nullopt)).value();
      ASSERT_TRUE(done);
    };
    put("dir/x", {});
    // Known by name alone, as a listing shows a folder that is only a prefix.
    ChildObservation by_name;
    by_name.kind = kind::directory;
    by_name.query_epoch = current_publish_epoch();
    by_name.apply_attrs = false;
    auto made = materialize_child_entry(*d->inode_table, kRootIno, "dir", by_name, [](std::uint64_t) { return false; });
    ASSERT_TRUE(made);
    const auto ino = std::optional<std::uint64_t>(made->ino);
    InodeRef folder = d->inode_table->get_inode(*ino);
    ASSERT_TRUE(folder && folder->is_dir());
    ASSERT_LT(folder->content_state.load(), content::settled);
    put("dir/", c.marker);

    const std::string key = *folder->current_key();
    auto meta = base::block_on(bridge->runtime(), fetch_current_user_meta(*d, folder, *ino, key, true)).value();
    if (c.want_errno != 0) {
      ASSERT_FALSE(meta);
      EXPECT_EQ(meta.error(), FsError::errno_value(c.want_errno));
      EXPECT_LT(folder->content_state.load(), content::settled);
      EXPECT_FALSE(has_cached_user_meta(*folder));
    } else {
      ASSERT_TRUE(meta) << meta.error().display();
      EXPECT_EQ(folder->content_state.load(), content::settled);
      const auto cached = cached_user_meta(*folder);
      ASSERT_TRUE(cached);
      EXPECT_EQ(cached->at("k"), "v");
    }

    for (const char* gone_key : {"dir/x", "dir/"}) {
      auto gone = base::block_on(bridge->runtime(), bridge->delete_object(gone_key, std::nullopt)).value();
      ASSERT_TRUE(gone) << gone.error().display();
    }
  }
}

}  // namespace
}  // namespace qoz::fs
