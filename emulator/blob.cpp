#include "emulator/blob.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <system_error>

#include <isa-l/crc.h>

#include "base/crc.hpp"
#include "base/uuid.hpp"

namespace qoz::emulator {
namespace fs = std::filesystem;

std::uint32_t crc32c_update(std::uint32_t crc, std::span<const char> bytes) {
  if (bytes.empty()) return crc;
  // ISA-L's iSCSI CRC takes and returns the register without the final inversion.
  const auto reg = crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                               static_cast<int>(bytes.size()), ~crc);
  return ~reg;
}

namespace {

// Reflected CRC-32C polynomial.
constexpr std::uint32_t kCrc32cPoly = 0x82F63B78u;

// a * b modulo the polynomial, both in the reflected bit order.
std::uint32_t crc32c_multiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kCrc32cPoly : b >> 1;
  }
  return product;
}

// x^(8 * len) modulo the polynomial, by repeated squaring of x^8.
std::uint32_t crc32c_shift_of(std::uint64_t len) {
  std::uint32_t result = 1u << 31;  // x^0
  std::uint32_t square = 1u << 23;  // x^8
  for (; len != 0; len >>= 1) {
    if (len & 1) result = crc32c_multiply(square, result);
    square = crc32c_multiply(square, square);
  }
  return result;
}

}  // namespace

std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
  if (len_b == 0) return crc_a;
  return crc32c_multiply(crc32c_shift_of(len_b), crc_a) ^ crc_b;
}

std::span<const char> Blob::memory_at(std::uint64_t offset) const {
  const char* mem = data();
  if (mem == nullptr || offset >= size()) return {};
  return std::span<const char>(mem + offset, static_cast<std::size_t>(size() - offset));
}

namespace {

void update_checksums(Checksums& sums, std::span<const char> bytes) {
  sums.crc64 = base::crc64_update(sums.crc64, std::string_view(bytes.data(), bytes.size()));
  // ISA-L takes an int length.
  std::span<const char> rest = bytes;
  while (!rest.empty()) {
    const auto n = std::min<std::size_t>(rest.size(), 1u << 30);
    sums.crc32c = crc32c_update(sums.crc32c, rest.first(n));
    rest = rest.subspan(n);
  }
  sums.size += bytes.size();
}

}  // namespace

// Computes the checksums of committed pieces in order on its own thread.
class ChecksumWorker {
 public:
  explicit ChecksumWorker(Checksums& sums) : sums_(sums), thread_([this] { run(); }) {}
  ~ChecksumWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void push(std::span<const char> bytes) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(bytes);
    }
    changed_.notify_all();
  }
  void drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const auto bytes = queue_.front();
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      update_checksums(sums_, bytes);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  Checksums& sums_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::span<const char>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

BlobWriter::BlobWriter() = default;
BlobWriter::~BlobWriter() = default;

void BlobWriter::checksum_in_background() {
  if (!worker_) worker_ = std::make_unique<ChecksumWorker>(sums_);
}

void BlobWriter::drain() {
  if (worker_) worker_->drain();
}

const Checksums& BlobWriter::checksums() {
  drain();
  return sums_;
}

void BlobWriter::add_checksums(std::span<const char> bytes) {
  drain();
  update_checksums(sums_, bytes);
}

bool BlobWriter::write(std::span<const char> bytes) {
  if (bytes.empty()) return true;
  if (!worker_) {
    add_checksums(bytes);
    return store(bytes);
  }
  // Copied in pieces into the writer's own memory: the helper thread checksums each piece while
  // the next one is copied (assembling a large object costs one pass over the bytes, not two).
  constexpr std::size_t kPiece = 1 << 20;
  while (!bytes.empty()) {
    const auto room = prepare(std::min(bytes.size(), kPiece));
    if (room.empty()) return false;
    std::memcpy(room.data(), bytes.data(), room.size());
    if (!commit(room.size())) return false;
    bytes = bytes.subspan(room.size());
  }
  return true;
}

std::span<char> BlobWriter::prepare(std::size_t n) {
  prepared_ = room(n);
  return prepared_;
}

std::span<char> BlobWriter::room(std::size_t n) {
  if (staging_.size() < n) staging_.resize(n);
  return std::span<char>(staging_.data(), n);
}

bool BlobWriter::commit(std::size_t n) {
  if (n == 0) return true;
  if (worker_) {
    worker_->push(std::span<const char>(prepared_.data(), n));
  } else {
    add_checksums(std::span<const char>(prepared_.data(), n));
  }
  return store_prepared(n);
}

namespace {

// Memory for object contents. Large regions are mapped on their own and grow with mremap, without
// copying. They are deliberately not advised for transparent huge pages: where the kernel compacts
// memory at fault time for such advice (the usual "madvise" defrag setting), touching a fresh 8 MiB
// part stalls for tens of milliseconds and a fresh 1 GiB object for seconds once the page cache
// fills memory, while ordinary pages cost a steady fraction of that.
class Region {
 public:
  static constexpr std::size_t kMapThreshold = 1 << 20;
  Region() = default;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  Region(Region&& o) noexcept { *this = std::move(o); }
  Region& operator=(Region&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(capacity_, o.capacity_);
    std::swap(mapped_, o.mapped_);
    return *this;
  }
  ~Region() { release(); }

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  bool mapped() const { return mapped_; }

  // Faults in the pages of the first `n` bytes in one call instead of one fault per page as they
  // are first written (pages already present cost nothing). Kernels without the advice get one
  // touch per page.
  void populate(std::size_t n) {
    n = std::min(n, capacity_);
    if (!mapped_ || n == 0) return;
    if (::madvise(data_, n, MADV_POPULATE_WRITE) == 0) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t at = 0; at < n; at += page) static_cast<volatile char*>(data_)[at] = 0;
  }

  // Keeps the first `used` bytes; false when the memory is not there.
  bool grow(std::size_t wanted, std::size_t used) {
    if (wanted <= capacity_) return true;
    if (wanted >= kMapThreshold) {
      const std::size_t step = 2 << 20;  // whole steps, so that pooled regions fit more objects
      const std::size_t size = (wanted + step - 1) / step * step;
      void* p = nullptr;
      if (mapped_) {
        p = ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
      } else {
        p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      }
      if (p == MAP_FAILED) return false;
      if (!mapped_ && used > 0) std::memcpy(p, data_, used);
      if (!mapped_) std::free(data_);
      data_ = static_cast<char*>(p);
      capacity_ = size;
      mapped_ = true;
      return true;
    }
    void* p = std::realloc(data_, wanted);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    capacity_ = wanted;
    return true;
  }

 private:
  void release() {
    if (mapped_) {
      ::munmap(data_, capacity_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
  }
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace

class RegionPool {
 public:
  static constexpr std::size_t kMaxBytes = 4ull << 30;

  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  // Adds fresh regions of `region_size` bytes, faulted in, until `total` bytes are kept or the cap
  // is reached; answers the bytes added.
  std::size_t stock(std::size_t total, std::size_t region_size) {
    std::size_t added = 0;
    while (added + region_size <= total) {
      {
        std::lock_guard lock(mutex_);
        if (bytes_ + region_size > kMaxBytes) break;
      }
      Region region;
      if (!region.grow(region_size, 0)) break;
      region.populate(region.capacity());
      added += region.capacity();
      give(std::move(region));
    }
    return added;
  }

  // The smallest kept region that holds `wanted` bytes, else the largest one (to be grown).
  Region take(std::size_t wanted) {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      const bool fits = it->capacity() >= wanted;
      if (best == free_.end() || (fits && (best->capacity() < wanted || it->capacity() < best->capacity())) ||
          (!fits && best->capacity() < wanted && it->capacity() > best->capacity())) {
        best = it;
      }
    }
    Region out = std::move(*best);
    free_.erase(best);
    bytes_ -= out.capacity();
    return out;
  }

  void give(Region region) {
    if (!region.mapped()) return;
    std::lock_guard lock(mutex_);
    if (bytes_ + region.capacity() > kMaxBytes) return;
    bytes_ += region.capacity();
    free_.push_back(std::move(region));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Region> free_;
  std::size_t bytes_ = 0;
};

namespace {

class MemoryBlob final : public Blob {
 public:
  MemoryBlob(Region data, std::size_t size, std::weak_ptr<RegionPool> pool = {})
      : data_(std::move(data)), size_(size), pool_(std::move(pool)) {}
  ~MemoryBlob() override {
    if (auto pool = pool_.lock()) pool->give(std::move(data_));
  }
  std::uint64_t size() const override { return size_; }
  const char* data() const override { return size_ == 0 ? "" : data_.data(); }
  bool read(std::uint64_t offset, std::span<char> out) const override {
    if (offset > size_ || out.size() > size_ - offset) return false;
    if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
    return true;
  }

 private:
  Region data_;
  std::size_t size_;
  std::weak_ptr<RegionPool> pool_;
};

std::shared_ptr<MemoryBlob> memory_blob(std::string_view bytes) {
  Region region;
  if (!bytes.empty()) {
    if (!region.grow(bytes.size(), 0)) throw std::bad_alloc();
    std::memcpy(region.data(), bytes.data(), bytes.size());
  }
  return std::make_shared<MemoryBlob>(std::move(region), bytes.size());
}

class FileBlob final : public Blob {
 public:
  FileBlob(fs::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  ~FileBlob() override {
    if (discard_.load()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  std::uint64_t size() const override { return size_; }
  const fs::path* file() const override { return &path_; }
  bool read(std::uint64_t offset, std::span<char> out) const override {
    if (offset > size_ || out.size() > size_ - offset) return false;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < out.size()) {
      const auto n = ::pread(fd, out.data() + done, out.size() - done,
                             static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
  }
  void discard_when_unused() const override { discard_.store(true); }

 private:
  fs::path path_;
  std::uint64_t size_;
  mutable std::atomic<bool> discard_{false};
};

// Parts laid end to end, served where they are.
class JoinedBlob final : public Blob {
 public:
  explicit JoinedBlob(std::vector<BlobPtr> parts) : parts_(std::move(parts)) {
    starts_.reserve(parts_.size());
    for (const auto& p : parts_) {
      starts_.push_back(size_);
      size_ += p->size();
    }
  }
  std::uint64_t size() const override { return size_; }
  std::span<const char> memory_at(std::uint64_t offset) const override {
    if (offset >= size_) return {};
    const auto i = part_at(offset);
    return parts_[i]->memory_at(offset - starts_[i]);
  }
  bool read(std::uint64_t offset, std::span<char> out) const override {
    if (offset > size_ || out.size() > size_ - offset) return false;
    while (!out.empty()) {
      const auto i = part_at(offset);
      const auto within = offset - starts_[i];
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), parts_[i]->size() - within));
      if (!parts_[i]->read(within, out.first(n))) return false;
      out = out.subspan(n);
      offset += n;
    }
    return true;
  }
  void discard_when_unused() const override {
    for (const auto& p : parts_) p->discard_when_unused();
  }

 private:
  // The part that holds `offset` (< size_); parts are never empty.
  std::size_t part_at(std::uint64_t offset) const {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    return static_cast<std::size_t>(it - starts_.begin()) - 1;
  }
  std::vector<BlobPtr> parts_;
  std::vector<std::uint64_t> starts_;
  std::uint64_t size_ = 0;
};

// Grows an uninitialised buffer (no zero-filling of large objects), sized up front when the
// length is announced.
class MemoryWriter final : public BlobWriter {
 public:
  MemoryWriter(std::uint64_t size_hint, std::shared_ptr<RegionPool> pool) : pool_(std::move(pool)) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, 64ull << 30));
    if (wanted >= Region::kMapThreshold) data_ = pool_->take(wanted);
    ok_ = data_.grow(wanted, 0);
    // The announced size will be written: fault in what the pool did not supply in one go. Not
    // for very large announcements, which a peer may make and never send.
    if (ok_ && wanted <= kPopulateLimit) data_.populate(wanted);
    if (ok_ && wanted >= kBackgroundThreshold) checksum_in_background();
  }
  ~MemoryWriter() override {
    drain();
    pool_->give(std::move(data_));
  }
  std::expected<BlobPtr, std::string> finish() override {
    drain();
    if (!ok_) return std::unexpected(std::string("out of memory for the object"));
    return std::make_shared<MemoryBlob>(std::move(data_), size_, pool_);
  }

 protected:
  std::span<char> room(std::size_t n) override {
    // Within the announced size, never more than is left of it: no growth past the end.
    if (size_ < data_.capacity()) n = std::min(n, data_.capacity() - size_);
    else if (!reserve(size_ + n)) return {};
    return std::span<char>(data_.data() + size_, n);
  }
  bool store(std::span<const char> bytes) override {
    if (!reserve(size_ + bytes.size())) return false;
    std::memcpy(data_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
  }
  bool store_prepared(std::size_t n) override {
    size_ += n;
    return ok_;
  }

 private:
  static constexpr std::size_t kBackgroundThreshold = 8 << 20;
  static constexpr std::size_t kPopulateLimit = 256 << 20;

  bool reserve(std::size_t wanted) {
    if (wanted <= data_.capacity()) return true;
    drain();  // the memory may move
    ok_ = ok_ && data_.grow(std::max(wanted, data_.capacity() * 2), size_);
    return ok_;
  }
  std::shared_ptr<RegionPool> pool_;
  Region data_;
  std::size_t size_ = 0;
  bool ok_ = true;
};

// Writes through its own thread: while one staging buffer goes to the file, the next fills from the
// network. Errors of the thread surface at the next store or at finish().
class FileWriter final : public BlobWriter {
 public:
  FileWriter(fs::path tmp, fs::path final_path) : tmp_(std::move(tmp)), final_(std::move(final_path)) {
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) error_ = std::string("cannot create ") + tmp_.string() + ": " + std::strerror(errno);
  }
  ~FileWriter() override {
    stop_thread();
    if (fd_ >= 0) ::close(fd_);
    if (!finished_) {
      std::error_code ec;
      fs::remove(tmp_, ec);
    }
  }
  std::expected<BlobPtr, std::string> finish() override {
    wait_idle();
    stop_thread();
    if (const auto e = error(); !e.empty()) return std::unexpected(e);
    if (::close(fd_) != 0) {
      fd_ = -1;
      return std::unexpected(std::string("cannot close ") + tmp_.string());
    }
    fd_ = -1;
    std::error_code ec;
    fs::rename(tmp_, final_, ec);
    if (ec) return std::unexpected("cannot rename " + tmp_.string() + ": " + ec.message());
    finished_ = true;
    return std::make_shared<FileBlob>(final_, checksums().size);
  }

 protected:
  std::span<char> room(std::size_t n) override {
    // The other buffer may still be on its way to the file.
    current_ = 1 - current_;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pending_[current_]; });
    if (buffers_[current_].size() < n) buffers_[current_].resize(n);
    return std::span<char>(buffers_[current_].data(), n);
  }
  bool store_prepared(std::size_t n) override {
    {
      std::lock_guard lock(mutex_);
      if (!error_.empty()) return false;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      pending_[current_] = true;
      queue_.push_back({current_, n});
    }
    changed_.notify_all();
    return true;
  }
  bool store(std::span<const char> bytes) override {
    wait_idle();
    if (!error().empty()) return false;
    return write_all(bytes);
  }

 private:
  struct Job {
    int buffer;
    std::size_t size;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const auto job = queue_.front();
      lock.unlock();
      const bool ok = write_all(std::span<const char>(buffers_[job.buffer].data(), job.size));
      lock.lock();
      queue_.pop_front();
      pending_[job.buffer] = false;
      if (!ok && error_.empty()) error_ = std::string("cannot write ") + tmp_.string() + ": " + std::strerror(errno);
      changed_.notify_all();
    }
  }

  bool write_all(std::span<const char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty(); });
  }

  void stop_thread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  fs::path tmp_;
  fs::path final_;
  int fd_ = -1;
  bool finished_ = false;
  std::vector<char> buffers_[2];
  bool pending_[2] = {false, false};
  int current_ = 1;
  std::deque<Job> queue_;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  std::string error_;
};

bool write_fd(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends all of `part` at the file position of `out`: inside the kernel when the part is a file
// (shared extents where the file system offers them), else through a buffer.
bool copy_into(int out, const Blob& part) {
  std::uint64_t done = 0;
  if (const auto* path = part.file()) {
    const int in = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    loff_t at = 0;
    while (done < part.size()) {
      const auto n = ::copy_file_range(in, &at, out, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(part.size() - done, 1u << 30)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // not offered here (or a short source): the buffered path finishes
      done += static_cast<std::uint64_t>(n);
    }
    ::close(in);
  }
  std::vector<char> chunk;
  while (done < part.size()) {
    if (const auto run = part.memory_at(done); !run.empty()) {
      if (!write_fd(out, run)) return false;
      done += run.size();
      continue;
    }
    chunk.resize(1 << 20);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(part.size() - done, chunk.size()));
    if (!part.read(done, std::span<char>(chunk.data(), n)) || !write_fd(out, std::span<const char>(chunk.data(), n))) {
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

BlobFactory::BlobFactory(fs::path data_dir)
    : data_dir_(std::move(data_dir)), pool_(std::make_shared<RegionPool>()) {}

std::unique_ptr<BlobWriter> BlobFactory::writer(std::uint64_t size_hint) const {
  if (!on_disk()) return std::make_unique<MemoryWriter>(size_hint, pool_);
  const auto name = base::uuid_v4();
  return std::make_unique<FileWriter>(tmp_dir() / (name + ".part"), blobs_dir() / name);
}

std::uint64_t BlobFactory::reserve_memory(std::uint64_t bytes, std::uint64_t region_size) const {
  if (on_disk() || region_size < Region::kMapThreshold) return 0;
  return pool_->stock(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, RegionPool::kMaxBytes)),
                      static_cast<std::size_t>(std::min<std::uint64_t>(region_size, RegionPool::kMaxBytes)));
}

std::uint64_t BlobFactory::pooled_bytes() const { return pool_->bytes(); }

BlobPtr BlobFactory::from_string(std::string data) const {
  if (!on_disk()) return memory_blob(data);
  auto w = writer(data.size());
  w->write(data);
  auto blob = w->finish();
  if (!blob) return nullptr;
  return *blob;
}

std::expected<BlobPtr, std::string> BlobFactory::duplicate(const BlobPtr& blob) const {
  if (blob->data() != nullptr || blob->file() == nullptr) return blob;
  const auto name = base::uuid_v4();
  const auto tmp = tmp_dir() / (name + ".part");
  std::error_code ec;
  fs::copy_file(*blob->file(), tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("cannot copy " + blob->file()->string() + ": " + ec.message());
  fs::rename(tmp, blobs_dir() / name, ec);
  if (ec) return std::unexpected("cannot rename " + tmp.string() + ": " + ec.message());
  return std::make_shared<FileBlob>(blobs_dir() / name, blob->size());
}

BlobPtr BlobFactory::open_existing(const std::string& name) const {
  std::error_code ec;
  const auto path = blobs_dir() / name;
  const auto size = fs::file_size(path, ec);
  if (ec) return nullptr;
  return std::make_shared<FileBlob>(path, size);
}

BlobPtr BlobFactory::empty() {
  static const BlobPtr kEmpty = memory_blob({});
  return kEmpty;
}

std::expected<std::pair<BlobPtr, Checksums>, std::string> BlobFactory::join(std::span<const Piece> pieces) const {
  Checksums sums;
  std::vector<BlobPtr> parts;
  for (const auto& p : pieces) {
    if (p.sums.size == 0) continue;
    if (p.blob->size() != p.sums.size) return std::unexpected(std::string("a part's size differs from its record"));
    sums.crc64 = base::crc64_combine(sums.crc64, p.sums.crc64, p.sums.size);
    sums.crc32c = crc32c_combine(sums.crc32c, p.sums.crc32c, p.sums.size);
    sums.size += p.sums.size;
    parts.push_back(p.blob);
  }
  if (parts.empty()) return std::pair{empty(), sums};
  if (!on_disk()) {
    if (parts.size() == 1) return std::pair{parts.front(), sums};
    return std::pair{BlobPtr(std::make_shared<JoinedBlob>(std::move(parts))), sums};
  }
  const auto name = base::uuid_v4();
  const auto tmp = tmp_dir() / (name + ".part");
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected("cannot create " + tmp.string() + ": " + std::strerror(errno));
  auto fail = [&](std::string what) -> std::unexpected<std::string> {
    ::close(out);
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected(std::move(what));
  };
  for (const auto& part : parts) {
    if (!copy_into(out, *part)) return fail("cannot join the parts into " + tmp.string() + ": " + std::strerror(errno));
  }
  if (::close(out) != 0) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected("cannot close " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, blobs_dir() / name, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected("cannot rename " + tmp.string() + ": " + ec.message());
  }
  return std::pair{BlobPtr(std::make_shared<FileBlob>(blobs_dir() / name, sums.size)), sums};
}

std::expected<BlobPtr, std::string> finish_blob(BlobWriter& writer) {
  if (writer.checksums().size == 0) return BlobFactory::empty();
  return writer.finish();
}

bool append_range(BlobWriter& to, const Blob& from, std::uint64_t begin, std::uint64_t end) {
  // Runs in memory are written from where they are.
  while (begin < end) {
    const auto run = from.memory_at(begin);
    if (run.empty()) break;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(run.size(), end - begin));
    if (!to.write(run.first(n))) return false;
    begin += n;
  }
  if (begin >= end) return true;
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, 1 << 20)));
  for (std::uint64_t pos = begin; pos < end;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, chunk.size()));
    if (!from.read(pos, std::span<char>(chunk.data(), n)) || !to.write(std::span<const char>(chunk.data(), n))) {
      return false;
    }
    pos += n;
  }
  return true;
}

std::string blob_file_name(const Blob& blob) {
  if (const auto* path = blob.file()) return path->filename().string();
  return {};
}

}  // namespace qoz::emulator
