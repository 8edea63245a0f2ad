// The kernel's requests through the host's operations (no mount), over the real callback table on
// the core with the bridge fake: what programs do, and the invariants of the surface (every
// request answered once, pending counts back to zero, no handle left behind).
#include <fcntl.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/surface/security_identity.hpp"
#include "core/attrs/core_win_attributes.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/sync/materialize_before_rename.hpp"
#include "platform/fsp/security.hpp"
#include "tests/app/surface/support/surface_fixture.hpp"

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;
using fsp::fuse3::Caller;
using fsp::fuse3::Result;

constexpr std::uint64_t kRoot = 1;

struct HarnessTest : testing::SurfaceFixture {
  HarnessTest() : SurfaceFixture(fs::FuseConfig{}, std::nullopt) {}
  ~HarnessTest() override {
    if (file_system != nullptr) {
      // A request's count is given back just after its answer reached the caller, so the last
      // answers may still be on their way out: wait for the count to drain, with a bound.
      std::promise<void> idle;
      auto drained = idle.get_future();
      std::thread([pending = context->pending, idle = std::move(idle)]() mutable {
        pending->wait_idle();
        idle.set_value();
      }).detach();
      EXPECT_EQ(drained.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "every accepted request was answered";
      fsp::FspFileSystemDelete(std::exchange(file_system, nullptr));
    }
  }

  // The core's inode and its one open handle of the root's child `name`.
  std::pair<std::uint64_t, std::uint64_t> core_handle_of(const std::string& name) {
    const auto ino = d().inode_table->find_child_ino(kRoot, name);
    EXPECT_TRUE(ino);
    const auto handles = d().handle_table->handles_for_inode(ino.value_or(0));
    EXPECT_EQ(handles.size(), 1u);
    return {ino.value_or(0), handles.empty() ? 0 : handles.front()};
  }
  Result<std::size_t> write(std::uint64_t fh, std::string_view text, std::uint64_t offset) {
    std::promise<Result<std::size_t>> got;
    ops().write(fh, std::as_bytes(std::span(text)), offset, [&](Result<std::size_t> n) { got.set_value(n); });
    return got.get_future().get();
  }
  Result<std::string> read(std::uint64_t fh, std::size_t size, std::uint64_t offset) {
    std::promise<Result<std::string>> got;
    ops().read(fh, size, offset, [&](Result<std::span<const std::byte>> data) {
      if (!data) return got.set_value(std::unexpected(data.error()));
      got.set_value(std::string(reinterpret_cast<const char*>(data->data()), data->size()));
    });
    return got.get_future().get();
  }
  Result<std::vector<std::string>> list(std::uint64_t node) {
    auto fh = ops().opendir(node);
    if (!fh) return std::unexpected(fh.error());
    std::vector<std::string> names;
    std::uint64_t offset = 0;
    for (;;) {
      std::promise<Result<std::vector<fsp::fuse3::DirItem>>> got;
      ops().readdir(*fh, offset, [&](auto items) { got.set_value(std::move(items)); });
      auto items = got.get_future().get();
      if (!items) return std::unexpected(items.error());
      if (items->empty()) break;
      for (const auto& item : *items) names.push_back(item.name);
      offset = items->back().next;
    }
    (void)ops().releasedir(*fh);
    return names;
  }
};

TEST_F(HarnessTest, CreateWriteReadListAndRemoveAFolder) {
  const Caller me{1000, 1000, 022};
  auto made = ops().create(kRoot, "a.txt", 0644, O_RDWR | O_CREAT, me);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(write(made->second, "hello", 0).value(), 5u);
  ASSERT_EQ(write(made->second, " world", 5).value(), 6u);
  EXPECT_EQ(read(made->second, 100, 0).value(), "hello world");
  EXPECT_TRUE(ops().flush(made->second));
  EXPECT_TRUE(ops().release(made->second));

  auto found = ops().lookup(kRoot, "a.txt");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->attr.st_size, 11);
  auto reopened = ops().open(found->node, O_RDONLY);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(read(*reopened, 5, 6).value(), "world");
  EXPECT_TRUE(ops().release(*reopened));

  auto dir = ops().mkdir(kRoot, "sub", 0755, me);
  ASSERT_TRUE(dir) << dir.error();
  auto names = list(kRoot);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{".", "..", "a.txt", "sub"}));

  EXPECT_EQ(list(dir->node).value(), (std::vector<std::string>{".", ".."}));
  ASSERT_TRUE(ops().rmdir(kRoot, "sub"));
  EXPECT_EQ(list(kRoot).value(), (std::vector<std::string>{".", "..", "a.txt"}));

  auto volume = ops().statfs();
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->f_bsize, 4096u);
  EXPECT_EQ(ops().open_handles(), 0u);
  EXPECT_TRUE(core->open_handles().snapshot().empty());
}

// A listing entry the table has never met is answered through a full lookup. Names short enough
// for a string's inline buffer are what once made that lookup free memory it never allocated.
TEST_F(HarnessTest, ListingEntriesUnknownToTheTableAreLookedUp) {
  for (const char* name : {"f1", "f2", "d0/"}) bridge->put(std::string("p/") + name);
  for (const char* name : {"f1", "f2", "d0"}) {
    fs::ListingSnapshotEntry entry;
    entry.name = name;
    entry.kind = name[0] == 'd' ? fs::kind::directory : fs::kind::file;
    auto answer = base::block_on(bridge->runtime(), core->calls().readdir_entry(fs::kRootIno, entry));
    ASSERT_TRUE(answer) << name;
    ASSERT_TRUE(std::holds_alternative<fs::WindowsFileInfo>(*answer)) << name;
    EXPECT_TRUE(d().inode_table->find_child_ino(fs::kRootIno, name)) << name;
  }
  fs::ListingSnapshotEntry gone;
  gone.name = "gone";
  auto answer = base::block_on(bridge->runtime(), core->calls().readdir_entry(fs::kRootIno, gone));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*answer));
}

// What stat, chmod-like attribute queries, rename and rm of a file cost: a file handle opened
// without read or write access opens no data stream, so the deleting handle itself does not count
// as an open file and the object goes without a hidden copy.
TEST_F(HarnessTest, FileHandlesWithoutDataAccessOpenNoStream) {
  const Caller me{1000, 1000, 022};
  auto made = ops().create(kRoot, "a.txt", 0644, O_WRONLY | O_CREAT, me);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(write(made->second, "hello", 0).value(), 5u);
  ASSERT_TRUE(ops().flush(made->second));
  ASSERT_TRUE(ops().release(made->second));
  ASSERT_TRUE(bridge->objects.contains("p/a.txt"));

  const int reads = bridge->read_opens.load();
  const int randoms = bridge->random_opens.load();
  auto file = ops().lookup(kRoot, "a.txt");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->attr.st_size, 5);
  ASSERT_TRUE(ops().getattr(file->node, std::nullopt));
  ASSERT_TRUE(ops().rename(kRoot, "a.txt", kRoot, "b.txt", 0));
  EXPECT_EQ(bridge->read_opens.load(), reads) << "an attribute query opens no read stream";
  EXPECT_EQ(bridge->random_opens.load(), randoms);

  ASSERT_TRUE(ops().unlink(kRoot, "b.txt"));
  EXPECT_EQ(bridge->copies, 0) << "no hidden copy for a file nobody has open";
  EXPECT_FALSE(bridge->objects.contains("p/b.txt"));
  EXPECT_FALSE(bridge->objects.contains("p/a.txt"));
  EXPECT_EQ(ops().lookup(kRoot, "b.txt").error(), ENOENT);

  // A file open for reading still keeps its data when its name goes.
  auto kept = ops().create(kRoot, "c.txt", 0644, O_WRONLY | O_CREAT, me);
  ASSERT_TRUE(kept);
  ASSERT_EQ(write(kept->second, "still here", 0).value(), 10u);
  ASSERT_TRUE(ops().release(kept->second));
  auto reader = ops().open(kept->first.node, O_RDONLY);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(ops().unlink(kRoot, "c.txt"));
  EXPECT_EQ(read(*reader, 100, 0).value(), "still here");
  EXPECT_TRUE(ops().release(*reader));
  EXPECT_EQ(ops().open_handles(), 0u);
}

// SetSecurity through the callback table and the core's own wiring. The descriptor is merged into
// the identity the core reads under its locks, after the pending Windows changes went out and the
// retired-name check: a descriptor that changes nothing still pushes those changes, and still
// meets the refusal of a file whose first commit failed. What changes reaches the object, unless
// the file has none any more.
TEST_F(HarnessTest, SetSecurityOrderOverTheCore) {
  const Caller me{1000, 1000, 022};
  // A stored file open for reading: its core inode, the core's handle and the host's.
  struct Open {
    std::uint64_t ino, fh, host_fh;
    fs::InodeRef inode;
  };
  const auto stored_file = [&](const std::string& name) {
    auto made = ops().create(kRoot, name, 0644, O_RDWR | O_CREAT, me);
    EXPECT_TRUE(made);
    EXPECT_EQ(write(made->second, "abc", 0).value_or(0), 3u);
    EXPECT_TRUE(ops().release(made->second));
    auto reader = ops().open(made->first.node, O_RDONLY);
    EXPECT_TRUE(reader);
    const auto [ino, fh] = core_handle_of(name);
    return Open{ino, fh, reader.value_or(0), d().inode_table->find_inode(ino)};
  };
  const auto identity = [&](const Open& f) {
    auto id = fs::inode_posix_identity(d(), *f.inode);
    EXPECT_TRUE(id);
    return PosixIdentity{id->uid, id->gid, id->mode};
  };
  const auto set = [&](const Open& f, PosixIdentity wanted) {
    auto file = file_context(f.ino, f.fh, fsp::WRITE_DAC | fsp::WRITE_OWNER);
    auto descriptor = posix_security_descriptor(wanted);
    EXPECT_TRUE(descriptor);
    return table->SetSecurity(fs(), file.get(), fsp::OWNER_SECURITY_INFORMATION | fsp::GROUP_SECURITY_INFORMATION |
                                                    fsp::DACL_SECURITY_INFORMATION,
                              descriptor->get());
  };
  // The stored object's version and one of its metadata values.
  const auto object = [&](const std::string& key, const std::string& meta_key) {
    std::lock_guard lock(bridge->mutex);
    const auto& o = bridge->objects.at(key);
    const auto value = o.metadata.find(meta_key);
    return std::pair{o.etag, value == o.metadata.end() ? std::string() : value->second};
  };

  const Open f = stored_file("f");
  const PosixIdentity before = identity(f);
  const std::uint32_t rw_owner = (before.mode & ~0777U) | 0600U;

  // Nothing to change, but a Windows change waits in the cache: it is written all the same.
  fs::UserMetaMap pending = fs::cached_user_meta(*f.inode).value_or(fs::UserMetaMap{});
  pending["win-attributes"] = "33";
  fs::set_cached_user_meta(f.inode, pending, true);
  const auto first = object("p/f", "win-attributes");
  EXPECT_EQ(set(f, before), fsp::STATUS_SUCCESS);
  const auto second = object("p/f", "win-attributes");
  EXPECT_NE(second.first, first.first) << "the object was written";
  EXPECT_EQ(second.second, "33");
  EXPECT_EQ(identity(f), before);

  // A change goes to the object, then the inode.
  EXPECT_EQ(set(f, {4242, 77, rw_owner}), fsp::STATUS_SUCCESS);
  EXPECT_EQ(object("p/f", "uid").second, "4242");
  EXPECT_EQ(object("p/f", "mode").second, std::to_string(rw_owner));
  EXPECT_EQ(identity(f), (PosixIdentity{4242, 77, rw_owner}));
  EXPECT_TRUE(ops().release(f.host_fh));

  // Unlinked while open: the file keeps the change on its inode alone; its hidden copy stays as
  // it was copied.
  const Open g = stored_file("g");
  ASSERT_TRUE(ops().unlink(kRoot, "g"));
  const std::string hidden = *g.inode->current_key();
  ASSERT_NE(hidden, "p/g");
  const auto copied = object(hidden, "uid");
  EXPECT_EQ(set(g, {4242, 88, rw_owner}), fsp::STATUS_SUCCESS);
  EXPECT_EQ(object(hidden, "uid"), copied);
  EXPECT_EQ(identity(g), (PosixIdentity{4242, 88, rw_owner}));
  EXPECT_TRUE(ops().release(g.host_fh));
}

TEST_F(HarnessTest, SetSecurityOfARetiredFileIsRefusedEvenWhenNothingChanges) {
  const Caller me{1000, 1000, 022};
  auto made = ops().create(kRoot, "n", 0644, O_RDWR | O_CREAT, me);
  ASSERT_TRUE(made) << made.error();
  const auto [ino, fh] = core_handle_of("n");
  const fs::InodeRef inode = d().inode_table->find_inode(ino);
  // What a failed first commit leaves: the provisional name retired, the handle still open.
  fs::retire_provisional_name_after_commit_failure(d(), ino, inode);
  auto file = file_context(ino, fh, fsp::WRITE_DAC);
  auto id = fs::inode_posix_identity(d(), *inode);
  ASSERT_TRUE(id);
  auto same = posix_security_descriptor(PosixIdentity{id->uid, id->gid, id->mode});
  ASSERT_TRUE(same);
  EXPECT_EQ(table->SetSecurity(fs(), file.get(), fsp::DACL_SECURITY_INFORMATION, same->get()),
            fsp::STATUS_UNEXPECTED_IO_ERROR);
  EXPECT_EQ(bridge->set_meta_calls.load(), 0);
  EXPECT_TRUE(ops().release(made->second));
}

}  // namespace
}  // namespace qoz::app::surface
