// Immutable object contents, in memory or in a file of the data folder, and the writers that
// produce them while computing the checksums every answer carries.
//
// A completed multipart upload is joined without copying in memory: its object blob keeps the part
// blobs in order and serves reads from them (parts are immutable, so sharing them is safe). In a
// data folder every object is one file, joined with copy_file_range(2), because the stored object
// record names a single blob file. Either way the object's checksums are combined from the parts'.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qoz::emulator {

class Blob {
 public:
  virtual ~Blob() = default;
  virtual std::uint64_t size() const = 0;
  // The bytes when they are in memory, else nullptr.
  virtual const char* data() const { return nullptr; }
  // The bytes in memory from `offset` to the end of the run that holds them (the whole rest of a
  // plain memory blob, the rest of one part of a joined one); empty when the bytes are not in
  // memory or `offset` is at or past the end.
  virtual std::span<const char> memory_at(std::uint64_t offset) const;
  // The file when they are on disk, else nullptr.
  virtual const std::filesystem::path* file() const { return nullptr; }
  // Copies [offset, offset + out.size()); false on an I/O error or a range past the end.
  virtual bool read(std::uint64_t offset, std::span<char> out) const = 0;
  // The file goes away with the last reference (the object was replaced or deleted).
  virtual void discard_when_unused() const {}
};
using BlobPtr = std::shared_ptr<const Blob>;

struct Checksums {
  std::uint64_t size = 0;
  std::uint64_t crc64 = 0;
  std::uint32_t crc32c = 0;
};

class ChecksumWorker;

class BlobWriter {
 public:
  BlobWriter();
  virtual ~BlobWriter();
  bool write(std::span<const char> bytes);
  // Room for up to `n` bytes that the caller fills and then commits (receiving straight into the
  // blob saves a copy); prepare/commit pairs and write() may be mixed.
  std::span<char> prepare(std::size_t n);
  bool commit(std::size_t n);
  // Of everything written or committed so far.
  const Checksums& checksums();
  virtual std::expected<BlobPtr, std::string> finish() = 0;

 protected:
  void add_checksums(std::span<const char> bytes);
  // Committed bytes that stay where they are until finish() may be checksummed on a helper thread
  // while the next ones arrive. Writers whose memory may move call drain() before moving it.
  void checksum_in_background();
  void drain();
  // Where prepare() hands out room: a staging buffer unless the writer can offer its own memory.
  virtual std::span<char> room(std::size_t n);
  virtual bool store(std::span<const char> bytes) = 0;
  // Called by commit() for the bytes of the last room().
  virtual bool store_prepared(std::size_t n) { return store(std::span<const char>(staging_.data(), n)); }

 private:
  Checksums sums_;
  std::span<char> prepared_;
  std::vector<char> staging_;
  std::unique_ptr<ChecksumWorker> worker_;
};

class RegionPool;

// Where blobs live: memory, or "<data_dir>/blobs" with temporary files in "<data_dir>/tmp".
class BlobFactory {
 public:
  explicit BlobFactory(std::filesystem::path data_dir);
  bool on_disk() const { return !data_dir_.empty(); }
  std::unique_ptr<BlobWriter> writer(std::uint64_t size_hint) const;
  BlobPtr from_string(std::string data) const;
  // A blob of the same bytes that the caller may own alone (files are duplicated).
  std::expected<BlobPtr, std::string> duplicate(const BlobPtr& blob) const;
  // Blob file of a stored object, by its name inside "blobs".
  BlobPtr open_existing(const std::string& name) const;
  std::filesystem::path blobs_dir() const { return data_dir_ / "blobs"; }
  std::filesystem::path tmp_dir() const { return data_dir_ / "tmp"; }
  static BlobPtr empty();

  struct Piece {
    BlobPtr blob;
    Checksums sums;
  };
  // One blob of `pieces` laid end to end and its checksums (combined from the pieces', not read
  // again): in memory the pieces are shared, not copied; in a data folder they are copied into a
  // new file inside the kernel.
  std::expected<std::pair<BlobPtr, Checksums>, std::string> join(std::span<const Piece> pieces) const;

  // Maps and faults in up to `bytes` of object memory now, in regions of `region_size` bytes (at
  // least 1 MiB), and keeps it for the first new objects: they then cost what replacing an object
  // costs, and a benchmark started after this measures no page faults. Bounded by the cap of kept
  // memory (4 GiB); nothing for a data folder. Answers the bytes reserved.
  std::uint64_t reserve_memory(std::uint64_t bytes, std::uint64_t region_size) const;
  // Memory kept for new objects (freed by deleted or replaced objects, or reserved).
  std::uint64_t pooled_bytes() const;

 private:
  std::filesystem::path data_dir_;
  // Memory of deleted objects, kept for the next ones: fresh memory costs a page fault and zeroing
  // per page, reused memory nothing.
  std::shared_ptr<RegionPool> pool_;
};

// The blob of everything written to `writer`: the shared empty blob when nothing was.
std::expected<BlobPtr, std::string> finish_blob(BlobWriter& writer);
// Appends bytes [begin, end) of `from` to `to`; false when a read or a write fails.
bool append_range(BlobWriter& to, const Blob& from, std::uint64_t begin, std::uint64_t end);

// The name inside "blobs" of a file blob, empty for a memory blob.
std::string blob_file_name(const Blob& blob);

// CRC-32C (Castagnoli), incremental like the base CRCs (0 for empty input).
std::uint32_t crc32c_update(std::uint32_t crc, std::span<const char> bytes);
// The CRC-32C of A followed by B from the CRCs of A and B and the length of B.
std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);

}  // namespace qoz::emulator
