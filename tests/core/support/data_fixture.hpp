// A dispatcher over the bridge fake with stream openers over its object store, and helpers that
// make files with content known to the core, open them and read and write through the entries.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "core/open/core_open.hpp"
#include "tests/core/support/read_write_entries.hpp"
#include "core/sync/core_sync.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "tests/core/support/core_op_fixture.hpp"
#include "tests/core/support/fake_object_streams.hpp"

namespace qoz::fs::testing {

inline std::span<const std::byte> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

struct DataFixture : CoreOpFixture {
  FakeObjectStreams streams{bridge};

  DataFixture() { d.stream_openers = streams.openers(); }
  void reconfigure(FuseConfig c) {
    d = make(std::move(c));
    d.stream_openers = streams.openers();
  }
  FuseConfig sequential() {
    FuseConfig c;
    c.compatible_mode = false;
    return c;
  }

  // A file on the service with `content`, known to the core with its size and etag.
  std::uint64_t file(std::uint64_t parent, const std::string& name, const std::string& content) {
    auto prefix = d.inode_table->directory_prefix(parent);
    const std::string key = **prefix + name;
    const std::string etag = commit_object(*bridge, key, content, {});
    ChildObservation obs;
    obs.query_epoch = current_publish_epoch();
    obs.settle = true;
    obs.take_kernel_ref = true;
    obs.kind = kind::file;
    obs.attrs.etag = etag;
    obs.attrs.size = content.size();
    return materialize_child_entry(*d.inode_table, parent, name, obs, [](std::uint64_t) { return false; })->ino;
  }

  std::expected<std::uint64_t, FsError> open_file(std::uint64_t ino, std::int32_t flags, CallerIdentity caller = {}) {
    const std::int32_t access = flags & open_flags::access_mode;
    return open(d, EntryOpHooks{}, caller,
                OpenRequest{ino, flags, access != open_flags::wronly, access != open_flags::rdonly});
  }
  std::uint64_t opened(std::uint64_t ino, std::int32_t flags) {
    auto fh = open_file(ino, flags);
    EXPECT_TRUE(fh) << fh.error().display();
    return fh.value_or(0);
  }

  std::expected<std::string, FsError> read_text(std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                                                std::size_t size) {
    std::string out(size, '\0');
    auto n = read(d, ino, fh, offset, std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()), out.size()));
    if (!n) return std::unexpected(n.error());
    out.resize(*n);
    return out;
  }
  std::expected<std::uint32_t, FsError> write_text(std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                                                   std::string_view text, std::uint32_t uid = 0) {
    return write(d, ino, fh, offset, as_bytes(text), false, uid);
  }
  std::uint64_t size_of(std::uint64_t ino) { return snapshot_inode_attrs(*d.inode_table->find_inode(ino), false).size; }
};

template <class T>
std::int32_t errno_of(const std::expected<T, FsError>& r) {
  return r ? 0 : (r.error().is_errno() ? r.error().number() : -1);
}

}  // namespace qoz::fs::testing
