#include "core/scheduler/sync_drive.hpp"

#include <utility>

namespace qoz::fs {

namespace {
thread_local bool t_driving = false;
}  // namespace

DrivingThisThread::DrivingThisThread() noexcept : outer_(std::exchange(t_driving, true)) {}
DrivingThisThread::~DrivingThisThread() { t_driving = outer_; }

bool driving_this_thread() noexcept { return t_driving; }

boost::asio::io_context& this_thread_loop() {
  thread_local boost::asio::io_context loop(1);
  return loop;
}

}  // namespace qoz::fs
