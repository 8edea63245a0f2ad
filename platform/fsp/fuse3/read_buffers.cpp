#include "platform/fsp/fuse3/read_buffers.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qoz::platform::fsp::fuse3 {

struct ReadBuffers::Shared {
  explicit Shared(std::size_t keep) : kept(keep) { free.reserve(keep); }
  const std::size_t kept;
  mutable std::mutex mutex;
  std::vector<std::byte*> free;

  ~Shared() {
    for (std::byte* b : free) delete[] b;
  }

  void give_back(std::byte* buffer) {
    {
      std::lock_guard lock(mutex);
      if (free.size() < kept) {
        free.push_back(buffer);
        return;
      }
    }
    delete[] buffer;
  }
};

ReadBuffers::ReadBuffers(std::size_t pooled_size, std::size_t kept)
    : pooled_size_(pooled_size), shared_(std::make_shared<Shared>(kept)) {}

std::size_t ReadBuffers::kept_for(std::size_t pooled_size) {
  return std::max<std::size_t>(4, kKept * kPooledSize / std::max<std::size_t>(pooled_size, 1));
}

std::shared_ptr<std::byte[]> ReadBuffers::take(std::size_t size) {
  if (size <= kSmallSize || size > pooled_size_) return std::make_shared_for_overwrite<std::byte[]>(size);
  return take_pooled();
}

std::shared_ptr<std::byte[]> ReadBuffers::take_pooled() {
  std::byte* buffer = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->free.empty()) {
      buffer = shared_->free.back();
      shared_->free.pop_back();
    }
  }
  if (buffer == nullptr) buffer = new std::byte[pooled_size_];
  return std::shared_ptr<std::byte[]>(buffer, [owner = shared_](std::byte* b) { owner->give_back(b); });
}

std::size_t ReadBuffers::kept() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->free.size();
}

}  // namespace qoz::platform::fsp::fuse3
