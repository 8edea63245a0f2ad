#include "core/scheduler/sync_drive.hpp"

#include <deque>

namespace qoz::fs {

namespace {
// How many drives are open on this thread, innermost last.
thread_local std::size_t t_depth = 0;

// One loop per depth of drive: a drive entered from inside another one (a blocking wait inside a
// step) runs on a loop of its own, as the outer loop's work keeps that loop from running dry.
// The loops live as long as the thread (see this_thread_loop); a deque keeps them in place.
std::deque<boost::asio::io_context>& loops() {
  thread_local std::deque<boost::asio::io_context> all;
  return all;
}
}  // namespace

DrivingThisThread::DrivingThisThread() noexcept : outer_(t_depth++) {}
DrivingThisThread::~DrivingThisThread() { t_depth = outer_; }

bool driving_this_thread() noexcept { return t_depth > 0; }

boost::asio::io_context& this_thread_loop() {
  const std::size_t index = t_depth == 0 ? 0 : t_depth - 1;
  auto& all = loops();
  while (all.size() <= index) all.emplace_back(1);
  return all[index];
}

}  // namespace qoz::fs
