// The SDK's log files: one writer per log target, each writing its target's records to daily,
// size-rotated files "<prefix>.<yyyy-mm-dd>.<n>.log" and pruning the oldest beyond a count; and the
// target name the SDK's own records carry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/log_sink.hpp"

namespace qoz::sdk {

// The target of the SDK's own records: the one init_sdk_logging stored, else "common".
std::string_view sdk_log_target() noexcept;

struct SdkLogTargetLevel {
  std::string target;
  std::string level;
};

struct SdkLogFileConfig {
  std::filesystem::path directory = "./logs";
  std::string file_prefix = "app";
  std::uint64_t max_file_size = 31'457'280;
  std::uint64_t max_file_number = 0;  // 0 keeps every file
  bool rotate_daily = true;
};

SdkLogFileConfig default_sdk_log_file_config();
SdkLogFileConfig sdk_log_file_config_for(std::filesystem::path directory, std::string prefix);

// One writer's state; only its background thread touches it.
class SdkLogFileWriter {
 public:
  static std::expected<SdkLogFileWriter, std::string> open(SdkLogFileConfig config);
  SdkLogFileWriter(SdkLogFileWriter&&) noexcept;
  SdkLogFileWriter& operator=(SdkLogFileWriter&&) noexcept;
  ~SdkLogFileWriter();

  // Writes the line whole (rotating first when needed).
  std::expected<void, std::string> write_line(std::string_view line);

  std::filesystem::path current_path() const;
  std::uint64_t written() const noexcept { return written_; }
  std::uint32_t index() const noexcept { return index_; }

 private:
  explicit SdkLogFileWriter(SdkLogFileConfig config);
  std::expected<void, std::string> open_file();
  std::expected<void, std::string> rotate_if_needed(std::uint64_t next_write);
  void prune() const;

  SdkLogFileConfig config_;
  int fd_ = -1;
  std::string date_;
  std::uint64_t written_ = 0;
  std::uint32_t index_ = 0;
};

// Passes records whose target begins with `target` at `level` or more severe ("off": nothing).
struct SdkTargetFilter {
  std::string target;
  base::log::Level level = base::log::Level::info;
  bool allows(base::log::Level record_level, std::string_view record_target) const noexcept {
    return level != base::log::Level::off && record_level != base::log::Level::off && record_level >= level &&
           record_target.starts_with(target);
  }
};
std::expected<SdkTargetFilter, std::string> build_target_filter(std::string_view target,
                                                                std::string_view level);

// Keeps one writer's background thread running; dropping it writes out what is queued. The thread
// takes lines from a bounded queue: a full queue drops new lines (the caller never waits for the
// disk).
class SdkLogGuard {
 public:
  struct Queue;
  explicit SdkLogGuard(std::shared_ptr<Queue> queue);
  SdkLogGuard(SdkLogGuard&&) noexcept = default;
  SdkLogGuard& operator=(SdkLogGuard&&) noexcept = default;
  ~SdkLogGuard();

 private:
  std::shared_ptr<Queue> queue_;
};

// Installs one writer per pair (primary first; pairs with an empty target or level are dropped)
// plus the caller's sink as the process's log sinks. File lines name the source file and line of
// the event. The process filter lets through what any file or the caller's sink wants:
// `extra_filter` is what that sink lets through by its own filter (a console has its own level,
// which the files' levels do not cap).
std::expected<std::vector<SdkLogGuard>, std::string> init_sdk_logging(
    SdkLogTargetLevel primary, const std::vector<SdkLogTargetLevel>& others,
    const std::filesystem::path& directory, std::uint64_t max_file_size, bool rotate_daily,
    std::uint64_t max_file_number, std::shared_ptr<base::log::Sink> extra_sink = nullptr,
    const base::log::LevelFilter& extra_filter = base::log::LevelFilter(base::log::Level::off));

}  // namespace qoz::sdk
