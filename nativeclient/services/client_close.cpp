#include "nativeclient/services/client_close.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "nativeclient/services/blocking.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/local_folder.hpp"

namespace qoz::nc {
namespace {

constexpr std::string_view kClientCloseModule = "qoznativeclient_core::qoz_client_basic";

boost::asio::awaitable<std::expected<void, std::error_code>> remove_on_pool(boost::asio::any_io_executor blocking,
                                                                           std::string folder) {
  auto job = spawn_blocking(blocking, [folder = std::move(folder)] { return remove_folder_tree(folder); });
  auto joined = co_await job.join();
  if (!joined) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  co_return *joined;
}

boost::asio::awaitable<void> clean_local_folders(ClosingParts& parts, bool remove_folders) {
  if (parts.random_write_context) {
    co_await parts.random_write_context->clean_temp_file_folder();
    parts.random_write_context.reset();
  }
  if (parts.backend) co_await parts.backend->close();
  if (parts.read_cache) co_await parts.read_cache->stop();
  if (!remove_folders) co_return;
  if (parts.cache_folder) {
    auto removed = co_await parts.cache_folder->clean_cache_folder();
    if (!removed) {
      const UniError error = client_error_from_str(removed.error());
      QLOG(warn, kCommonTarget, fmt::format("clean cache file folder failed: {}", error.to_string()),
           base::log::kv("module", kClientCloseModule));
    }
  }
  if (parts.temp_folder) {
    auto removed = co_await remove_on_pool(parts.blocking, *parts.temp_folder);
    if (!removed) {
      QLOG(warn, kCommonTarget, fmt::format("clean temp file folder failed: {}", removed.error().message()),
           base::log::kv("module", kClientCloseModule));
    }
  }
}

}  // namespace

boost::asio::awaitable<void> close_client(std::atomic<bool>& closed_flag, std::function<ClosingParts()> take_parts,
                                          std::optional<std::uint64_t> timeout_secs, bool remove_folders) {
  bool expected = false;
  if (!closed_flag.compare_exchange_strong(expected, true)) co_return;
  ClosingParts parts = take_parts ? take_parts() : ClosingParts{};
  if (parts.reporter) {
    co_await parts.reporter->stop_and_join();
    parts.reporter.reset();
  }
  std::uint64_t seconds = timeout_secs.value_or(kNoCloseBoundSeconds);
  if (seconds == 0) seconds = 1;
  auto cleaned = co_await base::timeout(clean_local_folders(parts, remove_folders), std::chrono::seconds(seconds));
  if (cleaned) {
    QLOG(info, kCommonTarget, "close qoz client succeed", base::log::kv("module", kClientCloseModule));
  } else {
    QLOG(warn, kCommonTarget, fmt::format("close qoz client timeout after {} seconds", seconds),
         base::log::kv("module", kClientCloseModule));
  }
}

}  // namespace qoz::nc
