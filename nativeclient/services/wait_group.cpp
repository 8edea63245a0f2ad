#include "nativeclient/services/wait_group.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "nativeclient/services/common.hpp"

namespace qoz::nc {

void WaitGroup::done() {
  const std::int64_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
  if (before < 1) {
    QLOG(error, common_log_target(), "WaitGroup: done n exceeds current count",
         base::log::kv("module", "qoznativeclient_core::common"));
    std::fputs("WaitGroup: done n exceeds current count\n", stderr);
    std::abort();
  }
  if (before == 1) notify_.notify_all();
}

boost::asio::awaitable<void> WaitGroup::wait() {
  for (;;) {
    auto woken = notify_.notified();
    if (count() == 0) co_return;
    co_await std::move(woken);
  }
}

}  // namespace qoz::nc
