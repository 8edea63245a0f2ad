// The random-operation driver. State, all owned by one Driver on the calling thread:
// - the model: names (path -> inode) and the inodes, shared with the open handles, so a file
//   renamed or unlinked while open keeps its content for the handles that still refer to it;
// - the open handles (descriptors on the mount, several at once);
// - the random generator, seeded from the settings: the same seed drives the same operations.
// Each step picks an operation, runs it on the mount, applies to the model what the mount
// acknowledged, then compares the entries it touched (and every so often the whole tree).
//
// With faults, a rule is armed at the emulator before some steps and cleared after them, so only
// the step's own requests (and background uploads at that time) meet it. A step may then fail
// with an error the application sees; the driver then reads what the mount shows and accepts it
// only if it is the state before or after the step, and the model follows it. A failed fsync or
// close leaves the file's stored content open between what was last acknowledged and what was
// written; the final comparison with the service accepts either until a later fsync or close of
// the file succeeds.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/mount/random_ops/random_ops.hpp"

namespace qoz::randomops {
namespace {

struct Inode {
  bool dir = false;
  std::string data;
  std::string acked;                     // content at the last successful fsync or close
  // Further contents the service may hold: what a failed commit left, and what the mount stored
  // of an open file when a rename moved it.
  std::vector<std::string> uncertain;
  // After a failed commit: the contents the file may show once the mount has settled it.
  std::vector<std::string> settling;
  // Created without O_EXCL and not committed since: not on the service yet.
  bool unstored = false;
  // Never stored and its commit failed: the mount lets the name go when the kernel releases the
  // file's last handle, which may come after the file was seen settled.
  bool lost_first_commit = false;
  // Replaced by a rename while open and not stored: no copy stands for it, so a size change
  // through its handles is refused with EIO (its key names the new file).
  bool replaced_unstored = false;
  // Truncated by name while open: the change went into the shared stream through one of the
  // file's writers (the mount's choice), whose close stores it, so until the next commit any
  // writer's close may store the file.
  bool path_change_pending = false;
};
using InodeRef = std::shared_ptr<Inode>;

struct Handle {
  int fd = -1;
  InodeRef ino;
  std::string opened_as;
  bool writable = true;
  // Changed the file through this handle since its last successful commit. The writes of all
  // handles of a file share one stream. A close commits it only for a handle that changed the
  // file itself; an fsync of any handle covers the whole file and commits it when any of the
  // file's handles changed it.
  bool dirty = false;
  // A rename of the handle's file, or over it, failed with the service's outcome unknown: the
  // mount may have stopped the file's writers and revoked the handle, whose stream then no longer
  // holds the file. Its reads fail with EIO then, as its writes do.
  bool maybe_revoked = false;
};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int kMaxHandles = 6;
constexpr int kMaxDepth = 3;
constexpr std::size_t kMaxFileSize = 1 << 20;

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
int depth_of(const std::string& path) {
  return path.empty() ? 0 : 1 + static_cast<int>(std::count(path.begin(), path.end(), '/'));
}
bool is_under(const std::string& path, const std::string& dir) {
  return dir.empty() || path == dir || path.starts_with(dir + "/");
}

// Arms and clears fault rules at the emulator's control endpoint.
class FaultControl {
 public:
  explicit FaultControl(std::string url) : url_(std::move(url)) {}
  bool enabled() const { return !url_.empty(); }

  void arm(const std::string& rule) { request("POST", rule); }
  void clear() { request("DELETE", ""); }

 private:
  void request(const char* method, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw Failure("curl_easy_init failed");
    const std::string target = url_ + "/__emulator/faults";
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
    curl_slist* headers = nullptr;
    if (!body.empty()) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status >= 300) {
      throw Failure(fmt::format("fault control {} {}: {} (HTTP {})", method, target, curl_easy_strerror(rc), status));
    }
  }

  std::string url_;
};

class Driver {
 public:
  explicit Driver(const RunSettings& s) : s_(s), rng_(s.seed), faults_(s.control_url) {}

  int run() {
    std::uint64_t step = 0;
    try {
      clean_mount();
      for (step = 1; step <= s_.operations; ++step) {
        step_ = step;
        settle_all(false);
        forget_lost_names();
        one_step();
        if (s_.full_check_every > 0 && step % s_.full_check_every == 0) full_check();
      }
      step_ = s_.operations + 1;
      note("close every handle and compare the whole tree");
      close_all();
      settle_all(false);
      if (std::any_of(names_.begin(), names_.end(), [](const auto& e) { return !e.second->settling.empty(); })) {
        // Past the kernel's attribute time-out the mount must show the settled files.
        std::this_thread::sleep_for(std::chrono::seconds(2));
      }
      settle_all(true);
      full_check();
      write_model();
    } catch (const Failure& f) {
      std::cerr << fmt::format("random-ops FAILED (seed {}, step {} of {}): {}\n", s_.seed, step_, s_.operations,
                               f.what());
      std::cerr << "last operations:\n";
      for (const auto& line : trace_) std::cerr << "  " << line << '\n';
      for (auto& h : handles_) ::close(h.fd);
      return 1;
    }
    std::cout << fmt::format("random-ops: seed {}: {} operations agreed ({} failed under faults and were "
                             "reconciled, {} faults armed)\n",
                             s_.seed, s_.operations, reconciled_, faults_armed_);
    return 0;
  }

 private:
  // ---- helpers -------------------------------------------------------------------------------

  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  void note(std::string line) {
    trace_.push_back(fmt::format("[{}] {}", step_, std::move(line)));
    if (trace_.size() > trace_limit_) trace_.pop_front();
  }
  [[noreturn]] void fail(const std::string& what) { throw Failure(what); }

  std::string abs(const std::string& path) const {
    return path.empty() ? s_.mount.string() : (s_.mount / path).string();
  }

  std::vector<std::string> dirs() const {
    std::vector<std::string> out{""};
    for (const auto& [p, i] : names_) {
      if (i->dir) out.push_back(p);
    }
    return out;
  }
  // Files the operations may pick: not those still settling after a failed commit.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& [p, i] : names_) {
      if (!i->dir && i->settling.empty() && !i->lost_first_commit) out.push_back(p);
    }
    return out;
  }
  template <class V>
  const auto& any_of(const V& v) {
    return v[pick(v.size())];
  }
  // A name from a small pool, so that creations meet existing names now and then.
  std::string child_name(const std::string& dir, bool for_dir) {
    const std::string base = fmt::format("{}{}", for_dir ? "d" : "f", pick(8));
    return dir.empty() ? base : dir + "/" + base;
  }
  std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 8 == 0) word = rng_();
      out[i] = static_cast<char>(word >> (8 * (i % 8)));
    }
    return out;
  }
  static std::string errno_text(int e) { return fmt::format("{} ({})", std::strerror(e), e); }

  // Arms a fault for the coming operation, with the configured chance.
  void maybe_arm_fault() {
    if (!faults_.enabled() || !chance(s_.fault_rate)) return;
    // More than the mount's retries now and then, so that some operations do fail.
    const int count = chance(0.2) ? 6 : 1 + static_cast<int>(pick(2));
    std::string rule;
    armed_cuts_ = 0;
    switch (pick(5)) {
      case 0: rule = fmt::format(R"({{"status":503,"error_code":"ServiceUnavailable","count":{}}})", count); break;
      case 1: rule = fmt::format(R"({{"status":500,"error_code":"InternalError","count":{}}})", count); break;
      case 2: rule = fmt::format(R"({{"drop_connection":true,"count":{}}})", count); break;
      case 3:
        // Object reads whose body the service cuts short after a few bytes.
        rule = fmt::format(R"({{"operation":"{}","truncate_body_at":{},"count":{}}})", s_.read_operation,
                           pick(65'536), count);
        armed_cuts_ = count;
        break;
      default: rule = fmt::format(R"({{"delay_ms":{},"count":{}}})", 100 + pick(900), count); break;
    }
    faults_.arm(rule);
    armed_ = true;
    ++faults_armed_;
    note("fault " + rule);
  }
  void disarm() {
    if (armed_) faults_.clear();
    armed_ = false;
    armed_cuts_ = 0;
  }
  // One call of the mount, with a fault armed for it as `maybe_arm_fault` decides: its result and
  // the errno it left.
  template <class Call>
  auto under_fault(Call call) {
    maybe_arm_fault();
    const auto result = call();
    const int e = errno;
    disarm();
    return std::pair{result, e};
  }
  // An operation failed: acceptable only under faults, where the model is reconciled with the
  // mount afterwards.
  void failed_under_faults(const std::string& op, int e) {
    // A fault armed earlier may still surface here (a background upload it failed).
    if (faults_armed_ == 0) fail(fmt::format("{} failed without a fault: {}", op, errno_text(e)));
    note(fmt::format("{} failed under the fault: {}", op, errno_text(e)));
    ++reconciled_;
  }

  // ---- reading the mount -----------------------------------------------------------------------

  // The whole content through a fresh descriptor; nullopt when the path does not exist.
  std::optional<std::string> read_path(const std::string& path) {
    const int fd = ::open(abs(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      fail(fmt::format("open {} for reading: {}", path, errno_text(errno)));
    }
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        const int e = errno;
        ::close(fd);
        fail(fmt::format("read {}: {}", path, errno_text(e)));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) fail(fmt::format("close of a read-only descriptor of {}: {}", path, errno_text(errno)));
    return out;
  }
  // The whole content through the handle; nullopt when the handle may be revoked and its read
  // failed with EIO.
  std::optional<std::string> read_handle(const Handle& h) {
    struct stat st{};
    if (::fstat(h.fd, &st) != 0) fail(fmt::format("fstat of the handle opened as {}: {}", h.opened_as, errno_text(errno)));
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(h.fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EIO && h.maybe_revoked) {
        note(fmt::format("the handle opened as {} was revoked: its read fails", h.opened_as));
        return std::nullopt;
      }
      if (n < 0) fail(fmt::format("pread of the handle opened as {}: {}", h.opened_as, errno_text(errno)));
      if (n == 0) fail(fmt::format("pread of the handle opened as {} ends at {} of {} (fstat)", h.opened_as, done, out.size()));
      done += static_cast<std::size_t>(n);
    }
    return out;
  }
  // 'f', 'd' or 0 (missing).
  char kind_on_mount(const std::string& path) {
    struct stat st{};
    if (::lstat(abs(path).c_str(), &st) != 0) {
      if (errno == ENOENT) return 0;
      fail(fmt::format("lstat {}: {}", path, errno_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) return 'd';
    if (S_ISREG(st.st_mode)) return 'f';
    fail(fmt::format("{} has mode {:o}", path, st.st_mode));
  }
  std::set<std::string> list_mount(const std::string& dir) {
    DIR* d = ::opendir(abs(dir).c_str());
    if (d == nullptr) fail(fmt::format("opendir {}: {}", dir.empty() ? "/" : dir, errno_text(errno)));
    std::set<std::string> out;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    const int e = errno;
    ::closedir(d);
    if (e != 0) fail(fmt::format("readdir {}: {}", dir, errno_text(e)));
    return out;
  }
  std::set<std::string> list_model(const std::string& dir) const {
    std::set<std::string> out;
    for (const auto& [p, i] : names_) {
      if (parent_of(p) == dir) out.insert(dir.empty() ? p : p.substr(dir.size() + 1));
    }
    return out;
  }

  // ---- comparisons ----------------------------------------------------------------------------

  static std::string describe_difference(const std::string& want, const std::string& got) {
    std::size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    return fmt::format("model has {} bytes, mount {} bytes, first difference at {}", want.size(), got.size(), i);
  }
  void check_path(const std::string& path) {
    const auto it = names_.find(path);
    const char got = kind_on_mount(path);
    if (it == names_.end()) {
      if (got != 0) fail(fmt::format("{} exists on the mount but not in the model", path));
      return;
    }
    if (got == 0 && it->second->unstored && (!it->second->settling.empty() || it->second->lost_first_commit)) {
      note(path + " was never stored and went with its failed commit");
      names_.erase(it);
      return;
    }
    const char want = it->second->dir ? 'd' : 'f';
    if (got != want) fail(fmt::format("{} is {} on the mount, {} in the model", path, got == 0 ? '-' : got, want));
    if (want == 'f' && !it->second->settling.empty()) {
      if (!settle(path, *it->second, false)) names_.erase(path);
      return;
    }
    if (want == 'f') {
      const auto data = read_path(path);
      if (!data) fail(fmt::format("{} vanished while it was read", path));
      if (*data != it->second->data) fail(fmt::format("content of {}: {}", path, describe_difference(it->second->data, *data)));
    }
  }
  void check_listing(const std::string& dir) {
    if (!dir.empty()) {
      const auto it = names_.find(dir);
      if (it == names_.end() || !it->second->dir) return;
    }
    const auto got = list_mount(dir);
    for (const auto& name : list_model(dir)) {
      const std::string p = dir.empty() ? name : dir + "/" + name;
      const auto& ino = names_.at(p);
      if (!got.contains(name) && ino->unstored && (!ino->settling.empty() || ino->lost_first_commit)) {
        note(p + " was never stored and went with its failed commit");
        names_.erase(p);
      }
    }
    const auto want = list_model(dir);
    if (want != got) {
      fail(fmt::format("listing of /{}: model [{}], mount [{}]", dir, fmt::join(want, " "), fmt::join(got, " ")));
    }
  }
  void check_handle(const Handle& h) {
    const auto got = read_handle(h);
    if (!got) return;
    if (*got != h.ino->data) {
      fail(fmt::format("through the handle opened as {}: {}", h.opened_as, describe_difference(h.ino->data, *got)));
    }
  }
  void check_touched(std::initializer_list<std::string> paths) {
    for (const auto& p : paths) {
      check_path(p);
      check_listing(parent_of(p));
    }
  }
  void full_check() {
    std::vector<std::string> pending{""};
    std::set<std::string> seen;
    while (!pending.empty()) {
      const std::string dir = pending.back();
      pending.pop_back();
      check_listing(dir);
      for (const auto& name : list_model(dir)) {
        const std::string p = dir.empty() ? name : dir + "/" + name;
        check_path(p);
        if (names_.at(p)->dir) pending.push_back(p);
      }
    }
    for (const auto& h : handles_) check_handle(h);
  }

  // ---- operations -----------------------------------------------------------------------------

  void one_step() {
    const auto fs = files();
    const auto ds = dirs();
    const bool have_handles = !handles_.empty();
    // Weights: writes and reads through open handles dominate, namespace changes follow.
    struct Choice {
      int weight;
      void (Driver::*op)();
      bool possible;
    };
    const Choice choices[] = {
        {8, &Driver::op_create, handles_.size() < kMaxHandles},
        {6, &Driver::op_reopen, handles_.size() < kMaxHandles && !fs.empty()},
        {18, &Driver::op_write, have_handles},
        {8, &Driver::op_read, have_handles},
        {4, &Driver::op_ftruncate, have_handles},
        {3, &Driver::op_truncate_path, !fs.empty()},
        {3, &Driver::op_fsync, have_handles},
        {10, &Driver::op_close, have_handles},
        {6, &Driver::op_rename_file, !fs.empty()},
        {2, &Driver::op_rename_dir, ds.size() > 1},
        {4, &Driver::op_unlink, !fs.empty()},
        {4, &Driver::op_mkdir, true},
        {3, &Driver::op_rmdir, ds.size() > 1},
        {2, &Driver::op_write_whole, !fs.empty()},
    };
    int total = 0;
    for (const auto& c : choices) total += c.possible ? c.weight : 0;
    int r = static_cast<int>(pick(static_cast<std::uint64_t>(total)));
    for (const auto& c : choices) {
      if (!c.possible) continue;
      if (r < c.weight) {
        (this->*c.op)();
        return;
      }
      r -= c.weight;
    }
  }

  Handle& some_handle(bool writable) {
    std::vector<std::size_t> fit;
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      if (!writable || handles_[i].writable) fit.push_back(i);
    }
    if (fit.empty()) return handles_[pick(handles_.size())];
    return handles_[any_of(fit)];
  }
  static InodeRef new_dir() {
    auto ino = std::make_shared<Inode>();
    ino->dir = true;
    return ino;
  }
  InodeRef inode_at(const std::string& path) const {
    const auto it = names_.find(path);
    return it == names_.end() ? nullptr : it->second;
  }

  // open(O_CREAT|O_EXCL) of a new name in some folder; the handle is kept open.
  void op_create() {
    const auto dir = any_of(dirs());
    const auto path = child_name(dir, false);
    // Most programs create without O_EXCL; a new name is then stored only at the first commit.
    const bool exclusive = names_.contains(path) || chance(0.6);
    note("create " + path + (exclusive ? " O_EXCL" : ""));
    const int flags = O_RDWR | O_CREAT | (exclusive ? O_EXCL : 0) | O_CLOEXEC;
    const auto [fd, e] = under_fault([&] { return ::open(abs(path).c_str(), flags, 0644); });
    if (names_.contains(path)) {
      if (fd >= 0) fail("create of the existing " + path + " succeeded with O_EXCL");
      if (e != EEXIST && !armed_after_failure(e, "create " + path)) fail("create of the existing " + path + ": " + errno_text(e));
    } else if (fd < 0) {
      failed_under_faults("create " + path, e);
      // Either nothing was made or an empty file was.
      const char k = kind_on_mount(path);
      if (k == 'f') {
        auto ino = std::make_shared<Inode>();
        names_[path] = ino;
      } else if (k != 0) {
        fail(path + " is a folder after a failed create");
      }
    } else {
      auto ino = std::make_shared<Inode>();
      ino->unstored = !exclusive;
      names_[path] = ino;
      // A name not stored yet is stored by its creating handle's commit, written to or not.
      handles_.push_back(Handle{fd, ino, path, true, !exclusive});
    }
    check_touched({path});
  }
  // The existing-name refusal may also be masked by a fault's error; either is fine then.
  bool armed_after_failure(int e, const std::string& op) {
    if (!faults_.enabled()) return false;
    note(fmt::format("{}: {} (fault window)", op, errno_text(e)));
    return e == EIO;
  }

  void op_reopen() {
    const auto path = any_of(files());
    const bool truncate = chance(0.15);
    const bool read_only = !truncate && chance(0.2);
    note(fmt::format("open {}{}", path, truncate ? " O_TRUNC" : read_only ? " O_RDONLY" : ""));
    auto ino = inode_at(path);
    const std::string before = ino->data;
    const int flags = (read_only ? O_RDONLY : O_RDWR) | (truncate ? O_TRUNC : 0) | O_CLOEXEC;
    const auto [fd, e] = under_fault([&] { return ::open(abs(path).c_str(), flags); });
    if (fd < 0) {
      failed_under_faults("open " + path, e);
      if (truncate) adopt_path(path, {before, std::string()});
    } else {
      if (truncate) {
        ino->data.clear();
        size_change_stored(*ino);
      }
      // Cutting a non-empty file is a change of this handle.
      handles_.push_back(Handle{fd, ino, path, !read_only, truncate && !before.empty()});
    }
    check_touched({path});
  }

  // Accepts what the mount shows for `path` if it is one of `candidates`, and the model follows.
  void adopt_path(const std::string& path, std::vector<std::string> candidates) {
    auto ino = inode_at(path);
    const auto got = read_path(path);
    if (!got) fail(path + " vanished after a failed operation");
    if (std::find(candidates.begin(), candidates.end(), *got) == candidates.end()) {
      fail(fmt::format("{} after a failed operation is neither before nor after it: {}", path,
                       describe_difference(candidates.back(), *got)));
    }
    ino->data = *got;
  }
  void adopt_handle(Handle& h, std::vector<std::string> candidates) {
    const auto got = read_handle(h);
    if (!got) return;  // the file is compared through its name instead
    if (std::find(candidates.begin(), candidates.end(), *got) == candidates.end()) {
      fail(fmt::format("the handle opened as {} after a failed operation is neither before nor after it: {}",
                       h.opened_as, describe_difference(candidates.back(), *got)));
    }
    h.ino->data = *got;
  }

  void op_write() {
    Handle& h = some_handle(true);
    if (!h.writable) return op_read();
    const std::size_t size = h.ino->data.size();
    std::size_t off = pick(size + 4096);
    std::size_t len = chance(0.05) ? 1 + pick(300'000) : 1 + pick(16'384);
    if (off + len > kMaxFileSize) {
      off = pick(std::min(size, kMaxFileSize) + 1);
      len = std::min<std::size_t>(len, kMaxFileSize - off);
      if (len == 0) len = 1, off = kMaxFileSize - 1;
    }
    const std::string bytes = random_bytes(len);
    note(fmt::format("pwrite {} bytes at {} via {}", len, off, h.opened_as));
    std::string after = h.ino->data;
    if (after.size() < off + len) after.resize(off + len, '\0');
    after.replace(off, len, bytes);
    const std::string before = h.ino->data;
    const auto [n, e] = under_fault([&] { return ::pwrite(h.fd, bytes.data(), len, static_cast<off_t>(off)); });
    if (n < 0) {
      failed_under_faults("pwrite via " + h.opened_as, e);
      adopt_handle(h, {before, after});
      if (h.ino->data != before) h.dirty = true;
    } else if (static_cast<std::size_t>(n) != len) {
      fail(fmt::format("short pwrite: {} of {}", n, len));
    } else {
      h.ino->data = std::move(after);
      h.dirty = true;
    }
    check_handle(h);
  }

  void op_read() {
    Handle& h = some_handle(false);
    const std::size_t size = h.ino->data.size();
    const std::size_t off = pick(size + 100);
    const std::size_t len = 1 + pick(70'000);
    note(fmt::format("pread {} at {} via {}", len, off, h.opened_as));
    std::string buf(len, '\0');
    maybe_arm_fault();
    const int cuts = armed_cuts_;
    const ssize_t n = ::pread(h.fd, buf.data(), len, static_cast<off_t>(off));
    const int e = errno;
    disarm();
    // A read-only file's reads come from the read stream, which asks a cut body again for the
    // rest up to three times in a window: fewer cuts than that are never the reader's error.
    if (n < 0 && cuts > 0 && cuts < 3 && only_readers(*h.ino)) {
      fail(fmt::format("pread {} at {} via {} failed under {} cut bodies: {}", len, off, h.opened_as, cuts,
                       errno_text(e)));
    }
    if (n < 0 && e == EIO && h.maybe_revoked) {
      note(fmt::format("pread via {} failed: the handle was revoked", h.opened_as));
      return;
    }
    if (n < 0) {
      failed_under_faults("pread via " + h.opened_as, e);
      return;
    }
    buf.resize(static_cast<std::size_t>(n));
    const std::string want = off >= size ? std::string() : h.ino->data.substr(off, len);
    if (buf != want) {
      fail(fmt::format("pread {} at {} via {}: {}", len, off, h.opened_as, describe_difference(want, buf)));
    }
  }

  bool only_readers(const Inode& ino) const {
    return std::none_of(handles_.begin(), handles_.end(),
                        [&](const Handle& h) { return h.ino.get() == &ino && (h.writable || h.maybe_revoked); });
  }

  std::size_t new_length(std::size_t size) {
    switch (pick(3)) {
      case 0: return 0;
      case 1: return pick(size + 1);
      default: return std::min(kMaxFileSize, size + pick(20'000));
    }
  }
  static std::string resized(std::string data, std::size_t n) {
    data.resize(n, '\0');
    return data;
  }

  void op_ftruncate() {
    Handle& h = some_handle(true);
    if (!h.writable) return op_read();
    const std::size_t n = new_length(h.ino->data.size());
    note(fmt::format("ftruncate {} to {}", h.opened_as, n));
    const std::string before = h.ino->data;
    const std::string after = resized(before, n);
    const auto [rc, e] = under_fault([&] { return ::ftruncate(h.fd, static_cast<off_t>(n)); });
    if (rc != 0 && e == EIO && h.ino->replaced_unstored) {
      note("ftruncate refused: the file was replaced before it was stored");
    } else if (rc != 0) {
      failed_under_faults("ftruncate via " + h.opened_as, e);
      adopt_handle(h, {before, after});
      if (h.ino->data != before) h.dirty = true;
    } else {
      h.ino->data = after;
      size_change_stored(*h.ino);
      h.dirty = true;
    }
    check_handle(h);
  }

  void op_truncate_path() {
    const auto path = any_of(files());
    auto ino = inode_at(path);
    const std::size_t n = new_length(ino->data.size());
    note(fmt::format("truncate {} to {}", path, n));
    const std::string before = ino->data;
    const std::string after = resized(before, n);
    const auto [rc, e] = under_fault([&] { return ::truncate(abs(path).c_str(), static_cast<off_t>(n)); });
    if (rc != 0) {
      failed_under_faults("truncate " + path, e);
      // The truncate is a commit of its own, and it failed: the file settles like after any
      // failed commit (it may read EIO until then), holding what it had or the new size.
      if (std::find(ino->uncertain.begin(), ino->uncertain.end(), before) == ino->uncertain.end()) {
        ino->uncertain.push_back(before);
      }
      commit_failed(*ino);
      ino->data = after;
      after_failed_commit(ino);
    } else {
      ino->data = after;
      // A truncate of a file nobody holds open is a commit of its own.
      if (!open_anywhere(ino)) {
        commit_done(*ino);
      } else {
        size_change_stored(*ino);
        ino->path_change_pending = true;
      }
    }
    check_touched({path});
  }
  bool open_anywhere(const InodeRef& ino) const {
    return std::any_of(handles_.begin(), handles_.end(), [&](const Handle& h) { return h.ino == ino; });
  }
  // A successful close of `h`: it stores the file's shared stream when `h` changed the file, and
  // nothing otherwise.
  void committed_through(Handle& h) {
    if (h.writable && !h.dirty && h.ino->path_change_pending) size_change_stored(*h.ino);
    if (!h.writable || !h.dirty) return;
    commit_done(*h.ino);
    h.dirty = false;
  }
  // A successful fsync of `h`: the whole file is stored when any of its handles changed it.
  void synced_through(Handle& h) {
    bool changed = h.ino->path_change_pending;
    for (const auto& other : handles_) changed = changed || (other.ino == h.ino && other.writable && other.dirty);
    if (!changed) return;
    commit_done(*h.ino);
    for (auto& other : handles_) {
      if (other.ino == h.ino) other.dirty = false;
    }
  }
  static void commit_done(Inode& ino) {
    ino.path_change_pending = false;
    ino.unstored = false;
    ino.lost_first_commit = false;
    ino.acked = ino.data;
    ino.uncertain.clear();
  }
  // A size change of an open file may reach the service at once (an empty object for a truncate
  // to zero, or a temporary stream on the stored object) rather than with the handle's next
  // commit: when that commit fails, the service holds the changed content, which the mount
  // acknowledged, so it counts among the contents the service may hold.
  static void size_change_stored(Inode& ino) {
    if (std::find(ino.uncertain.begin(), ino.uncertain.end(), ino.data) == ino.uncertain.end()) {
      ino.uncertain.push_back(ino.data);
    }
  }
  // The service may still hold what was last acknowledged.
  static void commit_failed(Inode& ino) {
    if (ino.acked != ino.data) ino.uncertain.push_back(ino.acked);
  }

  void op_fsync() {
    Handle& h = some_handle(false);
    note("fsync " + h.opened_as);
    const auto [rc, e] = under_fault([&] { return ::fsync(h.fd); });
    if (rc != 0) {
      failed_under_faults("fsync " + h.opened_as, e);
      commit_failed(*h.ino);
      after_failed_commit(h.ino);
      return;
    }
    synced_through(h);
    check_handle(h);
  }

  // A commit failed for good. The file's write stream, shared by all its handles, is dead then:
  // its handles read EIO, and the file follows its stored object again once the last of them is
  // closed. So its other handles are closed too (their errors are expected) before the mount is
  // compared: the file must show what was last acknowledged or what was written.
  void after_failed_commit(InodeRef ino) {  // by value: the caller's handle goes here
    for (auto it = handles_.begin(); it != handles_.end();) {
      if (it->ino != ino) {
        ++it;
        continue;
      }
      if (::close(it->fd) != 0) note(fmt::format("close {} after the failed commit: {}", it->opened_as, errno_text(errno)));
      it = handles_.erase(it);
    }
    if (ino->unstored) ino->lost_first_commit = true;
    ino->settling = ino->uncertain;
    ino->settling.push_back(ino->acked);
    ino->settling.push_back(ino->data);
    std::vector<std::string> names;
    for (const auto& [p, i] : names_) {
      if (i == ino) names.push_back(p);
    }
    for (const auto& p : names) {
      // A file never stored whose first commit failed loses its name: nothing of it is on the
      // service, and it must not stand for a file nobody can read back.
      if (ino->unstored && kind_on_mount(p) == 0) {
        note(p + " was never stored and went with its failed commit");
        names_.erase(p);
      }
      check_touched({p});
    }
  }

  // Never-stored files whose commit failed and whose name the mount has since let go.
  void forget_lost_names() {
    std::vector<std::string> gone;
    for (const auto& [p, i] : names_) {
      if (i->lost_first_commit && i->unstored && !open_anywhere(i) && kind_on_mount(p) == 0) gone.push_back(p);
    }
    for (const auto& p : gone) {
      note(p + " was never stored and went with its failed commit");
      names_.erase(p);
    }
  }

  // A file settling after a failed commit: once it reads, it must show what was last acknowledged
  // or what was written, and the model follows it. At the end of the run it must read.
  // False when the file turned out never stored and its name went with the failed commit.
  bool settle(const std::string& path, Inode& ino, bool must_read) {
    const int fd = ::open(abs(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && ino.unstored) {
      note(path + " was never stored and went with its failed commit");
      return false;
    }
    if (fd < 0) fail(fmt::format("open {} for reading: {}", path, errno_text(errno)));
    std::string got;
    char buf[65536];
    int e = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        e = errno;
        break;
      }
      if (n == 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (e == ENOENT && ino.unstored) {
      // Opened just before the mount let the never-stored file's name go.
      note(path + " was never stored and went with its failed commit");
      return false;
    }
    // The kernel's release of the file's last handle may still be on its way.
    if (e == EIO && !must_read) return true;
    if (e != 0) fail(fmt::format("read {} after a failed commit: {}", path, errno_text(e)));
    if (std::find(ino.settling.begin(), ino.settling.end(), got) == ino.settling.end() && !must_read) {
      // The kernel may still hold the file's size from before the failed commit for its attribute
      // time-out, and cut or pad the stored content to it: settled later.
      for (const auto& c : ino.settling) {
        if (c.compare(0, std::min(c.size(), got.size()), got, 0, std::min(c.size(), got.size())) == 0) return true;
      }
    }
    if (std::find(ino.settling.begin(), ino.settling.end(), got) == ino.settling.end()) {
      if (const char* dump = std::getenv("RANDOM_OPS_DUMP")) {
        std::ofstream(std::string(dump) + ".got", std::ios::binary) << got;
        for (std::size_t k = 0; k < ino.settling.size(); ++k) {
          std::ofstream(fmt::format("{}.{}", dump, k), std::ios::binary) << ino.settling[k];
        }
      }
      fail(fmt::format("{} after a failed commit is neither what was acknowledged nor what was written: {}", path,
                       describe_difference(ino.settling.back(), got)));
    }
    note(fmt::format("{} settled with {} bytes", path, got.size()));
    // Settled with no handle open, the file shows what the service stores.
    ino.data = got;
    ino.acked = got;
    ino.settling.clear();
    return true;
  }
  void settle_all(bool must_read) {
    std::vector<std::string> gone;
    for (const auto& [p, i] : names_) {
      if (!i->dir && !i->settling.empty() && !settle(p, *i, must_read)) gone.push_back(p);
    }
    for (const auto& p : gone) names_.erase(p);
  }

  void op_close() {
    const std::size_t i = pick(handles_.size());
    Handle h = handles_[i];
    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(i));
    note("close " + h.opened_as);
    const auto [rc, e] = under_fault([&] { return ::close(h.fd); });
    std::vector<std::string> names;
    for (const auto& [p, ino] : names_) {
      if (ino == h.ino) names.push_back(p);
    }
    if (rc != 0) {
      failed_under_faults("close " + h.opened_as, e);
      commit_failed(*h.ino);
      after_failed_commit(h.ino);
      return;
    }
    committed_through(h);
    // The name it was opened under may have moved; compare whatever names the inode still has.
    for (const auto& p : names) check_touched({p});
  }

  // Renames a file to a name in some folder, maybe over another file (open or not).
  void op_rename_file() {
    const auto src = any_of(files());
    const auto dst = chance(0.3) && files().size() > 1 ? any_of(files()) : child_name(any_of(dirs()), false);
    note(fmt::format("rename {} -> {}", src, dst));
    const auto dst_ino = inode_at(dst);
    const bool expect_ok = !dst_ino || !dst_ino->dir;
    const auto [rc, e] = under_fault([&] { return ::rename(abs(src).c_str(), abs(dst).c_str()); });
    if (rc != 0 && e == EBUSY && refused_unstored_rename(src)) {
      // nothing moved
    } else if (!expect_ok) {
      if (rc == 0) fail(fmt::format("rename of the file {} over the folder {} succeeded", src, dst));
      if (e != EISDIR && !armed_after_failure(e, "rename")) fail(fmt::format("rename over a folder: {}", errno_text(e)));
    } else if (rc != 0) {
      failed_under_faults(fmt::format("rename {} -> {}", src, dst), e);
      const auto moved = inode_at(src);
      for (auto& h : handles_) {
        if ((moved && h.ino == moved) || (dst_ino && h.ino == dst_ino)) h.maybe_revoked = true;
      }
      if (src != dst && kind_on_mount(src) == 0) apply_rename(src, dst);
      // A rename stores an open file's writes first; when that commit is what failed, the writes
      // are lost as with a failed fsync.
      if (moved && std::any_of(handles_.begin(), handles_.end(), [&](const Handle& h) { return h.ino == moved && h.writable; })) {
        commit_failed(*moved);
        after_failed_commit(moved);
      }
    } else {
      apply_rename(src, dst);
    }
    check_touched({src, dst});
  }
  // A rename is refused with EBUSY while it moves an open file that was created without O_EXCL
  // and is not stored yet: the mount stores such a file before it moves it, which it does only
  // through the file's writers, and the rename's own handle on the file is not one of them (as a
  // Windows rename of a file another program holds open for writing is refused). True when `src`
  // is or holds such a file.
  bool refused_unstored_rename(const std::string& src) {
    const bool holds = std::any_of(names_.begin(), names_.end(), [&](const auto& e) {
      return is_under(e.first, src) && e.second->unstored && open_anywhere(e.second);
    });
    if (!holds) return false;
    note("rename of a file not stored yet refused with EBUSY");
    return true;
  }

  void apply_rename(const std::string& src, const std::string& dst) {
    if (src == dst) return;
    std::map<std::string, InodeRef> moved;
    for (auto it = names_.begin(); it != names_.end();) {
      if (is_under(it->first, src)) {
        moved[dst + it->first.substr(src.size())] = it->second;
        it = names_.erase(it);
      } else {
        ++it;
      }
    }
    if (auto old = names_.find(dst); old != names_.end() && !old->second->dir && old->second->unstored &&
                                      open_anywhere(old->second)) {
      old->second->replaced_unstored = true;
    }
    names_.erase(dst);
    for (auto& [p, i] : moved) {
      // A rename stores an open file's content first.
      if (!i->dir && open_anywhere(i)) i->uncertain.push_back(i->data);
      names_[p] = i;
    }
  }

  // Renames a folder to a new name in another folder (never below itself, never over an entry).
  void op_rename_dir() {
    auto ds = dirs();
    ds.erase(ds.begin());
    const auto src = any_of(ds);
    std::vector<std::string> targets;
    for (const auto& d : dirs()) {
      if (!is_under(d, src) && depth_of(d) + 1 + subtree_depth(src) <= kMaxDepth) targets.push_back(d);
    }
    if (targets.empty()) return op_mkdir();
    const auto dst = child_name(any_of(targets), true);
    if (names_.contains(dst)) return op_rmdir();
    note(fmt::format("rename folder {} -> {}", src, dst));
    const auto [rc, e] = under_fault([&] { return ::rename(abs(src).c_str(), abs(dst).c_str()); });
    if (rc != 0 && e == EBUSY && refused_unstored_rename(src)) {
      // nothing moved
    } else if (rc != 0) {
      failed_under_faults(fmt::format("rename folder {} -> {}", src, dst), e);
      for (const auto& [p, i] : names_) {
        if (!is_under(p, src)) continue;
        for (auto& h : handles_) {
          if (h.ino == i) h.maybe_revoked = true;
        }
      }
      const char at_src = kind_on_mount(src);
      const char at_dst = kind_on_mount(dst);
      if (at_src == 0 && at_dst == 'd') {
        apply_rename(src, dst);
      } else if (at_src != 'd' || at_dst != 0) {
        fail(fmt::format("after a failed folder rename: {} is {}, {} is {}", src, at_src, dst, at_dst));
      }
    } else {
      apply_rename(src, dst);
    }
    check_touched({src, dst});
    for (const auto& [p, i] : names_) {
      if (is_under(p, dst) && i->dir) check_listing(p);
    }
  }
  int subtree_depth(const std::string& dir) const {
    int deepest = 0;
    for (const auto& [p, i] : names_) {
      if (is_under(p, dir) && p != dir) deepest = std::max(deepest, depth_of(p) - depth_of(dir));
    }
    return deepest;
  }

  void op_unlink() {
    auto candidates = files();
    if (s_.no_unlink_open) {
      std::erase_if(candidates, [&](const std::string& p) { return open_anywhere(inode_at(p)); });
      if (candidates.empty()) return op_mkdir();
    }
    const auto path = any_of(candidates);
    note("unlink " + path + (open_anywhere(inode_at(path)) ? " (open)" : ""));
    const auto [rc, e] = under_fault([&] { return ::unlink(abs(path).c_str()); });
    if (rc != 0) {
      failed_under_faults("unlink " + path, e);
      if (kind_on_mount(path) == 0) names_.erase(path);
    } else {
      names_.erase(path);
    }
    check_touched({path});
  }

  void op_mkdir() {
    std::vector<std::string> parents;
    for (const auto& d : dirs()) {
      if (depth_of(d) < kMaxDepth) parents.push_back(d);
    }
    const auto path = child_name(any_of(parents), true);
    note("mkdir " + path);
    const auto [rc, e] = under_fault([&] { return ::mkdir(abs(path).c_str(), 0755); });
    if (names_.contains(path)) {
      if (rc == 0) fail("mkdir of the existing " + path + " succeeded");
      if (e != EEXIST && !armed_after_failure(e, "mkdir")) fail("mkdir of the existing " + path + ": " + errno_text(e));
    } else if (rc != 0) {
      failed_under_faults("mkdir " + path, e);
      if (kind_on_mount(path) == 'd') names_[path] = new_dir();
    } else {
      names_[path] = new_dir();
    }
    check_touched({path});
  }

  void op_rmdir() {
    auto ds = dirs();
    ds.erase(ds.begin());
    const auto path = any_of(ds);
    const bool empty = list_model(path).empty();
    note("rmdir " + path + (empty ? "" : " (not empty)"));
    const auto [rc, e] = under_fault([&] { return ::rmdir(abs(path).c_str()); });
    if (!empty) {
      if (rc == 0) fail("rmdir of the non-empty " + path + " succeeded");
      if (e != ENOTEMPTY && e != EEXIST && !armed_after_failure(e, "rmdir")) {
        fail("rmdir of the non-empty " + path + ": " + errno_text(e));
      }
    } else if (rc != 0) {
      failed_under_faults("rmdir " + path, e);
      if (kind_on_mount(path) == 0) names_.erase(path);
    } else {
      names_.erase(path);
    }
    check_touched({path});
  }

  // A whole file written anew through its own descriptor, the way editors save: open with
  // O_TRUNC, write, close.
  void op_write_whole() {
    const auto path = any_of(files());
    auto ino = inode_at(path);
    const std::string bytes = random_bytes(pick(200'000));
    note(fmt::format("rewrite {} with {} bytes", path, bytes.size()));
    const std::string before = ino->data;
    maybe_arm_fault();
    const int fd = ::open(abs(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    int e = errno;
    if (fd < 0) {
      disarm();
      failed_under_faults("open " + path, e);
      adopt_path(path, {before, std::string()});
      check_touched({path});
      return;
    }
    ino->data.clear();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        e = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
      ino->data = bytes.substr(0, done);
    }
    const bool written = done == bytes.size();
    const int rc = ::close(fd);
    const int close_errno = errno;
    disarm();
    if (!written) {
      failed_under_faults("write " + path, e);
      commit_failed(*ino);
      adopt_path(path, {std::string(), ino->data, bytes});
    } else if (rc != 0) {
      failed_under_faults("close " + path, close_errno);
      commit_failed(*ino);
      after_failed_commit(ino);
      return;
    } else {
      commit_done(*ino);
    }
    check_touched({path});
    for (const auto& h : handles_) {
      if (h.ino == ino) check_handle(h);
    }
  }

  void close_all() {
    while (!handles_.empty()) {
      Handle h = handles_.back();
      handles_.pop_back();
      if (::close(h.fd) != 0) fail(fmt::format("final close of {}: {}", h.opened_as, errno_text(errno)));
      commit_done(*h.ino);
    }
  }

  // The test's folder starts empty: leftovers of an earlier run are removed first.
  void clean_mount() {
    if (!list_mount("").empty()) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(s_.mount)) std::filesystem::remove_all(entry, ec);
      if (!list_mount("").empty()) fail("the mounted folder is not empty and cannot be emptied");
    }
  }

  // manifest: one line per entry, "D<TAB>path" or "F<TAB>path<TAB>blob[<TAB>blob...]" (the first
  // blob is the content the model expects, the others contents a failed commit may have left).
  void write_model() {
    std::filesystem::create_directories(s_.model_out / "blobs");
    std::ofstream manifest(s_.model_out / "manifest");
    int blob = 0;
    auto put_blob = [&](const std::string& data) {
      const std::string name = fmt::format("{}", blob++);
      std::ofstream(s_.model_out / "blobs" / name, std::ios::binary) << data;
      return name;
    };
    for (const auto& [p, i] : names_) {
      if (i->dir) {
        manifest << "D\t" << p << '\n';
        continue;
      }
      manifest << "F\t" << p << '\t' << put_blob(i->data);
      for (const auto& u : i->uncertain) manifest << '\t' << put_blob(u);
      manifest << '\n';
    }
    if (!manifest.flush()) fail("cannot write the model to " + s_.model_out.string());
  }

  const RunSettings& s_;
  std::mt19937_64 rng_;
  FaultControl faults_;
  bool armed_ = false;
  int armed_cuts_ = 0;  // the armed rule cuts this many object-read bodies short
  std::uint64_t step_ = 0;
  std::uint64_t reconciled_ = 0;
  std::uint64_t faults_armed_ = 0;
  std::map<std::string, InodeRef> names_;
  std::vector<Handle> handles_;
  std::deque<std::string> trace_;
  // Operations shown with a failure (RANDOM_OPS_TRACE widens it).
  std::size_t trace_limit_ = std::getenv("RANDOM_OPS_TRACE") ? std::strtoul(std::getenv("RANDOM_OPS_TRACE"), nullptr, 10) : 30;
};

}  // namespace

int run(const RunSettings& settings) {
  Driver driver(settings);
  return driver.run();
}

}  // namespace qoz::randomops
