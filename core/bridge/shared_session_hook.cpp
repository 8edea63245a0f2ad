#include "core/bridge/shared_session_hook.hpp"

#include "core/bridge/blocking_entry.hpp"

namespace qoz::fs::bridge {

bool SharedSessionSlot::install(std::shared_ptr<SharedSessionHook> hook) {
  std::shared_ptr<SharedSessionHook> expected;
  return hook && hook_.compare_exchange_strong(expected, std::move(hook));
}

bool SharedSessionSlot::installed() const { return get() != nullptr; }

std::shared_ptr<SharedSessionHook> SharedSessionSlot::get() const { return hook_.load(); }

boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> SharedSessionSlot::check(
    NcLocation location, std::uint64_t ino) {
  auto hook = get();
  if (!hook || !hook->engaged()) co_return std::shared_ptr<RandomReadWriteStream>();
  auto guard = co_await mutex_->lock();
  co_return co_await hook->check(std::move(location), ino);
}

boost::asio::awaitable<std::expected<bool, FsError>> SharedSessionSlot::release(
    NcLocation location, std::uint64_t ino, std::shared_ptr<RandomReadWriteStream> stream) {
  auto hook = get();
  if (!hook || !hook->engaged()) co_return false;
  auto guard = co_await mutex_->lock();
  co_return co_await hook->release(std::move(location), ino, std::move(stream));
}

void SharedSessionSlot::close_at_shutdown(const boost::asio::any_io_executor& runtime, bool shutdown) {
  auto hook = get();
  if (!hook) return;
  // A hook busy in another task is not waited for; a refused blocking entry logs its own refusal.
  auto guard = base::Mutex::try_lock_owned(mutex_);
  if (!guard) return;
  (void)block_on_runtime(runtime, hook->close(shutdown));
}

}  // namespace qoz::fs::bridge
