#include "core/scheduler/sync_drive.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/private_loop.hpp"

namespace qoz::fs {

namespace {
// How many drives are open on this thread, innermost last.
thread_local std::size_t t_depth = 0;

// Loops of threads that ended. Another thread that handed a grant to a waiter of such a loop may
// still be inside the loop's post (asio wakes the loop after releasing its lock) when the waiter's
// thread has already run the handler and ended, so a loop is destroyed only a while after its
// thread ended, by a later thread's end.
class LoopGraveyard {
 public:
  void bury(std::deque<std::unique_ptr<boost::asio::io_context>> loops) {
    std::vector<std::unique_ptr<boost::asio::io_context>> expired;  // destroyed outside the lock
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      while (!graves_.empty() && now - graves_.front().since >= kGrace) {
        expired.push_back(std::move(graves_.front().loop));
        graves_.pop_front();
      }
      for (auto& loop : loops) graves_.push_back(Grave{now, std::move(loop)});
    }
  }

 private:
  static constexpr std::chrono::seconds kGrace{1};
  struct Grave {
    std::chrono::steady_clock::time_point since;
    std::unique_ptr<boost::asio::io_context> loop;
  };
  std::mutex mutex_;
  std::deque<Grave> graves_;
};

LoopGraveyard& graveyard() {
  static auto* yard = new LoopGraveyard;  // never destroyed: threads may end during exit
  return *yard;
}

// One loop per depth of drive: a drive entered from inside another one (a blocking wait inside a
// step) runs on a loop of its own, as the outer loop's work keeps that loop from running dry.
// The loops live as long as the thread (see this_thread_loop) and a moment longer (see
// LoopGraveyard).
struct ThreadLoops {
  std::deque<std::unique_ptr<boost::asio::io_context>> all;
  ~ThreadLoops() {
    if (!all.empty()) graveyard().bury(std::move(all));
  }
};

std::deque<std::unique_ptr<boost::asio::io_context>>& loops() {
  thread_local ThreadLoops mine;
  return mine.all;
}
}  // namespace

DrivingThisThread::DrivingThisThread() noexcept : outer_(t_depth++) {}
DrivingThisThread::~DrivingThisThread() { t_depth = outer_; }

bool driving_this_thread() noexcept { return t_depth > 0; }

boost::asio::io_context& this_thread_loop() {
  const std::size_t index = t_depth == 0 ? 0 : t_depth - 1;
  auto& all = loops();
  while (all.size() <= index) {
    all.push_back(std::make_unique<boost::asio::io_context>(1));
    base::mark_private_loop(*all.back());
  }
  return *all[index];
}

}  // namespace qoz::fs
