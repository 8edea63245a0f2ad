// Orderly shutdown of one native client.
//
// close_client() runs once per client: the first caller wins the closed flag (compare-and-swap);
// every other call returns at once without a log line, also while the first is still running. The
// winner takes the client's slots out through `take_parts` (the facade empties them under its own
// locks), stops the gauge reporter and waits for it (outside the time bound), then runs the
// clean-up raced against the bound (absent: 31536000 s; 0 counts as 1 s):
//   1. the random read-write context's staging clean-up, 2. the backend's close, 3. the read
//   cache's background task stopped and awaited, 4. with `remove_folders`: the read cache's own
//   clean-up of its root folder (when the client has a cache) and the temp folder (removed when
//   present; an empty setting is refused by the removal and logged, never taken for the current
//   folder).
// Success logs INFO "close qoz client succeed"; a time-out logs WARN "close qoz client timeout
// after {} seconds" and drops the clean-up where it stands (a folder removal already on the
// blocking pool finishes unobserved). Nothing is returned to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nativeclient/services/gauge_reporter.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

// What the close needs of a random read-write stream context: release its staging files.
class StagingCleanup {
 public:
  virtual ~StagingCleanup() = default;
  virtual boost::asio::awaitable<void> clean_temp_file_folder() = 0;
};

// What the close needs of the read cache: end its background task and wait for it.
class BackgroundStop {
 public:
  virtual ~BackgroundStop() = default;
  virtual boost::asio::awaitable<void> stop() = 0;
};

// What the close needs of the read cache's folder: remove it with everything below it, answering
// the I/O error's text on failure.
class CacheFolderCleanup {
 public:
  virtual ~CacheFolderCleanup() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> clean_cache_folder() = 0;
};

struct ClosingParts {
  std::shared_ptr<StagingCleanup> random_write_context;  // may be null
  std::unique_ptr<GaugeReporter> reporter;                // may be null
  UniClientRef backend;
  std::shared_ptr<BackgroundStop> read_cache;  // may be null
  std::shared_ptr<CacheFolderCleanup> cache_folder;  // null: the client has no read cache
  std::optional<std::string> temp_folder;
  boost::asio::any_io_executor blocking;  // folder removals run here
};

inline constexpr std::uint64_t kNoCloseBoundSeconds = 31536000;

boost::asio::awaitable<void> close_client(std::atomic<bool>& closed_flag, std::function<ClosingParts()> take_parts,
                                          std::optional<std::uint64_t> timeout_secs, bool remove_folders);

}  // namespace qoz::nc
