// Committing a file that exists only in its write entity's random read-write stream before a
// backend rename moves objects. The rename awaits this for a file source; an error ends the
// rename with that error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/streams.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

// Outcome of the flush path's handle-flush step.
struct HandleFlushResult {
  enum class Kind : std::uint8_t { no_commit, failure, commit } kind = Kind::no_commit;
  FsError error = FsError::errno_value(err::eio);  // failure
  std::string etag;                                 // commit; empty when the service gave none
  std::uint64_t size = 0;                           // commit
  FileTime flush_time = kUnsetMtime;                // commit: when the flush began
};

// The neighbours the step calls: the flush path's handle flush (run under the backend-wait
// watchdog with the label "rename(materialize)") and the retirement of a provisional name.
struct RenameMaterializeHooks {
  std::function<boost::asio::awaitable<HandleFlushResult>(
      std::uint64_t ino, std::uint64_t fh, std::shared_ptr<bridge::RandomReadWriteStream> stream)>
      flush_handle;
  std::function<void(const InodeRef&)> retire_provisional_name;
};

// A file whose first commit failed because another object took its key (EEXIST, ESTALE) gives up
// the name it was created under: out of its parent, the key index and the parent's cached names;
// it lives on unlinked and detached for its open handles. Never fails.
void retire_provisional_name_after_commit_failure(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode);

boost::asio::awaitable<std::expected<void, FsError>> materialize_before_rename(
    FuseDispatcher& dispatcher, const RenameMaterializeHooks& hooks, std::uint64_t ino);

}  // namespace qoz::fs
