// truncate(0) through the sequential writer that holds the file open: a writer that continues the
// stored object gets a fresh stream, so the object is written anew from size 0; the handle is
// checked again after the fresh stream is opened, and a fresh stream that cannot be installed is
// aborted.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "core/attrs/core_setattr.hpp"
#include "core/attrs/core_truncate.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "tests/core/support/data_fixture.hpp"

namespace qoz::fs {
namespace {

using testing::errno_of;
namespace of = open_flags;

struct FdTruncateFixture : testing::DataFixture {
  base::log::LogCapture capture{"warn"};
  FdTruncateFixture() { reconfigure(sequential()); }
  bool logged(std::string_view message) { return event(message).has_value(); }
  std::optional<base::log::CapturedEvent> event(std::string_view message) {
    for (const auto& e : capture.with_target("qoz_fuse_lite::fuse_dispatcher::ops_file")) {
      if (e.message == message) return e;
    }
    return std::nullopt;
  }
  std::shared_ptr<testing::ObjectWriteStream> writer(std::size_t i) {
    std::lock_guard lock(streams.mutex);
    return i < streams.writers.size() ? streams.writers[i] : nullptr;
  }
};

TEST_F(FdTruncateFixture, AnAppendingWriterIsReopenedAndTheObjectWrittenAnew) {
  const auto ino = file(1, "log", "old content");
  const auto fh = opened(ino, of::wronly | of::append);
  ASSERT_EQ(writer(0)->size(), 11u);  // continues the stored object

  auto done = set_size(d, ino, fh, 0);
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(writer(1));
  EXPECT_EQ(d.handle_table->lookup_handle(fh)->resource.write_stream, writer(1));
  EXPECT_FALSE(writer(0)->abort_reason.empty());  // the old stream is given up, not committed
  EXPECT_EQ(size_of(ino), 0u);

  EXPECT_EQ(write_text(ino, fh, 0, "new"), 3u);
  ASSERT_TRUE(release(d, ino, fh));
  EXPECT_EQ(streams.content_of("p/log"), "new");
}

// The object written anew keeps what the stored object carried beside the POSIX keys: its
// extended attributes and its Windows attributes.
TEST_F(FdTruncateFixture, TheReopenedStreamKeepsTheStoredAttributeKeys) {
  const auto ino = file(1, "kept", "old content");
  const std::map<std::string, std::string> stored{
      {"xattr", "{user.tag:dGFn}"}, {"win-attributes", "33"}, {"win-creation-time", "132000000000000000"}};
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects["p/kept"].metadata = stored;
  }
  set_cached_user_meta(d.inode_table->find_inode(ino), stored, false);  // as the lookup that read it
  const auto fh = opened(ino, of::wronly | of::append);
  ASSERT_TRUE(set_size(d, ino, fh, 0));
  ASSERT_TRUE(writer(1));
  for (const auto& [k, v] : stored) EXPECT_EQ(writer(1)->meta[k], v) << k;

  EXPECT_EQ(write_text(ino, fh, 0, "new"), 3u);
  ASSERT_TRUE(release(d, ino, fh));
  EXPECT_EQ(streams.content_of("p/kept"), "new");
  for (const auto& [k, v] : stored) EXPECT_EQ(bridge->metadata_of("p/kept")[k], v) << k;
}

// A descriptor truncate names a handle that must exist (it may go between setattr's own handle
// check and this one), be this file's and write sequentially; each refusal says which, and
// nothing changes.
TEST_F(FdTruncateFixture, RefusesHandlesItCannotTruncateThrough) {
  const auto ino = file(1, "t", "abc");
  const auto other = file(1, "u", "xyz");
  const auto reader = opened(ino, of::rdonly);
  const auto others = opened(other, of::wronly);
  const struct {
    const char* what;
    std::uint64_t fh;
    std::int32_t error;
    const char* message;
    std::optional<std::uint64_t> handle_ino;
  } cases[] = {
      {"no such handle", 9999, err::ebadf, "setattr: fd truncate rejected because file handle is missing", {}},
      {"another file's handle", others, err::ebadf, "setattr: fd truncate inode mismatch", other},
      {"a read handle", reader, err::eopnotsupp, "setattr: truncate rejected because handle is not SeqWrite", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    EXPECT_EQ(errno_of(check_fd_truncate(d, ino, c.fh)), c.error);
    auto e = event(c.message);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->level, base::log::Level::warn);
    EXPECT_EQ(e->field("ino"), std::to_string(ino));
    EXPECT_EQ(e->field("fh"), std::to_string(c.fh));
    if (c.handle_ino) {
      EXPECT_EQ(e->field("handle_ino"), std::to_string(*c.handle_ino));
    }
    EXPECT_EQ(size_of(ino), 3u);
    EXPECT_EQ(streams.content_of("p/t"), "abc");
  }
}

TEST_F(FdTruncateFixture, ChangesBetweenTheCheckAndTheSwapAbortTheFreshStream) {
  struct Case {
    const char* name;
    std::function<void(FdTruncateFixture&, std::uint64_t fh)> meanwhile;
    std::int32_t error;
    const char* message;
  };
  const Case cases[] = {
      {"handle closed", [](FdTruncateFixture& f, std::uint64_t fh) { (void)f.d.handle_table->remove_handle(fh); },
       err::ebadf, "setattr: truncate reopen failed because file handle disappeared"},
      {"a write landed",
       [](FdTruncateFixture& f, std::uint64_t fh) { f.d.handle_table->lookup_handle(fh)->write_generation.fetch_add(1); },
       err::eopnotsupp, "setattr: truncate reopen rejected after revalidation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ino = file(1, std::string("f-") + c.name, "abc");
    const auto fh = opened(ino, of::wronly | of::append);
    const std::size_t before = streams.writers.size();
    streams.on_open = [&] { c.meanwhile(*this, fh); };
    auto refused = set_size(d, ino, fh, 0);
    streams.on_open = nullptr;
    EXPECT_EQ(errno_of(refused), c.error);
    EXPECT_TRUE(logged(c.message));
    auto fresh = writer(before);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->abort_reason.empty());
    EXPECT_EQ(size_of(ino), 3u);
    EXPECT_EQ(streams.content_of("p/" + std::string("f-") + c.name), "abc");
  }
}

}  // namespace
}  // namespace qoz::fs
