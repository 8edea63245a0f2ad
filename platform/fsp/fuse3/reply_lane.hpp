// Threads of the host that hand finished read answers to the kernel.
//
// Why: answering a read copies its bytes into the kernel's pages (about as long as fetching them
// from memory took). The request surface sends its answer while it still holds the open file's
// request lock, so doing that copy on the answering thread would keep the file's next read
// waiting for it. A read's answer is queued here instead and the answering thread goes on at once.
// (A read answered on the host thread that handed it over is written by that thread once the
// file's turn has passed on; see host.hpp.)
//
// What callers can rely on: every job given to `post` runs exactly once, on one of the lane's
// threads, in no particular order with other jobs; `stop` runs what is still queued, then joins
// the threads (later posts run inline on the caller). Memory: a queued job holds its read buffer
// until it ran, so the queue is bounded by the reads the kernel has in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qoz::platform::fsp::fuse3 {

class ReplyLane {
 public:
  explicit ReplyLane(std::size_t threads);
  ~ReplyLane();
  ReplyLane(const ReplyLane&) = delete;
  ReplyLane& operator=(const ReplyLane&) = delete;

  void post(std::function<void()> job);
  void stop();

 private:
  void run();

  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  } queue_;
  std::vector<std::thread> threads_;
};

}  // namespace qoz::platform::fsp::fuse3
