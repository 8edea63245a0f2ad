#include "core/scheduler/blocking_call.hpp"

namespace qoz::fs::detail {

std::uint64_t blocking_elapsed_ms(base::SteadyTime start) {
  const auto now = base::steady_now();
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void log_blocking_still_waiting(std::string_view label, base::SteadyTime start) {
  QLOG(warn, kBlockingCallTarget, "blocking_call: still waiting for async task",
       base::log::kv("label", label), base::log::kv("elapsed_ms", blocking_elapsed_ms(start)));
}

void log_blocking_hard_timeout(std::string_view label, base::Duration limit) {
  QLOG(error, kBlockingCallTarget,
       "blocking_call: async task exceeded hard timeout — dropping result (caller will see EIO)",
       base::log::kv("label", label),
       base::log::kv("timeout_secs",
                     static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
}

boost::asio::awaitable<void> blocking_call_ticker(std::string_view label, base::SteadyTime start) {
  for (auto next = start + std::chrono::seconds(30);; next += std::chrono::seconds(30)) {
    co_await base::sleep_until(next);
    log_blocking_still_waiting(label, start);
  }
}

}  // namespace qoz::fs::detail
