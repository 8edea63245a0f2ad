#include "nativeclient/services/body_drain.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "nativeclient/services/common.hpp"

namespace qoz::nc {

boost::asio::awaitable<void> consume_to_eof(UniBody body, std::uint64_t consumed, std::uint64_t expected,
                                            std::optional<std::uint64_t> limit) {
  const std::uint64_t most = limit.value_or(kDrainLimit);
  if (!body || consumed > expected || expected - consumed > most) co_return;
  std::uint64_t drained = 0;
  while (drained < most) {
    auto item = co_await body->next();
    if (!item) {
      QLOG(debug, kCommonTarget, fmt::format("try to consume to eof failed, {}", item.error().to_string()),
           base::log::kv("module", "qoznativeclient_core::common"));
      break;
    }
    if (!*item) break;
    drained += (*item)->bytes.size();
  }
}

}  // namespace qoz::nc
