// FuseOps' open files: open and create hand the kernel a handle number, read and write answer
// through their completions (possibly from another thread), flush, fsync and release end a
// handle's work, and the settling of a file whose flush failed holds attribute questions back
// until its release has asked the service again. Kept apart because it owns the handles'
// lifetime and the only operations that answer later than their call.
#include "platform/fsp/fuse3/ops.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "platform/fsp/wide.hpp"
#include "platform/fsp/fuse3/ops_internal.hpp"

namespace qoz::platform::fsp::fuse3 {

using namespace ops_detail;

// The kernel opens a node it looked up earlier; a file no longer found there is a stale node, not
// a missing name: ESTALE makes the kernel look the name up again and retry (an open with O_CREAT
// then creates the file afresh) instead of failing the open with ENOENT.
static int stale_if_missing(int error) { return error == ENOENT ? ESTALE : error; }

Result<std::uint64_t> FuseOps::open(std::uint64_t node, int flags) {
  // A file that lost its name is open only through the handles it has: its last path may name
  // another file now (an open through /proc/self/fd would reach that one). Stale, like a node
  // whose file went away: an open whose path walk met the name just before a rename took it
  // looks the name up again.
  if (nodes_.detached(node)) return std::unexpected(ESTALE);
  auto path = path_of(node);
  if (!path) return std::unexpected(stale_if_missing(path.error()));
  const int mode = flags & O_ACCMODE;
  UINT32 access = kQueryRights;
  if (mode == O_RDONLY || mode == O_RDWR) access |= kReadRights;
  if (mode == O_WRONLY || mode == O_RDWR) access |= kWriteRights;
  // O_TRUNC empties the file whatever the access mode, as Linux file systems do (the kernel has
  // checked write permission for it); an overwriting open is granted the right to do so.
  const bool truncate = (flags & O_TRUNC) != 0;
  const UINT32 disposition = truncate ? FILE_OVERWRITE : FILE_OPEN;
  auto opened = open_path(*path, (disposition << 24) | FILE_NON_DIRECTORY_FILE, access);
  if (!opened) return std::unexpected(stale_if_missing(opened.error()));
  if (truncate) {
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (api_->Overwrite != nullptr) {
      OperationScope scope(FspFsctlTransactOverwriteKind, 0);
      status = api_->Overwrite(fs_, opened->context, 0, 0, 0, &opened->info);
    }
    if (!nt_success(status)) {
      close_opened(opened->context, *path, 0);
      return fail(status);
    }
  }
  auto h = std::make_shared<Handle>();
  h->context = opened->context;
  h->node = node;
  h->access = access;
  h->written = truncate;
  h->truncated = truncate;
  if ((access & kWriteRights) == 0 && !truncate) h->size_at_open = opened->info.FileSize;
  return add_handle(std::move(h));
}

Result<std::pair<Entry, std::uint64_t>> FuseOps::create(std::uint64_t parent,
                                                        std::string_view name,
                                                        std::uint32_t mode, int flags,
                                                        const Caller& caller) {
  std::u16string wide;
  auto path = child_of(parent, name, &wide);
  if (!path) return std::unexpected(path.error());
  const int access_mode = flags & O_ACCMODE;
  UINT32 access = kQueryRights | kWriteRights;
  if (access_mode == O_RDONLY || access_mode == O_RDWR) access |= kReadRights;
  const UINT32 disposition = (flags & O_EXCL) ? FILE_CREATE : FILE_OPEN_IF;
  auto opened = create_path(*path, (disposition << 24) | FILE_NON_DIRECTORY_FILE, access,
                            S_IFREG | (mode & 07777 & ~caller.umask), caller);
  if (!opened) {
    // The kernel took the name for absent, but the file system holds a file there (another
    // client of the bucket made it meanwhile). Without O_EXCL that is no failure: ESTALE makes
    // the kernel look the name up again and open what it finds there as any open (its
    // permission checks, O_TRUNC). The file system's create always refuses an existing name.
    if (opened.error() == EEXIST && (flags & O_EXCL) == 0) return std::unexpected(ESTALE);
    return std::unexpected(opened.error());
  }
  auto entry = entry_for(parent, wide, opened->context, opened->info);
  if (!entry) {
    close_opened(opened->context, *path, 0);
    return std::unexpected(entry.error());
  }
  auto h = std::make_shared<Handle>();
  h->context = opened->context;
  h->node = entry->node;
  h->access = access;
  h->written = true;
  h->writes = 1;
  return std::pair{*entry, add_handle(std::move(h))};
}

void FuseOps::set_largest_request(std::size_t bytes) {
  bytes = std::max(bytes, ReadBuffers::kPooledSize);
  io_buffers_ = ReadBuffers(bytes, ReadBuffers::kept_for(bytes));
}

void FuseOps::read(std::uint64_t fh, std::size_t size, std::uint64_t offset,
                   std::function<void(Result<std::span<const std::byte>>)> done) {
  read_reply(fh, size, offset, [done = std::move(done)](Result<ReadReply> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    if (reply->pieces.size() <= 1) {
      return done(reply->pieces.empty() ? std::span<const std::byte>() : reply->pieces.front());
    }
    std::vector<std::byte> joined;
    for (const auto piece : reply->pieces) joined.insert(joined.end(), piece.begin(), piece.end());
    done(std::span<const std::byte>(joined));
  });
}

void FuseOps::read_reply(std::uint64_t fh, std::size_t size, std::uint64_t offset,
                         std::function<void(Result<ReadReply>)> done) {
  auto h = handle(fh);
  if (h == nullptr) return done(std::unexpected(EBADF));
  if (api_->Read == nullptr) return done(std::unexpected(EOPNOTSUPP));
  // The callback fills the buffer; it is not cleared first (only the bytes it reports are sent).
  std::shared_ptr<std::byte[]> buffer = io_buffers_.take(size);
  // Called (once a handle) before the answer goes out when the file reaches past the size its open
  // answered.
  std::function<void()> grown;
  if (h->size_at_open && stale_attributes_notice_) {
    grown = [notice = stale_attributes_notice_, h] {
      if (!h->told_grown.exchange(true)) notice(h->node);
    };
  }
  const std::uint64_t opened_size = h->size_at_open.value_or(0);
  const std::uint64_t hint = pending_.add([buffer, size, offset, opened_size, grown = std::move(grown),
                                           done](const FSP_FSCTL_TRANSACT_RSP& rsp, FspReadPieces* pieces) {
    if (rsp.IoStatus.Status == STATUS_END_OF_FILE) return done(ReadReply{});
    if (!nt_success(rsp.IoStatus.Status)) return done(fail(rsp.IoStatus.Status));
    const std::size_t n = std::min<std::size_t>(rsp.IoStatus.Information, size);
    if (grown && offset + n > opened_size) grown();
    ReadReply reply;
    if (pieces != nullptr) {
      // Answered from the file system's own buffers: the request's buffer was left unread.
      std::size_t total = 0;
      for (const auto piece : pieces->pieces) {
        const std::size_t take = std::min(piece.size(), n - total);
        if (take == 0) continue;
        reply.pieces.push_back(piece.first(take));
        total += take;
      }
      reply.owner = std::move(pieces->owner);
    } else if (n != 0) {
      reply.pieces.emplace_back(buffer.get(), n);
      reply.owner = buffer;
    }
    done(std::move(reply));
  });
  ULONG transferred = 0;
  NTSTATUS status;
  {
    OperationScope scope(FspFsctlTransactReadKind, hint);
    status = api_->Read(fs_, h->context, buffer.get(), offset, static_cast<ULONG>(size), &transferred);
  }
  if (status == STATUS_PENDING) return;
  if (auto completion = pending_.take(hint)) {
    FSP_FSCTL_TRANSACT_RSP rsp{};
    rsp.Hint = hint;
    rsp.IoStatus.Status = status;
    rsp.IoStatus.Information = transferred;
    (*completion)(rsp, nullptr);
  }
}

Result<void> FuseOps::clear_privileges_for_write(std::uint64_t fh) {
  auto h = handle(fh);
  if (h == nullptr) return std::unexpected(EBADF);
  // A file without a name has nobody left to run it.
  if (h->privileges_checked || h->directory || api_->GetFileInfo == nullptr ||
      nodes_.detached(h->node)) {
    return {};
  }
  auto st = stat_handle(*h, h->node);
  if (!st) return std::unexpected(st.error());
  mode_t mode = st->st_mode & 07777;
  if (mode & S_ISUID) mode &= ~S_ISUID;
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) mode &= ~S_ISGID;
  if (mode != (st->st_mode & 07777)) {
    struct stat wanted {};
    wanted.st_mode = mode;
    auto changed = setattr(h->node, wanted, kSetMode, fh);
    if (!changed) return std::unexpected(changed.error());
    // The kernel still holds the old mode for the attribute time-out.
    if (stale_attributes_notice_) stale_attributes_notice_(h->node);
  }
  h->privileges_checked = true;
  return {};
}

void FuseOps::write(std::uint64_t fh, std::span<const std::byte> data, std::uint64_t offset,
                    std::function<void(Result<std::size_t>)> done, std::shared_ptr<const void> data_owner,
                    unsigned kind) {
  auto h = handle(fh);
  if (h == nullptr) return done(std::unexpected(EBADF));
  if (api_->Write == nullptr) return done(std::unexpected(EOPNOTSUPP));
  // The callback may answer later, so the bytes must outlive this call: either their owner keeps
  // them, or they are copied into a pooled buffer (a fresh one would be faulted in page by page).
  const std::size_t size = data.size();
  std::byte* bytes = const_cast<std::byte*>(data.data());
  std::shared_ptr<const void> buffer = std::move(data_owner);
  if (buffer == nullptr) {
    auto copy = io_buffers_.take(size);
    if (size != 0) std::memcpy(copy.get(), data.data(), size);
    bytes = copy.get();
    buffer = std::move(copy);
  }
  auto info = std::make_shared<FSP_FSCTL_FILE_INFO>();
  const std::uint64_t hint =
      pending_.add([buffer, size, info, h, done](const FSP_FSCTL_TRANSACT_RSP& rsp, FspReadPieces*) {
        if (!nt_success(rsp.IoStatus.Status)) return done(fail(rsp.IoStatus.Status));
        h->written = true;
        h->writes.fetch_add(1);
        done(std::min<std::size_t>(rsp.IoStatus.Information, size));
      });
  // A page written back lands where the mapping had it, never at the end.
  const bool paging = (kind & kWritePage) != 0;
  const bool to_end = !paging && (kind & kWriteToEnd) != 0;
  ULONG transferred = 0;
  NTSTATUS status;
  {
    OperationScope scope(FspFsctlTransactWriteKind, hint);
    status = api_->Write(fs_, h->context, bytes, offset, static_cast<ULONG>(size), to_end ? 1 : 0,
                         paging ? 1 : 0, &transferred, info.get());
  }
  if (status == STATUS_PENDING) return;
  if (auto completion = pending_.take(hint)) {
    FSP_FSCTL_TRANSACT_RSP rsp{};
    rsp.Hint = hint;
    rsp.IoStatus.Status = status;
    rsp.IoStatus.Information = transferred;
    (*completion)(rsp, nullptr);
  }
}

Result<void> FuseOps::flush(std::uint64_t fh) {
  auto h = handle(fh);
  if (h == nullptr) return std::unexpected(EBADF);
  if (api_->Flush == nullptr) return {};
  FSP_FSCTL_FILE_INFO info{};
  const std::uint64_t writes = h->writes.load();
  OperationScope scope(FspFsctlTransactFlushBuffersKind, 0);
  const NTSTATUS status = api_->Flush(fs_, h->context, &info);
  if (!nt_success(status)) {
    {
      std::lock_guard lock(handles_.mutex);
      handles_.failed_flush.insert(h->node);
    }
    // Before the error is answered: once close(2) returns, no stat may be served the size the
    // writer's own stat left in the kernel's cache.
    if (stale_attributes_notice_) stale_attributes_notice_(h->node);
    return fail(status);
  }
  std::uint64_t stamped = h->stamped_writes.load();
  while (stamped < writes && !h->stamped_writes.compare_exchange_weak(stamped, writes)) {
  }
  return {};
}

Result<void> FuseOps::fsync(std::uint64_t fh) {
  auto h = handle(fh);
  if (h == nullptr) return std::unexpected(EBADF);
  // fsync covers the file, not the descriptor: the other handles of the node with writes no flush
  // has covered are flushed too, after this one; the first failure is the answer.
  std::vector<std::uint64_t> others;
  {
    std::lock_guard lock(handles_.mutex);
    for (const auto& [number, other] : handles_.by_number) {
      if (number != fh && other->node == h->node && !other->directory &&
          other->writes.load() != other->stamped_writes.load()) {
        others.push_back(number);
      }
    }
  }
  std::sort(others.begin(), others.end());
  Result<void> answer = flush(fh);
  for (std::uint64_t other : others) {
    auto flushed = flush(other);
    if (!flushed && flushed.error() == EBADF) continue;  // closed meanwhile: its release stored it
    if (answer && !flushed) answer = flushed;
  }
  return answer;
}

Result<void> FuseOps::release(std::uint64_t fh) {
  // However this ends, questions waiting for this release go on.
  struct EndSettling {
    FuseOps& ops;
    std::uint64_t fh;
    ~EndSettling() { ops.end_settling(fh); }
  } end_settling_at_exit{*this, fh};
  std::shared_ptr<Handle> h;
  bool stale_attributes = false;
  {
    std::lock_guard lock(handles_.mutex);
    auto it = handles_.by_number.find(fh);
    if (it == handles_.by_number.end()) return std::unexpected(EBADF);
    h = std::move(it->second);
    handles_.by_number.erase(it);
    if (handles_.failed_flush.contains(h->node)) {
      const bool last = std::none_of(handles_.by_number.begin(), handles_.by_number.end(),
                                     [&](const auto& entry) { return entry.second->node == h->node; });
      if (last) stale_attributes = handles_.failed_flush.erase(h->node) != 0;
    }
  }
  // POSIX: close never changes the modification time. The file system stamps it at each write
  // (and at a truncation); asking for it again here would move it to the release's time, which
  // the kernel delivers after close(2) has returned, so a stat taken right after the close and
  // one taken a moment later would disagree.
  {
    // A request that borrowed the handle finishes with it first.
    std::unique_lock use(h->use);
    h->closed = true;
  }
  ULONG flags = h->written ? FspCleanupSetArchiveBit : 0;
  if (h->truncated || h->writes.load() != h->stamped_writes.load()) flags |= FspCleanupSetChangeTime;
  auto path = nodes_.path(h->node);
  close_opened(h->context, path.value_or(u"\\"), flags);
  if (stale_attributes && stale_attributes_notice_) stale_attributes_notice_(h->node);
  return {};
}

void FuseOps::release_received(std::uint64_t fh) {
  std::lock_guard lock(handles_.mutex);
  auto it = handles_.by_number.find(fh);
  if (it == handles_.by_number.end()) return;
  const std::uint64_t node = it->second->node;
  if (it->second->directory || !handles_.failed_flush.contains(node)) return;
  const bool last = std::none_of(handles_.by_number.begin(), handles_.by_number.end(),
                                 [&](const auto& entry) { return entry.first != fh && entry.second->node == node; });
  if (last && handles_.settling.emplace(fh, node).second) settling_count_.fetch_add(1);
}

void FuseOps::wait_for_settling(std::uint64_t node) {
  if (settling_count_.load() == 0) return;
  auto settling = [&] {
    return std::any_of(handles_.settling.begin(), handles_.settling.end(),
                       [&](const auto& entry) { return entry.second == node; });
  };
  {
    std::lock_guard lock(handles_.mutex);
    if (!settling()) return;
  }
  QLOG(debug, kTarget, "attributes wait for the release that settles the file", base::log::kv("node", node));
  {
    std::unique_lock lock(handles_.mutex);
    if (handles_.settled.wait_for(lock, kSettleWait, [&] { return !settling(); })) return;
    // The release is still running (or never came): later questions do not wait for it again.
    std::erase_if(handles_.settling, [&](const auto& entry) { return entry.second == node; });
    settling_count_.store(handles_.settling.size());
  }
  QLOG(warn, kTarget, "the release that settles the file did not end in time; attributes answered as they are",
       base::log::kv("node", node), base::log::kv("waited_seconds", kSettleWait.count()));
}

void FuseOps::end_settling(std::uint64_t fh) {
  {
    std::lock_guard lock(handles_.mutex);
    if (handles_.settling.erase(fh) == 0) return;
    settling_count_.fetch_sub(1);
  }
  handles_.settled.notify_all();
}

void FuseOps::set_stale_attributes_notice(std::function<void(std::uint64_t node)> notice) {
  stale_attributes_notice_ = std::move(notice);
}

}  // namespace qoz::platform::fsp::fuse3
