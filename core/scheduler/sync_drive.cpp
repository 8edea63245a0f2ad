#include "core/scheduler/sync_drive.hpp"

namespace qoz::fs {

boost::asio::io_context& this_thread_loop() {
  thread_local boost::asio::io_context loop(1);
  return loop;
}

}  // namespace qoz::fs
