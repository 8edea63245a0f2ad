// qoz_null_fs: the ceiling of a FUSE mount on this machine. A file system of one file, "zero",
// that reads as zeros and takes writes without storing them, so that `dd` or `fio` through it
// measures what the kernel's FUSE client, the request round trips and the writer cost alone.
// bench/mount/ceiling.sh runs the same reads and writes through it and through qoz-fsp.
//
// It is sized like the mount, so that both see the same requests: the same wished largest read
// and write (4 MiB and 1 MiB) within the kernel's page limit, the same read-ahead window (at least
// four of the largest reads) and background limit, no write-back cache and no splicing. The
// library caps the sizes it offers the kernel at 1 MiB; as in the mount, the INIT answer is
// widened on its way out, and requests are read here into buffers of the largest write plus the
// headers (the kernel refuses a read into a smaller buffer).
//
// Usage: qoz_null_fs MOUNT_FOLDER [--size BYTES] [--threads N] [--max-read BYTES]
//                    [--max-write BYTES] [--read-ahead BYTES]
// Runs in the foreground until the folder is unmounted (fusermount3 -u), SIGINT or SIGTERM.
// Needs root or the user's right to mount FUSE; the read-ahead window needs root.
#define FUSE_USE_VERSION 34
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fsp/fuse3/request_size.hpp"

namespace {

namespace fuse3 = qoz::platform::fsp::fuse3;

constexpr fuse_ino_t kFile = 2;
constexpr std::string_view kFileName = "zero";
constexpr std::size_t kRequestHeaderRoom = 4096;
// Attributes and names never change behind the kernel's back: cache them as the mount does by
// default (one second).
constexpr double kTimeout = 1.0;

struct Settings {
  std::string folder;
  std::uint64_t size = 1ull << 30;
  unsigned threads = 4;
  std::uint32_t max_read = 4u << 20;
  std::uint32_t max_write = 1u << 20;
  std::uint32_t read_ahead = 4u << 20;
};

// The state every callback shares. `size` is the file's length: writes past it and truncation
// move it, as they would for a stored file.
struct NullFs {
  Settings settings;
  fuse3::RequestSizes sizes;
  std::atomic<std::uint64_t> size{0};
  std::vector<char> zeros;  // the answer to any read, `sizes.max_read` bytes
};

NullFs& fs_of(fuse_req_t req) { return *static_cast<NullFs*>(fuse_req_userdata(req)); }

struct stat attributes_of(const NullFs& fs, fuse_ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(fs.size.load());
    st.st_blocks = (st.st_size + 511) / 512;
  }
  st.st_blksize = 4096;
  return st;
}

// Set by op_init: the library answers the kernel's INIT right after it returns, on this thread.
thread_local const fuse3::RequestSizes* t_init_answer_sizes = nullptr;

ssize_t answer_writev(int fd, iovec* iov, int count, void* /*userdata*/) {
  const fuse3::RequestSizes* sizes = std::exchange(t_init_answer_sizes, nullptr);
  if (sizes == nullptr) return ::writev(fd, iov, count);
  bool widened = false;
  const ssize_t written = fuse3::write_init_answer(fd, iov, count, *sizes, widened);
  if (!widened) std::fprintf(stderr, "qoz_null_fs: request sizes left at 1 MiB\n");
  return written;
}
ssize_t request_read(int fd, void* buf, size_t size, void* /*userdata*/) { return ::read(fd, buf, size); }
constexpr fuse_custom_io kAnswerIo{answer_writev, request_read, nullptr, nullptr};

void op_init(void* userdata, fuse_conn_info* conn) {
  auto& fs = *static_cast<NullFs*>(userdata);
  conn->max_readahead = fs.settings.read_ahead;
  conn->max_background = 128;
  conn->congestion_threshold = 96;
  conn->max_write = std::min(conn->max_write, fs.sizes.max_write);
  t_init_answer_sizes = &fs.sizes;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
}

fuse_entry_param file_entry(const NullFs& fs) {
  fuse_entry_param e{};
  e.ino = kFile;
  e.generation = 1;
  e.attr = attributes_of(fs, kFile);
  e.attr_timeout = kTimeout;
  e.entry_timeout = kTimeout;
  return e;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || name != kFileName) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const fuse_entry_param e = file_entry(fs_of(req));
  fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
  const struct stat st = attributes_of(fs_of(req), ino);
  fuse_reply_attr(req, &st, kTimeout);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* /*fi*/) {
  if (ino == kFile && (to_set & FUSE_SET_ATTR_SIZE)) fs_of(req).size.store(static_cast<std::uint64_t>(attr->st_size));
  const struct stat st = attributes_of(fs_of(req), ino);
  fuse_reply_attr(req, &st, kTimeout);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino != kFile) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  if (fi->flags & O_TRUNC) fs_of(req).size.store(0);
  fuse_reply_open(req, fi);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t /*mode*/, fuse_file_info* fi) {
  if (parent != FUSE_ROOT_ID || name != kFileName) {
    fuse_reply_err(req, EACCES);  // the one file is all there is
    return;
  }
  if (fi->flags & O_TRUNC) fs_of(req).size.store(0);
  const fuse_entry_param e = file_entry(fs_of(req));
  fuse_reply_create(req, &e, fi);
}

void op_read(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t off, fuse_file_info* /*fi*/) {
  NullFs& fs = fs_of(req);
  const std::uint64_t end = fs.size.load();
  const auto from = static_cast<std::uint64_t>(off);
  const std::size_t n = from >= end ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>({size, end - from, fs.zeros.size()}));
  fuse_reply_buf(req, fs.zeros.data(), n);
}

void op_write(fuse_req_t req, fuse_ino_t /*ino*/, const char* /*buf*/, size_t size, off_t off, fuse_file_info* /*fi*/) {
  NullFs& fs = fs_of(req);
  const std::uint64_t end = static_cast<std::uint64_t>(off) + size;
  std::uint64_t now = fs.size.load();
  while (now < end && !fs.size.compare_exchange_weak(now, end)) {
  }
  fuse_reply_write(req, size);
}

void op_ok(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* /*fi*/) { fuse_reply_err(req, 0); }
void op_fsync(fuse_req_t req, fuse_ino_t /*ino*/, int /*datasync*/, fuse_file_info* /*fi*/) { fuse_reply_err(req, 0); }

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t off, fuse_file_info* /*fi*/) {
  const std::pair<const char*, fuse_ino_t> entries[] = {{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}, {"zero", kFile}};
  std::vector<char> out(size);
  std::size_t used = 0;
  for (off_t i = off; i < static_cast<off_t>(std::size(entries)); ++i) {
    struct stat st = attributes_of(fs_of(req), entries[i].second);
    const std::size_t need = fuse_add_direntry(req, out.data() + used, size - used, entries[i].first, &st, i + 1);
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, out.data(), used);
}

const fuse_lowlevel_ops& null_ops() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = op_init;
    o.lookup = op_lookup;
    o.getattr = op_getattr;
    o.setattr = op_setattr;
    o.open = op_open;
    o.create = op_create;
    o.read = op_read;
    o.write = op_write;
    o.flush = op_ok;
    o.release = op_ok;
    o.fsync = op_fsync;
    o.opendir = op_opendir;
    o.readdir = op_readdir;
    o.releasedir = op_ok;
    return o;
  }();
  return ops;
}

// One request-taking thread: reads requests from the device into its own buffer until the
// session ends (the folder unmounted, or the library saw the kernel's DESTROY).
void serve(fuse_session* session, std::size_t buffer_size) {
  const auto buffer = std::make_unique<char[]>(buffer_size);
  const int fd = fuse_session_fd(session);
  while (!fuse_session_exited(session)) {
    const ssize_t got = ::read(fd, buffer.get(), buffer_size);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;  // ENOENT: interrupted request
      if (errno != ENODEV) std::fprintf(stderr, "qoz_null_fs: reading a request: %s\n", std::strerror(errno));
      fuse_session_exit(session);
      return;
    }
    fuse_buf request{};
    request.mem = buffer.get();
    request.size = static_cast<std::size_t>(got);
    fuse_session_process_buf(session, &request);
  }
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    bool ok = true;
    if (arg == "--size" && has_value) ok = parse_number(argv[++i], s.size);
    else if (arg == "--threads" && has_value) ok = parse_number(argv[++i], s.threads) && s.threads > 0;
    else if (arg == "--max-read" && has_value) ok = parse_number(argv[++i], s.max_read);
    else if (arg == "--max-write" && has_value) ok = parse_number(argv[++i], s.max_write);
    else if (arg == "--read-ahead" && has_value) ok = parse_number(argv[++i], s.read_ahead);
    else if (!arg.starts_with("-") && s.folder.empty()) s.folder = arg;
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "qoz_null_fs: bad argument %s\n", argv[i]);
      return std::nullopt;
    }
  }
  if (s.folder.empty()) {
    std::fprintf(stderr,
                 "usage: qoz_null_fs MOUNT_FOLDER [--size BYTES] [--threads N] [--max-read BYTES] "
                 "[--max-write BYTES] [--read-ahead BYTES]\n");
    return std::nullopt;
  }
  return s;
}

// Widens the kernel's read-ahead window of the mount at `folder` as the mount does (the bdi
// setting caps what max_readahead asks); a refusal leaves the kernel's default.
void set_read_ahead(const std::string& folder, std::uint32_t bytes) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line, device;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if ((fields >> id >> parent >> dev >> root >> point) && point == folder) device = dev;
  }
  if (device.empty()) return;
  std::ofstream knob("/sys/class/bdi/" + device + "/read_ahead_kb");
  knob << (bytes / 1024) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = parse(argc, argv);
  if (!settings) return 2;
  NullFs fs;
  fs.settings = *settings;
  fs.sizes = fuse3::request_sizes(settings->max_read, settings->max_write, fuse3::kernel_page_limit());
  fs.settings.read_ahead = std::max<std::uint32_t>(settings->read_ahead, 4 * fs.sizes.max_read);
  fs.size.store(settings->size);
  fs.zeros.assign(fs.sizes.max_read, 0);

  std::string options = "default_permissions,fsname=qoz-null,subtype=null";
  std::vector<char*> args_text{argv[0], const_cast<char*>("-o"), options.data()};
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(args_text.size()), args_text.data());
  fuse_session* session = fuse_session_new(&args, &null_ops(), sizeof(fuse_lowlevel_ops), &fs);
  fuse_opt_free_args(&args);
  if (session == nullptr) return 1;
  if (fuse_session_mount(session, fs.settings.folder.c_str()) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  if (fuse_session_custom_io(session, &kAnswerIo, fuse_session_fd(session)) != 0)
    std::fprintf(stderr, "qoz_null_fs: request sizes left at the library's 1 MiB\n");
  set_read_ahead(fs.settings.folder, fs.settings.read_ahead);
  // SIGINT and SIGTERM are taken by this thread alone (the request threads inherit the mask).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::printf("qoz_null_fs: mounted %s, max_pages %u, max_read %u, max_write %u, read-ahead %u\n",
              fs.settings.folder.c_str(), fs.sizes.max_pages, fs.sizes.max_read, fs.sizes.max_write,
              fs.settings.read_ahead);
  std::fflush(stdout);

  const std::size_t buffer_size = fs.sizes.max_write + kRequestHeaderRoom;
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < fs.settings.threads; ++i) threads.emplace_back([&] { serve(session, buffer_size); });
  // Until a request thread saw the session end, or a stop signal came: then the unmount ends the
  // request threads' reads (ENODEV).
  const timespec poll_interval{0, 200'000'000};
  while (!fuse_session_exited(session)) {
    if (::sigtimedwait(&stop_signals, nullptr, &poll_interval) > 0) break;
  }
  fuse_session_exit(session);
  fuse_session_unmount(session);
  for (auto& t : threads) t.join();
  fuse_session_destroy(session);
  return 0;
}
