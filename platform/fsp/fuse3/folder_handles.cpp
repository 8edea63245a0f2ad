#include "platform/fsp/fuse3/folder_handles.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_name.hpp"

namespace qoz::platform::fsp::fuse3 {

FolderHandles::FolderHandles(CloseFn close) : close_(std::move(close)) {}

FolderHandles::~FolderHandles() {
  std::unordered_map<std::uint64_t, Entry> left;
  {
    std::lock_guard lock(table_.mutex);
    table_.stopping = true;
    left.swap(table_.by_node);
  }
  table_.changed.notify_all();
  if (closer_.joinable()) closer_.join();
  // `left` closes the handles as it goes, outside the mutex.
}

FolderHandles::Clock::duration FolderHandles::idle_limit_from_seconds(double seconds) noexcept {
  const std::chrono::duration<double> period(seconds);
  if (!(period.count() > 0)) return Clock::duration::zero();
  if (period >= std::chrono::duration<double>(kLongestIdleLimit)) return kLongestIdleLimit;
  return std::chrono::duration_cast<Clock::duration>(period);
}

void FolderHandles::set_idle_limit(Clock::duration limit) {
  {
    std::lock_guard lock(table_.mutex);
    table_.idle_limit = std::clamp(limit, Clock::duration::zero(), kLongestIdleLimit);
  }
  table_.changed.notify_all();  // the closer looks at its deadlines again
}

void FolderHandles::keep(std::uint64_t node, PVOID context, std::u16string path) {
  auto held = std::make_shared<const Held>(context, std::move(path), close_);
  std::shared_ptr<const Held> pushed_out;
  {
    std::lock_guard lock(table_.mutex);
    if (table_.idle_limit == Clock::duration::zero() || table_.stopping ||
        table_.by_node.contains(node)) {
      // `held` stays here and closes the handle on return, outside the mutex.
    } else {
      if (table_.by_node.size() >= kLimit) {
        auto oldest = std::min_element(table_.by_node.begin(), table_.by_node.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        pushed_out = std::move(oldest->second.held);
        table_.by_node.erase(oldest);
      }
      table_.by_node.emplace(node, Entry{std::move(held), Clock::now()});
      if (!closer_.joinable()) closer_ = std::thread([this] { close_idle(); });
    }
  }
  table_.changed.notify_all();
}

std::shared_ptr<const FolderHandles::Held> FolderHandles::use(std::uint64_t node) {
  std::shared_ptr<const Held> idle;
  std::lock_guard lock(table_.mutex);
  auto it = table_.by_node.find(node);
  if (it == table_.by_node.end()) return nullptr;
  const auto now = Clock::now();
  if (now - it->second.used >= table_.idle_limit) {
    // Past its idle limit, whether or not the closer has come round to it yet.
    idle = std::move(it->second.held);
    table_.by_node.erase(it);
    return nullptr;  // `idle` closes it after the mutex is released
  }
  it->second.used = now;
  return it->second.held;
}

void FolderHandles::drop(std::uint64_t node) {
  std::shared_ptr<const Held> dropped;
  std::lock_guard lock(table_.mutex);
  auto it = table_.by_node.find(node);
  if (it == table_.by_node.end()) return;
  dropped = std::move(it->second.held);
  table_.by_node.erase(it);
  // `dropped` is declared before the lock: the handle closes after the mutex is released.
}

void FolderHandles::drop_if(const std::function<bool(std::uint64_t node)>& which) {
  std::vector<std::shared_ptr<const Held>> dropped;
  std::lock_guard lock(table_.mutex);
  for (auto it = table_.by_node.begin(); it != table_.by_node.end();) {
    if (which(it->first)) {
      dropped.push_back(std::move(it->second.held));
      it = table_.by_node.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t FolderHandles::size() const {
  std::lock_guard lock(table_.mutex);
  return table_.by_node.size();
}

void FolderHandles::close_idle() {
  base::set_current_thread_name("qoz-fuse-folders");
  std::unique_lock lock(table_.mutex);
  while (!table_.stopping) {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<const Held>> idle;
    std::optional<Clock::time_point> next;
    for (auto it = table_.by_node.begin(); it != table_.by_node.end();) {
      const auto due = it->second.used + table_.idle_limit;
      if (due <= now) {
        idle.push_back(std::move(it->second.held));
        it = table_.by_node.erase(it);
      } else {
        next = next ? std::min(*next, due) : due;
        ++it;
      }
    }
    if (!idle.empty()) {
      lock.unlock();
      idle.clear();  // closes them
      lock.lock();
      continue;
    }
    if (next) {
      table_.changed.wait_until(lock, *next);
    } else {
      table_.changed.wait(lock);
    }
  }
}

}  // namespace qoz::platform::fsp::fuse3
