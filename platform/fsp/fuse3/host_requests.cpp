#define FUSE_USE_VERSION 34
// The FUSE request callbacks: each unpacks one request of the kernel, calls the matching FuseOps
// member on the dispatcher thread that took it (or hands it to the listing helpers) and packs the
// answer. Kept apart from host.cpp, which owns the session, the mount and the dispatcher threads:
// nothing here outlives one request, and the callbacks reach the host only through its public
// members.
#include "platform/fsp/fuse3/host.hpp"
#include "platform/fsp/fuse3/host_requests.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cxxabi.h>
#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/log.hpp"
#include "platform/fsp/wide.hpp"

namespace qoz::platform::fsp {

using namespace host_detail;

thread_local const std::shared_ptr<std::byte[]>* host_detail::t_request_buffer = nullptr;
thread_local AnswerAfterTurn* host_detail::t_answer_after_turn = nullptr;
thread_local std::uint64_t host_detail::t_requests_taken = 0;

void host_detail::answer_after_turn(std::function<void()> answer) noexcept {
  try {
    answer();
  } catch (...) {
    try {
      QLOG(error, kTarget, "answering a read failed");
    } catch (...) {
    }
  }
}

namespace {

FuseHost& host_of(fuse_req_t req) { return *static_cast<FuseHost*>(fuse_req_userdata(req)); }


fuse3::Caller caller_of(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  return fuse3::Caller{ctx->uid, ctx->gid, ctx->umask};
}

// Answers EIO for a request whose work threw, after logging what was thrown. The log line is
// best effort: the answer must go whatever happens to it.
void reply_unexpected_failure(fuse_req_t req, const char* what) noexcept {
  try {
    QLOG(error, kTarget, "request failed unexpectedly", base::log::kv("error", what));
  } catch (...) {
  }
  fuse_reply_err(req, EIO);
}

// Runs one request's work; anything thrown, whatever its type, becomes EIO rather than crossing
// into libfuse's C code. A thread's cancellation unwinds on.
template <class F>
void guarded(fuse_req_t req, F&& work) {
  try {
    work();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    reply_unexpected_failure(req, e.what());
  } catch (...) {
    reply_unexpected_failure(req, "an exception of a type other than std::exception");
  }
}

void reply_entry(fuse_req_t req, const fuse3::Entry& entry) {
  FuseHost& host = host_of(req);
  fuse_entry_param param{};
  param.ino = entry.node;
  param.generation = 1;
  param.attr = entry.attr;
  param.attr_timeout = host.attr_timeout();
  param.entry_timeout = host.entry_timeout();
  fuse_reply_entry(req, &param);
}

// Set by op_init: the next answer this thread writes is the one to the kernel's INIT (the library
// answers right after op_init returns, on the same thread), to be widened to these sizes.
thread_local const fuse3::RequestSizes* t_init_answer_sizes = nullptr;

// Writes one answer to the kernel; the INIT answer gets the host's request sizes first.
ssize_t answer_writev(int fd, iovec* iov, int count, void* /*userdata*/) {
  const fuse3::RequestSizes* sizes = std::exchange(t_init_answer_sizes, nullptr);
  if (sizes == nullptr) return ::writev(fd, iov, count);
  bool widened = false;
  const ssize_t written = fuse3::write_init_answer(fd, iov, count, *sizes, widened);
  if (widened) {
    QLOG(info, kTarget, "request sizes offered to the kernel", base::log::kv("max_pages", sizes->max_pages),
         base::log::kv("max_read", sizes->max_read), base::log::kv("max_write", sizes->max_write));
  } else {
    QLOG(info, kTarget, "the kernel's request sizes stay as the library offered them");
  }
  return written;
}

ssize_t request_read(int fd, void* buf, size_t size, void* /*userdata*/) { return ::read(fd, buf, size); }


void op_init(void* userdata, fuse_conn_info* conn) {
  const auto& host = *static_cast<const FuseHost*>(userdata);
  if (host.read_ahead() != 0) conn->max_readahead = host.read_ahead();
  if (host.max_background() != 0) {
    conn->max_background = host.max_background();
    conn->congestion_threshold = std::max<unsigned>(1, host.max_background() * 3u / 4u);
  }
  // Requests are read into buffers of the largest write plus headers (the kernel refuses a read
  // into a buffer too small for its largest write). The library keeps its own record at most
  // 1 MiB; the answer is widened to the host's sizes on its way out (answer_writev).
  conn->max_write = std::min(conn->max_write, host.request_sizes().max_write);
  t_init_answer_sizes = &host.request_sizes();
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // POSIX and flock locks stay with the kernel: they hold between the programs of this machine
  // (SQLite, editors) and are never sent to us; other clients of the bucket do not see them.
  conn->want &= ~(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
  // `ls -l` takes every entry's attributes with the listing instead of a lookup per name; always,
  // not when the kernel guesses that lookups follow.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE |
                  FUSE_CAP_SPLICE_MOVE | FUSE_CAP_POSIX_ACL);
  conn->time_gran = 100;  // file times are kept in 100 ns units
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    auto entry = host_of(req).ops().lookup(parent, name);
    if (!entry) {
      if (entry.error() == ENOENT) {
        // A negative entry lets the kernel remember the absence for the entry time-out.
        fuse_entry_param param{};
        param.entry_timeout = host_of(req).negative_timeout();
        fuse_reply_entry(req, &param);
        return;
      }
      fuse_reply_err(req, entry.error());
      return;
    }
    reply_entry(req, *entry);
  });
}

// A forget has no answer, but libfuse must still be told it is done, whatever the work threw.
template <class F>
void guarded_forget(fuse_req_t req, F&& work) {
  try {
    work();
  } catch (const abi::__forced_unwind&) {
    fuse_reply_none(req);
    throw;
  } catch (...) {
    try {
      QLOG(error, kTarget, "forgetting nodes failed unexpectedly");
    } catch (...) {
    }
  }
  fuse_reply_none(req);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  guarded_forget(req, [&] { host_of(req).ops().forget(ino, nlookup); });
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  guarded_forget(req, [&] {
    for (size_t i = 0; i < count; ++i) host_of(req).ops().forget(forgets[i].ino, forgets[i].nlookup);
  });
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&] {
    auto st = host_of(req).ops().getattr(
        ino, fi != nullptr ? std::optional<std::uint64_t>(fi->fh) : std::nullopt);
    if (!st) return (void)fuse_reply_err(req, st.error());
    fuse_reply_attr(req, &*st, host_of(req).attr_timeout());
  });
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                fuse_file_info* fi) {
  guarded(req, [&] {
    unsigned set = 0;
    if (to_set & FUSE_SET_ATTR_MODE) set |= fuse3::kSetMode;
    if (to_set & FUSE_SET_ATTR_UID) set |= fuse3::kSetUid;
    if (to_set & FUSE_SET_ATTR_GID) set |= fuse3::kSetGid;
    if (to_set & FUSE_SET_ATTR_SIZE) set |= fuse3::kSetSize;
    if (to_set & FUSE_SET_ATTR_ATIME) set |= fuse3::kSetAtime;
    if (to_set & FUSE_SET_ATTR_MTIME) set |= fuse3::kSetMtime;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) set |= fuse3::kSetAtimeNow;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) set |= fuse3::kSetMtimeNow;
    auto st = host_of(req).ops().setattr(
        ino, *attr, set, fi != nullptr ? std::optional<std::uint64_t>(fi->fh) : std::nullopt);
    if (!st) return (void)fuse_reply_err(req, st.error());
    fuse_reply_attr(req, &*st, host_of(req).attr_timeout());
  });
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  guarded(req, [&] {
    auto target = host_of(req).ops().readlink(ino);
    if (!target) return (void)fuse_reply_err(req, target.error());
    fuse_reply_readlink(req, target->c_str());
  });
}

void op_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) {
  fuse_reply_err(req, EOPNOTSUPP);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  guarded(req, [&] {
    auto entry = host_of(req).ops().mkdir(parent, name, mode, caller_of(req));
    if (!entry) return (void)fuse_reply_err(req, entry.error());
    reply_entry(req, *entry);
  });
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    auto done = host_of(req).ops().unlink(parent, name);
    fuse_reply_err(req, done ? 0 : done.error());
  });
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    auto done = host_of(req).ops().rmdir(parent, name);
    fuse_reply_err(req, done ? 0 : done.error());
  });
}

void op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    auto entry = host_of(req).ops().symlink(link, parent, name, caller_of(req));
    if (!entry) return (void)fuse_reply_err(req, entry.error());
    reply_entry(req, *entry);
  });
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname, unsigned int flags) {
  guarded(req, [&] {
    auto done = host_of(req).ops().rename(parent, name, newparent, newname, flags);
    fuse_reply_err(req, done ? 0 : done.error());
  });
}

void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
  fuse_reply_err(req, EOPNOTSUPP);
}

// Whether the kernel hands a handle's writes to us straight from the writer's own pages
// (FOPEN_DIRECT_IO): a handle without read access never needs the page cache, as it can neither
// read nor map the file, and a write through the cache costs the kernel a copy into freshly
// allocated pages that are reclaimed later. Other handles of the file stay current: the kernel
// drops the pages they cached for the range a direct write covers, and updates the size. The cost:
// a request holds whole pages of the writer's buffer, so a write of the largest request size from
// a buffer that does not start on a page boundary goes out as two requests (dd and cp align
// their buffers; smaller writes fit in one request either way).
bool writes_past_page_cache(int open_flags) { return (open_flags & O_ACCMODE) == O_WRONLY; }

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&] {
    if (host_of(req).read_only() && ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0)) {
      return (void)fuse_reply_err(req, EROFS);
    }
    auto fh = host_of(req).ops().open(ino, fi->flags);
    if (!fh) return (void)fuse_reply_err(req, fh.error());
    fi->fh = *fh;
    fi->direct_io = writes_past_page_cache(fi->flags);
    fi->keep_cache = 0;
    if (fuse_reply_open(req, fi) != 0) (void)host_of(req).ops().release(*fh);
  });
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
  guarded(req, [&] {
    auto made = host_of(req).ops().create(parent, name, mode, fi->flags, caller_of(req));
    if (!made) return (void)fuse_reply_err(req, made.error());
    FuseHost& host = host_of(req);
    fuse_entry_param param{};
    param.ino = made->first.node;
    param.generation = 1;
    param.attr = made->first.attr;
    param.attr_timeout = host.attr_timeout();
    param.entry_timeout = host.entry_timeout();
    fi->fh = made->second;
    fi->direct_io = writes_past_page_cache(fi->flags);
    fi->keep_cache = 0;
    if (fuse_reply_create(req, &param, fi) != 0) (void)host.ops().release(made->second);
  });
}


// Hands a read's bytes to the kernel: one piece as it is, several as one gathered write.
void reply_read(fuse_req_t req, const fuse3::ReadReply& reply) {
  if (reply.pieces.size() == 1) {
    fuse_reply_buf(req, reinterpret_cast<const char*>(reply.pieces.front().data()), reply.pieces.front().size());
    return;
  }
  std::vector<iovec> pieces;
  pieces.reserve(reply.pieces.size());
  for (const auto piece : reply.pieces) {
    pieces.push_back(iovec{const_cast<std::byte*>(piece.data()), piece.size()});
  }
  fuse_reply_iov(req, pieces.data(), static_cast<int>(pieces.size()));
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  guarded(req, [&] {
    FuseHost& host = host_of(req);
    AnswerAfterTurn* const here = t_answer_after_turn;
    const std::uint64_t request = t_requests_taken;
    host.ops().read_reply(fi->fh, size, static_cast<std::uint64_t>(off),
                          [req, &host, here, request](fuse3::Result<fuse3::ReadReply> data) {
                            if (!data) return (void)fuse_reply_err(req, data.error());
                            if (data->pieces.empty()) return (void)fuse_reply_buf(req, nullptr, 0);
                            auto answer = [req, reply = std::move(*data)] { reply_read(req, reply); };
                            // The copy into the kernel's pages is never made while the file's next
                            // read waits: answered on the thread that took the read, that thread
                            // makes it after the hand-over; answered elsewhere, the reply lane does
                            // (see reply_lane.hpp).
                            if (here != nullptr && t_answer_after_turn == here && here->request == request &&
                                !here->answer) {
                              here->answer = std::move(answer);
                              return;
                            }
                            host.replies().post(std::move(answer));
                          });
  });
}

void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
              fuse_file_info* fi) {
  guarded(req, [&] {
    const std::byte* request = t_request_buffer != nullptr ? t_request_buffer->get() : nullptr;
    if ((FuseHost::write_flags_of(request, buf) & FUSE_WRITE_KILL_SUIDGID) != 0) {
      if (auto cleared = host_of(req).ops().clear_privileges_for_write(fi->fh); !cleared) {
        return (void)fuse_reply_err(req, cleared.error());
      }
    }
    // The bytes lie in the request's buffer, which the write keeps until it is answered.
    std::shared_ptr<const void> owner;
    if (t_request_buffer != nullptr) owner = *t_request_buffer;
    // Each request says how it places its bytes: a descriptor's append mode can change while it
    // is open, and a page of a shared mapping written back goes where it was mapped.
    unsigned kind = fuse3::kWriteAtOffset;
    if (fi->writepage != 0) {
      kind = fuse3::kWritePage;
    } else if ((fi->flags & O_APPEND) != 0) {
      kind = fuse3::kWriteToEnd;
    }
    host_of(req).ops().write(fi->fh,
                             std::span(reinterpret_cast<const std::byte*>(buf), size),
                             static_cast<std::uint64_t>(off),
                             [req](fuse3::Result<std::size_t> written) {
                               if (!written) return (void)fuse_reply_err(req, written.error());
                               fuse_reply_write(req, *written);
                             },
                             std::move(owner), kind);
  });
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  guarded(req, [&] {
    auto done = host_of(req).ops().flush(fi->fh);
    fuse_reply_err(req, done ? 0 : done.error());
  });
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  guarded(req, [&] {
    auto done = host_of(req).ops().fsync(fi->fh);
    fuse_reply_err(req, done ? 0 : done.error());
  });
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  guarded(req, [&] {
    (void)host_of(req).ops().release(fi->fh);
    fuse_reply_err(req, 0);
  });
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&] {
    auto fh = host_of(req).ops().opendir(ino);
    if (!fh) return (void)fuse_reply_err(req, fh.error());
    fi->fh = *fh;
    if (fuse_reply_open(req, fi) != 0) (void)host_of(req).ops().releasedir(*fh);
  });
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  guarded(req, [&] {
    host_of(req).ops().readdir(
        fi->fh, static_cast<std::uint64_t>(off),
        [req, size](fuse3::Result<std::vector<fuse3::DirItem>> items) {
          if (!items) return (void)fuse_reply_err(req, items.error());
          std::vector<char> out(size);
          std::size_t used = 0;
          for (const fuse3::DirItem& item : *items) {
            struct stat st {};
            st.st_ino = item.ino;
            st.st_mode = item.type;
            const std::size_t n = fuse_add_direntry(req, out.data() + used, size - used,
                                                    item.name.c_str(), &st,
                                                    static_cast<off_t>(item.next));
            if (n > size - used) break;
            used += n;
          }
          fuse_reply_buf(req, out.data(), used);
        });
  });
}

// The listing with each entry's attributes. The items are awaited here, on the dispatcher thread,
// because each entry's identity is then asked of the file system by a blocking callback.
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  guarded(req, [&] {
    FuseHost& host = host_of(req);
    std::promise<fuse3::Result<std::vector<fuse3::DirItem>>> listed;
    host.ops().readdir(fi->fh, static_cast<std::uint64_t>(off),
                       [&listed](fuse3::Result<std::vector<fuse3::DirItem>> items) { listed.set_value(std::move(items)); });
    auto items = listed.get_future().get();
    if (!items) return (void)fuse_reply_err(req, items.error());
    // The items this reply has room for, then their entries, resolved side by side.
    std::size_t fitting = 0;
    for (std::size_t room = size; fitting < items->size(); ++fitting) {
      const std::size_t need = fuse_add_direntry_plus(req, nullptr, 0, (*items)[fitting].name.c_str(), nullptr, 0);
      if (need > room) break;
      room -= need;
    }
    const auto entries = host.listed_entries(ino, std::span(items->data(), fitting));
    std::vector<char> out(size);
    std::size_t used = 0;
    std::vector<std::uint64_t> counted;
    for (std::size_t i = 0; i < fitting; ++i) {
      const fuse3::DirItem& item = (*items)[i];
      fuse_entry_param param{};
      const auto& entry = entries[i];
      if (entry) {
        param.ino = entry->node;
        param.generation = 1;
        param.attr = entry->attr;
        param.attr_timeout = host.attr_timeout();
        param.entry_timeout = host.entry_timeout();
        counted.push_back(entry->node);
      } else {
        // No node: the kernel shows the name and looks it up when asked.
        param.attr.st_ino = item.ino;
        param.attr.st_mode = item.type;
      }
      used += fuse_add_direntry_plus(req, out.data() + used, size - used, item.name.c_str(), &param,
                                     static_cast<off_t>(item.next));
    }
    // A reply the kernel never took counts no lookups.
    if (fuse_reply_buf(req, out.data(), used) != 0) {
      for (const std::uint64_t node : counted) host.ops().forget(node, 1);
    }
  });
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  guarded(req, [&] {
    auto done = host_of(req).ops().flush(fi->fh);
    fuse_reply_err(req, done ? 0 : done.error());
  });
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  guarded(req, [&] {
    (void)host_of(req).ops().releasedir(fi->fh);
    fuse_reply_err(req, 0);
  });
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  guarded(req, [&] {
    auto st = host_of(req).ops().statfs();
    if (!st) return (void)fuse_reply_err(req, st.error());
    fuse_reply_statfs(req, &*st);
  });
}

void op_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
  fuse_reply_err(req, EOPNOTSUPP);
}
void op_getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) {
  fuse_reply_err(req, EOPNOTSUPP);
}
void op_listxattr(fuse_req_t req, fuse_ino_t, size_t) { fuse_reply_err(req, EOPNOTSUPP); }
void op_removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, EOPNOTSUPP); }
void op_fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
  fuse_reply_err(req, EOPNOTSUPP);
}

}  // namespace

const fuse_custom_io host_detail::kAnswerIo{answer_writev, request_read, nullptr, nullptr};

const fuse_lowlevel_ops& host_detail::lowlevel_ops() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = op_init;
    o.lookup = op_lookup;
    o.forget = op_forget;
    o.forget_multi = op_forget_multi;
    o.getattr = op_getattr;
    o.setattr = op_setattr;
    o.readlink = op_readlink;
    o.mknod = op_mknod;
    o.mkdir = op_mkdir;
    o.unlink = op_unlink;
    o.rmdir = op_rmdir;
    o.symlink = op_symlink;
    o.rename = op_rename;
    o.link = op_link;
    o.open = op_open;
    o.create = op_create;
    o.read = op_read;
    o.write = op_write;
    o.flush = op_flush;
    o.fsync = op_fsync;
    o.release = op_release;
    o.opendir = op_opendir;
    o.readdir = op_readdir;
    o.readdirplus = op_readdirplus;
    o.fsyncdir = op_fsyncdir;
    o.releasedir = op_releasedir;
    o.statfs = op_statfs;
    o.setxattr = op_setxattr;
    o.getxattr = op_getxattr;
    o.listxattr = op_listxattr;
    o.removexattr = op_removexattr;
    o.fallocate = op_fallocate;
    return o;
  }();
  return ops;
}

}  // namespace qoz::platform::fsp
