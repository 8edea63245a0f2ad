// The logging back end: stderr and spdlog file writers (plain, size-rotated or daily files)
// behind one background writer thread, and the process filter from directives.
//
//   qoz::base::log::LogOptions options;
//   options.directives = "info,qoz_sdk=debug";
//   options.files.push_back({.path = dir / "qoz-fsp.log", .max_files = 10});
//   auto guard = qoz::base::log::init_logging(options);
//   if (!guard) { …guard.error()… }
//
// Keep the guard alive for as long as the program logs; destroying it writes out what is queued,
// stops the writer and restores the default (warn and above to stderr).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace qoz::base::log {

struct FileLog {
  enum class Rotation {
    none,           // one file, appended to
    by_size,        // "x.log" is renamed to "x.1.log" (older ones shift up) when it gets full
    daily,          // "x_YYYY-MM-DD.log", a new one at the local rotation time
    daily_or_size,  // "x_YYYY-MM-DD.log", then "x_YYYY-MM-DD.1.log", … : a new file at the first
                    // event of a new UTC day or when the current one would pass max_bytes
  };

  std::filesystem::path path;
  Rotation rotation = Rotation::by_size;
  std::uint64_t max_bytes = 64ULL << 20;  // by_size, daily_or_size: size of one file
  std::size_t max_files = 10;             // files kept; daily: 0 keeps them all
  int rotation_hour = 0;                  // daily: local time of the switch to a new file
  int rotation_minute = 0;
  std::string directives;  // narrows this file's events further; empty: everything
};

struct LogOptions {
  std::string directives = "info";  // the process filter, as for LevelFilter::parse
  bool to_stderr = true;
  std::string stderr_directives;    // narrows the stderr events further; empty: everything
  std::vector<FileLog> files;
  // Files are written by one background thread; callers only queue the formatted line. The thread
  // takes queued lines in batches: when a quarter of the queue is used, when a line at
  // flush_level or above arrives, and every flush_interval.
  bool asynchronous = true;
  std::size_t queue_capacity = 8192;
  // When the queue is full callers wait for room (nothing is lost) unless this drops the oldest;
  // a file that lost lines then says how many in one warning before its next lines.
  bool drop_when_full = false;
  Level flush_level = Level::warn;  // events at this level or above are flushed at once
  std::chrono::milliseconds flush_interval{250};
};

class LogGuard {
 public:
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

  // Pushes everything queued so far to the files.
  void flush() noexcept;

  // Lines waiting for the background writer.
  std::size_t queued_lines() const noexcept;
  // Keeps the background writer from writing while the lock is held (tests fill the queue with
  // it); an empty lock when files are written synchronously.
  [[nodiscard]] std::unique_lock<std::mutex> hold_writer();

 private:
  friend std::expected<LogGuard, std::string> init_logging(const LogOptions& options);
  struct Backend;
  explicit LogGuard(std::unique_ptr<Backend> backend) noexcept;
  std::unique_ptr<Backend> backend_;
};

// Replaces the process filter and every configured writer. The error names the bad directive or
// the file that could not be opened; nothing changes then.
std::expected<LogGuard, std::string> init_logging(const LogOptions& options);

// Changes the process filter at run time.
std::expected<void, std::string> set_directives(std::string_view directives);

}  // namespace qoz::base::log
