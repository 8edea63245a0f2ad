// Buffers for large reads and writes, kept for reuse.
//
// Why: a read of up to 1 MiB (more where the kernel allows larger requests) needs a buffer the callback fills and the kernel is handed later, a
// write one that keeps its bytes until the callback answered. A fresh allocation of that size
// comes from new pages, and touching them (a page fault per 4 KiB) costs about as much as the
// copy itself; a buffer used before costs nothing of that.
//
// What callers can rely on: `take(size)` answers a buffer of at least `size` bytes whose contents
// are unspecified. Sizes up to the pooled size (kPooledSize unless the constructor says otherwise)
// get a pooled buffer of exactly that size when the size is above kSmallSize, a plain allocation
// otherwise (or when larger); `take_pooled()` always answers a pooled one. A pooled buffer goes
// back to the pool when its last owner drops it, even after the pool's owner is gone (the shared
// state lives as long as a buffer does). Memory bound: at most `kept` free buffers are kept
// (kKept unless the constructor says otherwise); the rest are freed. Thread-safe (one mutex, held
// only to move a pointer).
#pragma once

#include <cstddef>
#include <memory>

namespace qoz::platform::fsp::fuse3 {

class ReadBuffers {
 public:
  static constexpr std::size_t kPooledSize = 1u << 20;  // the largest read the kernel sends
  static constexpr std::size_t kSmallSize = 128u << 10;
  static constexpr std::size_t kKept = 16;
  // How many free buffers of `pooled_size` to keep so that they hold about as much as kKept of
  // kPooledSize (at least 4).
  static std::size_t kept_for(std::size_t pooled_size);

  explicit ReadBuffers(std::size_t pooled_size = kPooledSize, std::size_t kept = kKept);
  std::shared_ptr<std::byte[]> take(std::size_t size);
  std::shared_ptr<std::byte[]> take_pooled();
  std::size_t pooled_size() const { return pooled_size_; }
  // Test seam: free buffers kept now.
  std::size_t kept() const;

 private:
  struct Shared;
  std::size_t pooled_size_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qoz::platform::fsp::fuse3
