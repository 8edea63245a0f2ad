// The Linux back end of one file system: a libfuse low-level session, its mount, and the
// dispatcher threads that read the kernel's requests and serve them through FuseOps.
//
// States: created → mounted (SetMountPoint) → dispatching (StartDispatcher) → stopped
// (StopDispatcher) → deleted. Each dispatcher thread waits on its own epoll set for the FUSE
// descriptor (non-blocking; an exclusive wait, so a request wakes one idle thread, and one that
// lost the race goes back to waiting) and an eventfd; writing the eventfd makes every thread
// leave, and StopDispatcher joins them. The FUSE descriptor stays
// open until the host is deleted, so answers sent late through FspFileSystemSendResponse still
// reach the kernel (or are dropped by it when the request is gone). Deleting answers whatever is
// still pending with an error, unmounts (a lazy unmount) and frees the session.
//
// Wake-ups: a dispatcher thread sleeps between requests, and on a busy machine waking it took
// 0.1 ms at the median and over 1 ms at the 90th percentile; each thread asks the scheduler for a
// short slice (base/thread_slice.hpp), which brings a woken thread onto a processor sooner.
//
// Write-only handles: the kernel writes their bytes straight from the writer's pages into our
// request buffers (no page cache in between); see writes_past_page_cache in host.cpp.
//
// Request sizes (request_size.hpp): reads and writes as large as the options ask and the kernel
// allows. The library caps what it offers the kernel at 1 MiB, so every answer goes out through
// our own writer (the library's custom I/O), which widens the answer to the kernel's INIT.
//
// Buffers: a thread reads each request into a pooled buffer of its own. A write's bytes stay where
// the kernel put them: the write keeps that buffer until it is answered (no copy on the way to
// the callback), and the thread goes on with another buffer from the pool.
//
// Order: a woken thread takes the request from the descriptor under `intake_mutex_` (held only
// for the non-blocking receive, never while waiting). A read also takes a ticket of its open file
// there and is handed to the file system in ticket order (read_order.hpp): the reads of a file
// arrive in the order the kernel sent them, which sequential read-ahead relies on. A read whose
// turn has not come is kept, and the thread that hands over the read before it hands it over next;
// every other request runs in parallel.
//
// Read answers: copying a read's bytes into the kernel's pages takes about as long as everything
// else of a 1 MiB read together. A read the file system answered while its dispatcher thread was
// still handing it over (served on that thread) is answered by that thread after the file's next
// reads were handed over; one answered on another thread, or followed at once by a kept read of
// its file, goes to the reply lane (reply_lane.hpp). Either way no read of the file waits for the
// copy, and the copies of a file's reads run side by side.
//
// Cached attributes: the kernel keeps a file's attributes for the attribute time-out, and the
// size its writes reached beyond that. After a failed flush of a file that size may never have
// been stored: the host tells the kernel to drop the node's cached attributes before it answers
// the failed flush, and again once the file's last handle is released (the file system has
// settled what it holds by then), so that the next stat asks again
// (FuseOps::set_stale_attributes_notice). A release is made known to the operations as it is
// taken in (FuseOps::release_received), so that a stat taken in after the release of a file's
// last descriptor (which the kernel queues before close(2) returns) waits for that release to
// settle the file instead of being answered the lost size.
//
// Listing with attributes (readdirplus): the identity of each entry of one reply is asked of the
// file system by a blocking callback, one call per entry. Those calls run side by side on a small
// pool of helper threads owned by the host (started with the dispatcher threads, joined when they
// stop), so that one reply costs about one call's wait rather than one per entry; the dispatcher
// thread serving the reply waits for all of them and writes the entries in listing order.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/fsp/file_system.hpp"
#include "platform/fsp/fuse3/ops.hpp"
#include "platform/fsp/fuse3/pending_table.hpp"
#include "platform/fsp/fuse3/read_buffers.hpp"
#include "platform/fsp/fuse3/read_order.hpp"
#include "platform/fsp/fuse3/reply_lane.hpp"
#include "platform/fsp/fuse3/request_size.hpp"

struct fuse_session;
struct fuse_buf;

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qoz::platform::fsp {

class FuseHost {
 public:
  FuseHost(FSP_FILE_SYSTEM* file_system, const FSP_FSCTL_VOLUME_PARAMS& params);
  ~FuseHost();
  FuseHost(const FuseHost&) = delete;
  FuseHost& operator=(const FuseHost&) = delete;

  NTSTATUS set_options(const FspLinuxMountOptions& options);
  NTSTATUS mount(std::string_view mount_point);
  NTSTATUS start(ULONG threads);
  void stop();
  void send_response(const FSP_FSCTL_TRANSACT_RSP& response);
  void send_read_response(const FSP_FSCTL_TRANSACT_RSP& response, FspReadPieces pieces);
  const std::string& folder() const { return folder_; }

  fuse3::FuseOps& ops() { return *ops_; }
  fuse3::ReplyLane& replies() { return replies_; }
  double entry_timeout() const { return entry_timeout_; }
  double attr_timeout() const { return attr_timeout_; }
  double negative_timeout() const { return options_.negative_timeout; }
  // The entry of each listed item (node and attributes), resolved side by side; "." and ".." and
  // items that cannot be resolved get an error, for which the caller lists the name alone.
  std::vector<fuse3::Result<fuse3::Entry>> listed_entries(std::uint64_t dir, std::span<const fuse3::DirItem> items);
  bool read_only() const { return params_.ReadOnlyVolume != 0; }
  // The mount's read-ahead window: as the options ask (0: the kernel's default), and at least
  // room for kReadAheadRequests of the largest read, so that larger requests still keep a few in
  // flight for a sequential reader.
  static constexpr std::uint32_t kReadAheadRequests = 4;
  std::uint32_t read_ahead() const;
  std::uint16_t max_background() const { return options_.max_background; }
  // The request sizes asked of the kernel (set when mounting).
  const fuse3::RequestSizes& request_sizes() const { return sizes_; }
  // The write flags of the kernel's write request held in `request` when the write's bytes start
  // at `data` (the library does not pass them on); 0 for another request, or for bytes that are
  // not in that request.
  static std::uint32_t write_flags_of(const std::byte* request, const char* data);

 private:
  // Picks the request sizes from the options and the kernel's limit, and sizes the buffers.
  void size_requests();
  void dispatch_loop();
  // The kernel forgets the attributes it cached for `node` and asks for them at the next stat.
  void drop_cached_attributes(std::uint64_t node);
  // Reads one request into `into`: its size; 0 when there is none to take now; a negative errno
  // when the session is over or the descriptor failed.
  ssize_t receive(std::byte* into, std::size_t size);
  // The kernel's handle of a read request, nothing for any other request.
  static std::optional<std::uint64_t> read_handle_of(const fuse_buf& buf);
  // The kernel's handle of a file's release request, nothing for any other request.
  static std::optional<std::uint64_t> release_handle_of(const fuse_buf& buf);
  // Hands one request to the library; a read answered meanwhile on this thread leaves its answer
  // in `answer` for the caller to write.
  void process(std::byte* request, std::size_t size, std::function<void()>& answer);

  FSP_FILE_SYSTEM* fs_;
  FSP_FSCTL_VOLUME_PARAMS params_;
  FspLinuxMountOptions options_;
  double entry_timeout_ = 0;
  double attr_timeout_ = 0;
  fuse3::RequestSizes sizes_;
  fuse3::PendingTable pending_;
  // The buffers requests are read into; a write's buffer goes with the write until it is answered.
  fuse3::ReadBuffers request_buffers_;
  fuse3::ReplyLane replies_;
  std::unique_ptr<fuse3::FuseOps> ops_;
  fuse_session* session_ = nullptr;
  std::string folder_;
  base::UniqueFd stop_event_;
  // Set by stop(); a session that ends without it ended from outside.
  std::atomic<bool> stopping_{false};
  std::once_flag session_end_told_;
  std::mutex intake_mutex_;
  fuse3::ReadOrder read_order_;
  std::vector<std::thread> threads_;
  // Helper threads of listed_entries; present while dispatching.
  std::unique_ptr<boost::asio::thread_pool> listing_pool_;
};

}  // namespace qoz::platform::fsp
