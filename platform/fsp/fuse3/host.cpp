#define FUSE_USE_VERSION 34
#include "platform/fsp/fuse3/host.hpp"
#include "platform/fsp/fuse3/host_requests.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cxxabi.h>
#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "base/thread_slice.hpp"
#include "platform/fsp/drive_map.hpp"
#include "platform/fsp/wide.hpp"

namespace qoz::platform::fsp {

using namespace host_detail;

namespace {

// Threads answering reads: one keeps up with one sequential reader; a few serve parallel ones.
constexpr std::size_t kReplyThreads = 4;
// Helper threads that resolve the entries of one readdirplus reply side by side.
constexpr ULONG kListingHelpers = 8;
// A request buffer holds the largest write plus room for the request's headers.
constexpr std::size_t kRequestHeaderRoom = 4096;
// Free request buffers kept for reuse beyond those the dispatcher threads hold.
constexpr std::size_t kKeptRequestBuffers = 8;
// The scheduler slice asked for the threads that take requests.
constexpr std::chrono::microseconds kHandOverSlice{100};

// Whether `folder` is the root of a mount (its device differs from its parent's).
bool is_mount_root(const std::string& folder) {
  struct stat self {};
  struct stat parent {};
  if (::stat(folder.c_str(), &self) != 0) return false;
  const std::string up = std::filesystem::path(folder).parent_path().string();
  if (::stat(up.empty() ? "/" : up.c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// A mount table field with its octal escapes ("\040" for a space) decoded.
std::string unescape_mount_field(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        text.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The "major:minor" device of the mount at `folder`, from this process's mount table (a stat of
// the folder would be a request to the file system, which may not answer yet).
std::optional<std::string> mount_device(const std::string& folder) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  std::optional<std::string> found;
  while (std::getline(table, line)) {
    // id parent major:minor root mount-point ...; the last entry for a folder is the top mount.
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    if (unescape_mount_field(point) == folder) found = device;
  }
  return found;
}

// Widens the kernel's read-ahead window of the mount; a refusal leaves the default.
void set_read_ahead(const std::string& folder, std::uint32_t bytes) {
  const auto device = mount_device(folder);
  if (!device) {
    QLOG(warn, kTarget, "read-ahead left at the kernel's default: mount not found", base::log::kv("folder", folder));
    return;
  }
  std::ofstream knob("/sys/class/bdi/" + *device + "/read_ahead_kb");
  knob << (bytes / 1024) << '\n';
  knob.flush();
  if (!knob) {
    QLOG(info, kTarget, "read-ahead left at the kernel's default (no right to change it)",
         base::log::kv("device", *device));
    return;
  }
  QLOG(info, kTarget, "read-ahead set", base::log::kv("device", *device), base::log::kv("kib", bytes / 1024));
}

// An option value for the -o list: "," and "\\" escaped with "\\", control characters dropped.
std::string escaped_option_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out.empty() ? std::string("qoz-fsp") : out;
}

}  // namespace

FuseHost::FuseHost(FSP_FILE_SYSTEM* file_system, const FSP_FSCTL_VOLUME_PARAMS& params)
    : fs_(file_system),
      params_(params),
      request_buffers_(sizes_.max_write + kRequestHeaderRoom, kKeptRequestBuffers),
      replies_(kReplyThreads),
      ops_(std::make_unique<fuse3::FuseOps>(file_system, pending_)) {
  ops_->set_stale_attributes_notice([this](std::uint64_t node) { drop_cached_attributes(node); });
}

void FuseHost::drop_cached_attributes(std::uint64_t node) {
  if (session_ == nullptr) return;
  // Attributes only (a negative offset): no page of the file is touched, so the kernel never
  // waits here for a request of the file that a dispatcher thread has yet to answer.
  const int rc = fuse_lowlevel_notify_inval_inode(session_, node, -1, 0);
  if (rc == 0 || rc == -ENOENT) return;  // ENOENT: the kernel no longer holds the node
  QLOG(warn, kTarget, "dropping the kernel's cached attributes failed", base::log::kv("node", node),
       base::log::kv("error", std::strerror(-rc)));
}

FuseHost::~FuseHost() {
  stop();
  // Whatever no callback answered gets an error now; the kernel forgets those requests.
  pending_.fail_all(STATUS_CANCELLED);
  // Answers still queued reach the kernel before the session goes.
  replies_.stop();
  ops_.reset();
  if (session_ != nullptr) {
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    QLOG(info, kTarget, "unmounted", base::log::kv("folder", folder_));
  }
}

NTSTATUS FuseHost::set_options(const FspLinuxMountOptions& options) {
  if (session_ != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  options_ = options;
  return STATUS_SUCCESS;
}

NTSTATUS FuseHost::mount(std::string_view mount_point) {
  if (session_ != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  auto folder = mount_folder_for(mount_point, drive_root_from_environment());
  if (!folder) return folder.error();
  if (is_drive_name(mount_point)) {
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
  }
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    QLOG(error, kTarget, "mount folder missing or not a directory",
         base::log::kv("folder", *folder));
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  if (is_mount_root(*folder)) {
    QLOG(error, kTarget, "mount folder is already in use", base::log::kv("folder", *folder));
    return STATUS_OBJECT_NAME_COLLISION;
  }

  const double fallback = params_.FileInfoTimeout / 1000.0;
  entry_timeout_ = options_.entry_timeout >= 0 ? options_.entry_timeout : fallback;
  attr_timeout_ = options_.attr_timeout >= 0 ? options_.attr_timeout : fallback;
  // A folder's handle is kept as long as the kernel keeps the attributes it answered (a time-out
  // of centuries keeps it as long as the clock can count).
  ops_->keep_folder_handles_for(fuse3::FolderHandles::idle_limit_from_seconds(attr_timeout_));
  std::string mount_options =
      "default_permissions,fsname=" + escaped_option_value(options_.fs_name) + ",subtype=qoz";
  if (params_.ReadOnlyVolume) mount_options += ",ro";
  if (options_.allow_other) mount_options += ",allow_other";
  std::vector<std::string> argv_text{"qoz-fsp", "-o", mount_options};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  // The session's option parser replaces the arguments with copies of its own, freed here.
  struct Args {
    fuse_args value;
    ~Args() { fuse_opt_free_args(&value); }
  } args{FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data())};

  size_requests();
  session_ = fuse_session_new(&args.value, &lowlevel_ops(), sizeof(fuse_lowlevel_ops), this);
  if (session_ == nullptr) return STATUS_INVALID_PARAMETER;
  if (fuse_session_mount(session_, folder->c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    QLOG(error, kTarget, "mount refused by the kernel", base::log::kv("folder", *folder));
    return STATUS_ACCESS_DENIED;
  }
  const int fd = fuse_session_fd(session_);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The session keeps the same descriptor (its unmount closes it as before); only the way answers
  // are written changes. Without it the kernel gets the library's sizes, which the buffers hold.
  if (const int err = fuse_session_custom_io(session_, &kAnswerIo, fd); err != 0) {
    QLOG(warn, kTarget, "request sizes left at the library's 1 MiB", base::log::kv("error", err));
  }
  folder_ = *folder;
  if (read_ahead() != 0) set_read_ahead(folder_, read_ahead());
  QLOG(info, kTarget, "mounted", base::log::kv("folder", folder_),
       base::log::kv("options", mount_options));
  return STATUS_SUCCESS;
}

std::uint32_t FuseHost::read_ahead() const {
  if (options_.read_ahead == 0) return 0;
  const std::uint64_t room = std::uint64_t{kReadAheadRequests} * sizes_.max_read;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(options_.read_ahead, room), 1u << 30));
}

void FuseHost::size_requests() {
  const std::uint32_t limit = fuse3::kernel_page_limit();
  sizes_ = fuse3::request_sizes(options_.max_read, options_.max_write, limit);
  // No dispatcher thread runs yet: the pools can still be replaced.
  request_buffers_ = fuse3::ReadBuffers(sizes_.max_write + kRequestHeaderRoom, kKeptRequestBuffers);
  ops_->set_largest_request(std::max(sizes_.max_read, sizes_.max_write));
  QLOG(info, kTarget, "request sizes", base::log::kv("kernel_page_limit", limit),
       base::log::kv("max_read", sizes_.max_read), base::log::kv("max_write", sizes_.max_write));
}

NTSTATUS FuseHost::start(ULONG threads) {
  if (session_ == nullptr || !threads_.empty() || threads == 0) return STATUS_INVALID_PARAMETER;
  stop_event_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_event_.valid()) return STATUS_INSUFFICIENT_RESOURCES;
  listing_pool_ = std::make_unique<boost::asio::thread_pool>(std::clamp<ULONG>(threads, 1, kListingHelpers));
  for (ULONG i = 0; i < threads; ++i) threads_.emplace_back([this] { dispatch_loop(); });
  return STATUS_SUCCESS;
}

void FuseHost::stop() {
  stopping_.store(true);
  if (threads_.empty()) return;
  const std::uint64_t one = 1;
  (void)!::write(stop_event_.get(), &one, sizeof one);
  for (auto& t : threads_) t.join();
  threads_.clear();
  // No dispatcher thread is left to hand the helpers work.
  listing_pool_->join();
  listing_pool_.reset();
}

std::vector<fuse3::Result<fuse3::Entry>> FuseHost::listed_entries(std::uint64_t dir,
                                                                 std::span<const fuse3::DirItem> items) {
  std::vector<fuse3::Result<fuse3::Entry>> out(items.size(), std::unexpected(0));
  auto resolve = [&](std::size_t i) {
    const fuse3::DirItem& item = items[i];
    if (item.name == "." || item.name == "..") return;
    try {
      out[i] = ops_->listed_entry(dir, item);
    } catch (const std::exception& e) {
      QLOG(error, kTarget, "listed entry failed", base::log::kv("error", e.what()));
      out[i] = std::unexpected(EIO);
    } catch (...) {
      out[i] = std::unexpected(EIO);
    }
  };
  if (!listing_pool_ || items.size() < 2) {
    for (std::size_t i = 0; i < items.size(); ++i) resolve(i);
    return out;
  }
  std::latch done(static_cast<std::ptrdiff_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    boost::asio::post(*listing_pool_, [&resolve, &done, i] {
      resolve(i);
      done.count_down();
    });
  }
  done.wait();
  return out;
}

void FuseHost::send_response(const FSP_FSCTL_TRANSACT_RSP& response) {
  pending_.complete(response);
}

void FuseHost::send_read_response(const FSP_FSCTL_TRANSACT_RSP& response, FspReadPieces pieces) {
  pending_.complete(response, &pieces);
}

namespace {

// The kernel's file handle of a request of kind `opcode` whose body starts with a `Body` record
// (a field `fh`), nothing for any other request.
template <typename Body>
std::optional<std::uint64_t> handle_of_request(const fuse_buf& buf, std::uint32_t opcode) {
  if ((buf.flags & FUSE_BUF_IS_FD) != 0 || buf.mem == nullptr || buf.size < sizeof(fuse_in_header) + sizeof(Body)) {
    return std::nullopt;
  }
  fuse_in_header header;
  std::memcpy(&header, buf.mem, sizeof header);
  if (header.opcode != opcode) return std::nullopt;
  Body body;
  std::memcpy(&body, static_cast<const char*>(buf.mem) + sizeof header, sizeof body);
  return body.fh;
}

}  // namespace

std::optional<std::uint64_t> FuseHost::read_handle_of(const fuse_buf& buf) {
  return handle_of_request<fuse_read_in>(buf, FUSE_READ);
}

std::optional<std::uint64_t> FuseHost::release_handle_of(const fuse_buf& buf) {
  return handle_of_request<fuse_release_in>(buf, FUSE_RELEASE);
}

std::uint32_t FuseHost::write_flags_of(const std::byte* request, const char* data) {
  if (request == nullptr) return 0;
  const char* start = reinterpret_cast<const char*>(request);
  if (data != start + sizeof(fuse_in_header) + sizeof(fuse_write_in)) return 0;
  fuse_in_header header;
  std::memcpy(&header, start, sizeof header);
  if (header.opcode != FUSE_WRITE) return 0;
  fuse_write_in in;
  std::memcpy(&in, start + sizeof header, sizeof in);
  return in.write_flags;
}

void FuseHost::process(std::byte* request, std::size_t size, std::function<void()>& answer) {
  fuse_buf buf{};
  buf.mem = request;
  buf.size = size;
  AnswerAfterTurn after_turn{++t_requests_taken, {}};
  t_answer_after_turn = &after_turn;
  fuse_session_process_buf(session_, &buf);
  t_answer_after_turn = nullptr;
  answer = std::move(after_turn.answer);
}

void FuseHost::dispatch_loop() {
  base::set_current_thread_name("qoz-fuse-intake");
  // Woken for each request and soon waiting again: a short slice gets it a processor sooner.
  (void)base::request_thread_slice(kHandOverSlice);
  // Each thread waits on its own epoll set: the FUSE descriptor as an exclusive wait-up, so a
  // request wakes one idle thread (not all of them), and the stop eventfd (never read) as an
  // ordinary one, which wakes them all.
  base::UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
  if (!poller.valid()) {
    QLOG(error, kTarget, "dispatcher thread has no epoll set", base::log::kv("errno", errno));
    return;
  }
  epoll_event request_ready{};
  request_ready.events = EPOLLIN | EPOLLEXCLUSIVE;
  request_ready.data.u32 = 0;
  epoll_event stop_ready{};
  stop_ready.events = EPOLLIN;
  stop_ready.data.u32 = 1;
  if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fuse_session_fd(session_), &request_ready) != 0 ||
      ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, stop_event_.get(), &stop_ready) != 0) {
    QLOG(error, kTarget, "dispatcher thread cannot watch its descriptors", base::log::kv("errno", errno));
    return;
  }
  std::shared_ptr<std::byte[]> buffer = request_buffers_.take_pooled();
  while (!fuse_session_exited(session_)) {
    epoll_event ready[2];
    const int n = ::epoll_wait(poller.get(), ready, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stop = false;
    bool request = false;
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.u32 == 1) stop = true;
      if (ready[i].data.u32 == 0) request = true;
    }
    if (stop) break;
    if (!request) continue;
    // Receiving and taking a read's ticket happen under the intake lock, so the tickets of one
    // file follow the kernel's order; the lock is not held while waiting.
    std::unique_lock intake(intake_mutex_);
    const ssize_t got = receive(buffer.get(), request_buffers_.pooled_size());
    if (got == 0) continue;
    if (got < 0) {  // unmounted from outside, or the descriptor failed
      if (!stopping_.load() && options_.on_session_end) {
        std::call_once(session_end_told_, [this] {
          QLOG(warn, kTarget, "the kernel ended the session; the file system stops",
               base::log::kv("folder", folder_));
          options_.on_session_end();
        });
      }
      break;
    }
    // Reads of one open file are handed over in the order they were taken: each takes a ticket
    // of its file while the intake is still held. A read whose turn has not come is kept with its
    // file, and the thread goes back to waiting for requests: the thread that hands over the read
    // before it hands this one over next, with no thread woken in between.
    fuse_buf buf{};
    buf.mem = buffer.get();
    buf.size = static_cast<std::size_t>(got);
    std::optional<fuse3::ReadOrder::Ticket> ticket;
    if (auto fh = read_handle_of(buf)) ticket = read_order_.take_ticket(*fh);
    // A release is made known while the intake is held: every request taken in after it (a stat
    // made once close(2) returned) sees it.
    if (auto fh = release_handle_of(buf)) ops_->release_received(*fh);
    intake.unlock();
    if (ticket && !read_order_.begin_turn(*ticket, std::span(buffer.get(), buf.size))) continue;
    std::function<void()> answer;
    t_request_buffer = &buffer;
    process(buffer.get(), buf.size, answer);
    t_request_buffer = nullptr;
    while (ticket) {
      auto kept = read_order_.end_turn(*ticket);
      if (!kept) break;
      // The file's next read is here already and this thread hands it over at once; the answer
      // before it goes to the reply lane rather than holding that read up.
      if (answer) replies_.post(std::exchange(answer, nullptr));
      process(kept->data(), kept->size(), answer);
    }
    // Written after the file's later reads were handed over, never while one waits for it.
    if (answer) answer_after_turn(std::exchange(answer, nullptr));
    // A write still being served keeps the buffer; the next request goes into another one.
    if (buffer.use_count() > 1) buffer = request_buffers_.take_pooled();
  }
}

ssize_t FuseHost::receive(std::byte* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fuse_session_fd(session_), into, size);
    if (n >= static_cast<ssize_t>(sizeof(fuse_in_header))) return n;
    if (n >= 0) {
      QLOG(error, kTarget, "short request from the kernel", base::log::kv("bytes", n));
      return -EIO;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:  // another thread took it
      case ENOENT:  // the request was withdrawn before we read it
        return 0;
      case ENODEV:  // unmounted, or the connection was aborted
        fuse_session_exit(session_);
        return -ENODEV;
      default:
        QLOG(error, kTarget, "reading the kernel's requests failed", base::log::kv("errno", errno));
        return -errno;
    }
  }
}

// ---- the host API ----

NTSTATUS FspFileSystemCreate(PWSTR DevicePath, const FSP_FSCTL_VOLUME_PARAMS* VolumeParams,
                             const FSP_FILE_SYSTEM_INTERFACE* Interface,
                             FSP_FILE_SYSTEM** PFileSystem) {
  if (PFileSystem == nullptr || VolumeParams == nullptr || Interface == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *PFileSystem = nullptr;
  const std::u16string_view device = wide_view(DevicePath);
  if (device != u"WinFsp.Disk" && device != u"WinFsp.Net") return STATUS_INVALID_PARAMETER;
  auto fs = std::make_unique<FSP_FILE_SYSTEM>();
  fs->Interface = Interface;
  fs->Host = new FuseHost(fs.get(), *VolumeParams);
  *PFileSystem = fs.release();
  return STATUS_SUCCESS;
}

void FspFileSystemDelete(FSP_FILE_SYSTEM* FileSystem) {
  if (FileSystem == nullptr) return;
  delete FileSystem->Host;
  delete FileSystem;
}

NTSTATUS FspFileSystemSetLinuxMountOptions(FSP_FILE_SYSTEM* FileSystem,
                                           const FspLinuxMountOptions& options) {
  if (FileSystem == nullptr) return STATUS_INVALID_PARAMETER;
  return FileSystem->Host->set_options(options);
}

NTSTATUS FspFileSystemSetMountPoint(FSP_FILE_SYSTEM* FileSystem, PWSTR MountPoint) {
  if (FileSystem == nullptr || MountPoint == nullptr) return STATUS_INVALID_PARAMETER;
  auto text = utf16_to_utf8(wide_view(MountPoint));
  if (!text) return STATUS_OBJECT_NAME_INVALID;
  return FileSystem->Host->mount(*text);
}

std::string FspFileSystemMountFolder(FSP_FILE_SYSTEM* FileSystem) {
  return FileSystem == nullptr ? std::string() : FileSystem->Host->folder();
}

NTSTATUS FspFileSystemStartDispatcher(FSP_FILE_SYSTEM* FileSystem, ULONG ThreadCount) {
  if (FileSystem == nullptr) return STATUS_INVALID_PARAMETER;
  return FileSystem->Host->start(ThreadCount);
}

void FspFileSystemStopDispatcher(FSP_FILE_SYSTEM* FileSystem) {
  if (FileSystem != nullptr) FileSystem->Host->stop();
}

void FspFileSystemSendResponse(FSP_FILE_SYSTEM* FileSystem, FSP_FSCTL_TRANSACT_RSP* Response) {
  if (FileSystem == nullptr || Response == nullptr) return;
  FileSystem->Host->send_response(*Response);
}

void FspFileSystemSendReadResponse(FSP_FILE_SYSTEM* FileSystem, FSP_FSCTL_TRANSACT_RSP* Response,
                                   FspReadPieces Pieces) {
  if (FileSystem == nullptr || Response == nullptr) return;
  FileSystem->Host->send_read_response(*Response, std::move(Pieces));
}

}  // namespace qoz::platform::fsp
