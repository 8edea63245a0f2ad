#include "platform/fsp/fuse3/read_buffers.hpp"

#include <mutex>
#include <vector>

namespace qoz::platform::fsp::fuse3 {

struct ReadBuffers::Shared {
  mutable std::mutex mutex;
  std::vector<std::byte*> free;

  ~Shared() {
    for (std::byte* b : free) delete[] b;
  }

  void give_back(std::byte* buffer) {
    {
      std::lock_guard lock(mutex);
      if (free.size() < kKept) {
        free.push_back(buffer);
        return;
      }
    }
    delete[] buffer;
  }
};

ReadBuffers::ReadBuffers() : shared_(std::make_shared<Shared>()) { shared_->free.reserve(kKept); }

std::shared_ptr<std::byte[]> ReadBuffers::take(std::size_t size) {
  if (size <= kSmallSize || size > kPooledSize) return std::make_shared_for_overwrite<std::byte[]>(size);
  std::byte* buffer = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->free.empty()) {
      buffer = shared_->free.back();
      shared_->free.pop_back();
    }
  }
  if (buffer == nullptr) buffer = new std::byte[kPooledSize];
  return std::shared_ptr<std::byte[]>(buffer, [owner = shared_](std::byte* b) { owner->give_back(b); });
}

std::size_t ReadBuffers::kept() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->free.size();
}

}  // namespace qoz::platform::fsp::fuse3
