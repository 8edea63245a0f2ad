#include "platform/fsp/fuse3/reply_lane.hpp"

#include <pthread.h>
#include <sched.h>

#include <exception>

#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace qoz::platform::fsp::fuse3 {

ReplyLane::ReplyLane(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ReplyLane::~ReplyLane() { stop(); }

void ReplyLane::post(std::function<void()> job) {
  {
    std::lock_guard lock(queue_.mutex);
    if (!queue_.stopping) {
      queue_.jobs.push_back(std::move(job));
      queue_.ready.notify_one();
      return;
    }
  }
  job();  // stopped: the caller answers itself
}

void ReplyLane::stop() {
  {
    std::lock_guard lock(queue_.mutex);
    if (queue_.stopping && threads_.empty()) return;
    queue_.stopping = true;
    queue_.ready.notify_all();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void ReplyLane::run() {
  base::set_current_thread_name("qoz-fuse-reply");
  // A woken lane thread must not take the CPU from the thread that queued the job (which would
  // then wait for the copy after all): batch scheduling waives the wake-up preemption.
  const sched_param batch{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  std::unique_lock lock(queue_.mutex);
  for (;;) {
    queue_.ready.wait(lock, [this] { return queue_.stopping || !queue_.jobs.empty(); });
    if (queue_.jobs.empty()) return;  // stopping, and everything queued ran
    auto job = std::move(queue_.jobs.front());
    queue_.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      QLOG(error, "qoz_fsp::platform::fuse3", "answering a read failed", base::log::kv("error", e.what()));
    } catch (...) {  // a lane thread must outlive any job: nothing may escape it
      QLOG(error, "qoz_fsp::platform::fuse3", "answering a read failed",
           base::log::kv("error", "an exception of a type other than std::exception"));
    }
    lock.lock();
  }
}

}  // namespace qoz::platform::fsp::fuse3
