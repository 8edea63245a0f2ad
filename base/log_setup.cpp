#include "base/log_setup.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>

#include <spdlog/async_logger.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "base/clock.hpp"
#include "base/log_filter.hpp"
#include "base/log_sink.hpp"

namespace qoz::base::log {
namespace {

spdlog::level::level_enum spdlog_level(Level level) noexcept {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// Hands formatted lines to an spdlog logger that owns one file.
class FileSink final : public Sink {
 public:
  FileSink(std::shared_ptr<spdlog::logger> logger, std::optional<LevelFilter> own_filter)
      : logger_(std::move(logger)), own_filter_(std::move(own_filter)) {}

  void write(const Record& record) noexcept override {
    if (own_filter_ && !own_filter_->allows(record.level, record.target)) return;
    try {
      logger_->log(record.time, spdlog::source_loc{}, spdlog_level(record.level),
                   std::string_view(record.line()));
    } catch (...) {
    }
  }
  void flush() noexcept override {
    try {
      logger_->flush();
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::optional<LevelFilter> own_filter_;
};

// A file that rolls over at the first event of a new UTC day and whenever it would grow past
// `max_bytes`: "<stem>_<YYYY-MM-DD><ext>", then "<stem>_<YYYY-MM-DD>.1<ext>", ".2", … on the same
// day. At most `max_files` such files are kept; the oldest are removed when a new one starts. A
// restart on the same day continues the newest file of the day while it has room.
class DailyOrSizeSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyOrSizeSink(std::filesystem::path base, std::uint64_t max_bytes, std::size_t max_files)
      : dir_(base.parent_path().empty() ? std::filesystem::path(".") : base.parent_path()),
        stem_(base.stem().string()),
        ext_(base.extension().string()),
        max_bytes_(std::max<std::uint64_t>(max_bytes, 1)),
        max_files_(std::max<std::size_t>(max_files, 1)) {
    open_for(system_now(), /*continue_existing=*/true);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const int day = day_of(msg.time);
    if (day != day_) {
      open_for(msg.time, /*continue_existing=*/true);
    } else if (written_ > 0 && written_ + formatted.size() > max_bytes_) {
      ++index_;
      open_current(/*continue_existing=*/false);
    }
    file_.write(formatted);
    written_ += formatted.size();
  }

  void flush_() override { file_.flush(); }

 private:
  struct Name {
    int day;  // yyyymmdd
    unsigned index;
  };

  static int day_of(spdlog::log_clock::time_point t) {
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    return int(ymd.year()) * 10000 + int(unsigned(ymd.month())) * 100 + int(unsigned(ymd.day()));
  }

  std::filesystem::path path_of(Name n) const {
    std::string name = fmt::format("{}_{:04}-{:02}-{:02}", stem_, n.day / 10000, n.day / 100 % 100,
                                   n.day % 100);
    if (n.index > 0) name += fmt::format(".{}", n.index);
    return dir_ / (name + ext_);
  }

  // Parses "<stem>_YYYY-MM-DD[.N]<ext>".
  std::optional<Name> parse_name(const std::string& file) const {
    if (!file.starts_with(stem_ + "_") || !file.ends_with(ext_)) return std::nullopt;
    std::string_view rest(file);
    rest.remove_prefix(stem_.size() + 1);
    rest.remove_suffix(ext_.size());
    if (rest.size() < 10 || rest[4] != '-' || rest[7] != '-') return std::nullopt;
    int y = 0, m = 0, d = 0;
    auto num = [](std::string_view t, auto& out) {
      const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
      return r.ec == std::errc{} && r.ptr == t.data() + t.size();
    };
    if (!num(rest.substr(0, 4), y) || !num(rest.substr(5, 2), m) || !num(rest.substr(8, 2), d)) {
      return std::nullopt;
    }
    unsigned index = 0;
    if (rest.size() > 10) {
      if (rest[10] != '.' || !num(rest.substr(11), index)) return std::nullopt;
    }
    return Name{y * 10000 + m * 100 + d, index};
  }

  std::vector<Name> existing() const {
    std::vector<Name> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      if (auto n = parse_name(entry.path().filename().string())) names.push_back(*n);
    }
    std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) {
      return a.day != b.day ? a.day < b.day : a.index < b.index;
    });
    return names;
  }

  void open_for(spdlog::log_clock::time_point t, bool continue_existing) {
    day_ = day_of(t);
    index_ = 0;
    for (const Name& n : existing()) {
      if (n.day == day_) index_ = std::max(index_, n.index);
    }
    open_current(continue_existing);
  }

  void open_current(bool continue_existing) {
    std::error_code ec;
    const auto path = path_of({day_, index_});
    if (continue_existing && std::filesystem::exists(path, ec) &&
        std::filesystem::file_size(path, ec) >= max_bytes_) {
      ++index_;
    }
    file_.close();
    file_.open(path_of({day_, index_}).string(), false);
    written_ = file_.size();  // the file's own size is stale once writes sit in its buffer
    remove_oldest();
  }

  void remove_oldest() {
    auto names = existing();
    std::error_code ec;
    for (std::size_t i = 0; i + max_files_ < names.size(); ++i) {
      std::filesystem::remove(path_of(names[i]), ec);
    }
  }

  std::filesystem::path dir_;
  std::string stem_;
  std::string ext_;
  std::uint64_t max_bytes_;
  std::size_t max_files_;
  spdlog::details::file_helper file_;
  int day_ = 0;
  unsigned index_ = 0;
  std::uint64_t written_ = 0;
};

std::expected<std::optional<LevelFilter>, std::string> optional_filter(const std::string& text) {
  if (text.empty()) return std::optional<LevelFilter>{};
  auto parsed = LevelFilter::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<LevelFilter>{std::move(*parsed)};
}

spdlog::sink_ptr open_file(const FileLog& file) {
  const std::string name = file.path.string();
  switch (file.rotation) {
    case FileLog::Rotation::none:
      return std::make_shared<spdlog::sinks::basic_file_sink_mt>(name, false);
    case FileLog::Rotation::by_size:
      return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          name, static_cast<std::size_t>(file.max_bytes), file.max_files, false);
    case FileLog::Rotation::daily:
      return std::make_shared<spdlog::sinks::daily_file_sink_mt>(
          name, file.rotation_hour, file.rotation_minute, false,
          static_cast<std::uint16_t>(file.max_files));
    case FileLog::Rotation::daily_or_size:
      return std::make_shared<DailyOrSizeSink>(file.path, file.max_bytes, file.max_files);
  }
  throw spdlog::spdlog_ex("unknown rotation");
}

}  // namespace

namespace {
// The back end the process writes through, if any.
std::atomic<const void*>& installed_backend() {
  static std::atomic<const void*> current{nullptr};
  return current;
}
}  // namespace

struct LogGuard::Backend {
  std::shared_ptr<spdlog::details::thread_pool> pool;  // null when writing synchronously
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::jthread flusher;

  void flush_all() noexcept {
    for (const auto& logger : loggers) {
      try {
        logger->flush();
      } catch (...) {
      }
    }
  }

  void start_flusher(std::chrono::milliseconds interval) {
    if (loggers.empty() || interval <= std::chrono::milliseconds::zero()) return;
    flusher = std::jthread([this, interval](std::stop_token stop) {
      std::unique_lock lock(mutex);
      while (!wake.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested()) {
        flush_all();
      }
    });
  }

  ~Backend() {
    flusher = {};  // requests stop and joins
    // Only the back end the process currently writes through restores the defaults; an older
    // one that a later init_logging replaced just closes its files.
    const void* self = this;
    if (installed_backend().compare_exchange_strong(self, nullptr)) {
      replace_sinks({});
      set_filter(LevelFilter(Level::warn));
    }
    flush_all();
    loggers.clear();
    pool.reset();  // drains the queue, then joins the writer thread
  }
};

LogGuard::LogGuard(std::unique_ptr<Backend> backend) noexcept : backend_(std::move(backend)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;
LogGuard::~LogGuard() = default;

void LogGuard::flush() noexcept {
  if (backend_) backend_->flush_all();
}

std::expected<LogGuard, std::string> init_logging(const LogOptions& options) {
  auto filter = LevelFilter::parse(options.directives);
  if (!filter) return std::unexpected(filter.error());
  auto stderr_filter = optional_filter(options.stderr_directives);
  if (!stderr_filter) return std::unexpected(stderr_filter.error());

  auto backend = std::make_unique<LogGuard::Backend>();
  std::vector<std::shared_ptr<Sink>> sinks;
  if (options.to_stderr) {
    sinks.push_back(make_stderr_sink(stderr_filter->value_or(LevelFilter(Level::trace))));
  }
  if (options.asynchronous && !options.files.empty()) {
    backend->pool = std::make_shared<spdlog::details::thread_pool>(
        std::max<std::size_t>(options.queue_capacity, 16), 1);
  }
  for (std::size_t i = 0; i < options.files.size(); ++i) {
    const FileLog& file = options.files[i];
    auto own_filter = optional_filter(file.directives);
    if (!own_filter) return std::unexpected(own_filter.error());
    spdlog::sink_ptr file_sink;
    try {
      if (file.path.has_parent_path()) std::filesystem::create_directories(file.path.parent_path());
      file_sink = open_file(file);
    } catch (const std::exception& e) {
      return std::unexpected("cannot open log file " + file.path.string() + ": " + e.what());
    }
    const std::string name = "file" + std::to_string(i);
    std::shared_ptr<spdlog::logger> logger;
    if (backend->pool) {
      logger = std::make_shared<spdlog::async_logger>(
          name, file_sink, backend->pool,
          options.drop_when_full ? spdlog::async_overflow_policy::overrun_oldest
                                 : spdlog::async_overflow_policy::block);
    } else {
      logger = std::make_shared<spdlog::logger>(name, file_sink);
    }
    logger->set_pattern("%v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog_level(options.flush_level));
    backend->loggers.push_back(logger);
    sinks.push_back(std::make_shared<FileSink>(std::move(logger), std::move(*own_filter)));
  }

  replace_sinks(std::move(sinks));
  set_filter(*filter);
  installed_backend().store(backend.get());
  backend->start_flusher(options.flush_interval);
  return LogGuard(std::move(backend));
}

std::expected<void, std::string> set_directives(std::string_view directives) {
  auto filter = LevelFilter::parse(directives);
  if (!filter) return std::unexpected(filter.error());
  set_filter(*filter);
  return {};
}

}  // namespace qoz::base::log
