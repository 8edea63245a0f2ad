#include "emulator/blob.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

bool BlobWriter::write(std::span<const char> bytes) {
  if (bytes.empty()) return true;
  sums_.crc64 = base::crc64_update(sums_.crc64, std::string_view(bytes.data(), bytes.size()));
  // ISA-L takes an int length.
  std::span<const char> rest = bytes;
  while (!rest.empty()) {
    const auto n = std::min<std::size_t>(rest.size(), 1u << 30);
    sums_.crc32c = crc32c_update(sums_.crc32c, rest.first(n));
    rest = rest.subspan(n);
  }
  sums_.size += bytes.size();
  return store(bytes);
}

namespace {

class MemoryBlob final : public Blob {
 public:
  explicit MemoryBlob(std::string data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  const char* data() const override { return data_.data(); }
  bool read(std::uint64_t offset, std::span<char> out) const override {
    if (offset > data_.size() || out.size() > data_.size() - offset) return false;
    std::memcpy(out.data(), data_.data() + offset, out.size());
    return true;
  }

 private:
  std::string data_;
};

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

class MemoryWriter final : public BlobWriter {
 public:
  explicit MemoryWriter(std::uint64_t size_hint) {
    data_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, 8ull << 30)));
  }
  std::expected<BlobPtr, std::string> finish() override {
    return std::make_shared<MemoryBlob>(std::move(data_));
  }

 protected:
  bool store(std::span<const char> bytes) override {
    data_.append(bytes.data(), bytes.size());
    return true;
  }

 private:
  std::string data_;
};

class FileWriter final : public BlobWriter {
 public:
  FileWriter(fs::path tmp, fs::path final_path) : tmp_(std::move(tmp)), final_(std::move(final_path)) {
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) error_ = std::string("cannot create ") + tmp_.string() + ": " + std::strerror(errno);
  }
  ~FileWriter() override {
    if (fd_ >= 0) ::close(fd_);
    if (!finished_) {
      std::error_code ec;
      fs::remove(tmp_, ec);
    }
  }
  std::expected<BlobPtr, std::string> finish() override {
    if (!error_.empty()) return std::unexpected(error_);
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
  bool store(std::span<const char> bytes) override {
    if (!error_.empty()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = std::string("cannot write ") + tmp_.string() + ": " + std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  fs::path tmp_;
  fs::path final_;
  int fd_ = -1;
  bool finished_ = false;
  std::string error_;
};

}  // namespace

BlobFactory::BlobFactory(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

std::unique_ptr<BlobWriter> BlobFactory::writer(std::uint64_t size_hint) const {
  if (!on_disk()) return std::make_unique<MemoryWriter>(size_hint);
  const auto name = base::uuid_v4();
  return std::make_unique<FileWriter>(tmp_dir() / (name + ".part"), blobs_dir() / name);
}

BlobPtr BlobFactory::from_string(std::string data) const {
  if (!on_disk()) return std::make_shared<MemoryBlob>(std::move(data));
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
  static const BlobPtr kEmpty = std::make_shared<MemoryBlob>(std::string{});
  return kEmpty;
}

std::string blob_file_name(const Blob& blob) {
  if (const auto* path = blob.file()) return path->filename().string();
  return {};
}

}  // namespace qoz::emulator
