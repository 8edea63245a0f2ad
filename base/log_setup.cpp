#include "base/log_setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <functional>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "base/clock.hpp"
#include "base/log_filter.hpp"
#include "base/log_sink.hpp"
#include "base/log_span.hpp"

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

// The queue in front of the file writers. Callers format their line and append it; one writer
// thread takes everything queued at once and hands it to the synchronous spdlog loggers, so a
// line costs the caller no wake-up of that thread. The writer is woken only when the queue
// reaches a quarter of its capacity, when a line at the flush level or above arrives (it reaches
// the file at once, after every line queued before it), when a caller finds the queue full, or
// by its own timer every flush interval. Lines keep the order in which they were queued, across
// files too. A full queue either drops its oldest line or makes callers wait for room.
//
// Dropped lines are counted per file. The next batch written out starts, in each file that lost
// lines, with one warning that gives their number ("log lines dropped count=N", stamped with the
// time of the last line lost), so the file shows where the gap is. Dropped lines are always older
// than every line still queued, so the warning sits exactly where they would have been.
//
// Whoever writes lines out (the writer thread, flush(), shutdown) holds `write_mutex` while it
// takes the batch and writes it, so batches never overtake each other.
class LineQueue {
 public:
  struct Line {
    spdlog::logger* logger;
    SystemTime time;
    spdlog::level::level_enum level;
    std::string text;
  };

  LineQueue(std::size_t capacity, bool drop_when_full)
      : capacity_(capacity), wake_at_(std::max<std::size_t>(capacity / 4, 1)),
        drop_when_full_(drop_when_full) {}

  void push(Line line, bool urgent) {
    bool wake = false;
    {
      std::unique_lock lock(mutex_);
      if (drop_when_full_) {
        if (lines_.size() >= capacity_) {
          note_dropped(lines_.front());
          lines_.pop_front();
        }
      } else {
        while (lines_.size() >= capacity_ && !stopped_) {
          ++waiting_;
          wake_sent_ = true;
          work_.notify_one();
          room_.wait(lock);
          --waiting_;
        }
      }
      if (stopped_) {
        // The writer is gone (a late caller during shutdown): write on this thread.
        lock.unlock();
        std::lock_guard write_lock(write_mutex_);
        write_one(line);
        return;
      }
      lines_.push_back(std::move(line));
      if ((urgent || lines_.size() >= wake_at_) && !wake_sent_) {
        wake_sent_ = true;
        wake = true;
      }
    }
    if (wake) work_.notify_one();
  }

  // Writes out everything queued so far on the calling thread.
  void drain() noexcept {
    std::lock_guard write_lock(write_mutex_);
    std::deque<Line> batch;
    std::vector<Dropped> dropped;
    {
      std::lock_guard lock(mutex_);
      batch.swap(lines_);
      dropped.swap(dropped_);
      wake_sent_ = false;
      if (waiting_ > 0) room_.notify_all();
    }
    for (const Dropped& gap : dropped) write_dropped(gap);
    for (const Line& line : batch) write_one(line);
  }

  // The writer thread: drains when woken or every `interval`, flushing the files then too.
  void run(std::stop_token stop, std::chrono::milliseconds interval,
           const std::function<void()>& flush_files) {
    while (!stop.stop_requested()) {
      bool timed_out = false;
      {
        std::unique_lock lock(mutex_);
        timed_out = !work_.wait_for(lock, stop, interval, [this] { return wake_sent_; });
      }
      drain();
      if (timed_out) flush_files();
    }
  }

  // After this, callers write on their own thread; what is queued is drained by the caller.
  void stop() noexcept {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  std::unique_lock<std::mutex> hold_writer() { return std::unique_lock(write_mutex_); }

 private:
  // Lines of one file that a full queue dropped since the last batch was taken.
  struct Dropped {
    spdlog::logger* logger;
    std::uint64_t count;
    SystemTime last;  // time of the newest line lost
  };

  // With mutex_ held: `line` is about to be dropped.
  void note_dropped(const Line& line) {
    for (Dropped& gap : dropped_) {
      if (gap.logger == line.logger) {
        ++gap.count;
        gap.last = line.time;
        return;
      }
    }
    dropped_.push_back({line.logger, 1, line.time});
  }

  static void write_dropped(const Dropped& gap) noexcept {
    try {
      const Span no_span;
      const Field count = kv("count", gap.count);
      const std::string text =
          Record(Level::warn, "qoz::base::log_setup", "log lines dropped", no_span, {count}, gap.last).line();
      write_one({gap.logger, gap.last, spdlog::level::warn, text});
    } catch (...) {
    }
  }

  static void write_one(const Line& line) noexcept {
    try {
      line.logger->log(line.time, spdlog::source_loc{}, line.level, std::string_view(line.text));
    } catch (...) {
    }
  }

  const std::size_t capacity_;
  const std::size_t wake_at_;
  const bool drop_when_full_;

  std::mutex write_mutex_;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable_any work_;
  std::condition_variable room_;
  std::deque<Line> lines_;
  std::vector<Dropped> dropped_;  // one entry per file that lost lines; few files, so a vector
  bool wake_sent_ = false;  // the writer was told to drain and has not yet taken the lines
  std::size_t waiting_ = 0;  // callers waiting for room
  bool stopped_ = false;
};

// Hands formatted lines to an spdlog logger that owns one file, through the queue when the files
// are written in the background.
class FileSink final : public Sink {
 public:
  FileSink(std::shared_ptr<spdlog::logger> logger, std::optional<LevelFilter> own_filter,
           std::shared_ptr<LineQueue> queue, Level flush_level)
      : logger_(std::move(logger)), own_filter_(std::move(own_filter)), queue_(std::move(queue)),
        flush_level_(flush_level) {}

  void write(const Record& record) noexcept override {
    if (own_filter_ && !own_filter_->allows(record.level, record.target)) return;
    try {
      if (queue_) {
        queue_->push({logger_.get(), record.time, spdlog_level(record.level), record.line()},
                     record.level >= flush_level_);
      } else {
        logger_->log(record.time, spdlog::source_loc{}, spdlog_level(record.level),
                     std::string_view(record.line()));
      }
    } catch (...) {
    }
  }
  void flush() noexcept override {
    if (queue_) queue_->drain();
    try {
      logger_->flush();
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::optional<LevelFilter> own_filter_;
  std::shared_ptr<LineQueue> queue_;  // null when writing on the caller's thread
  Level flush_level_;
};

// A file that rolls over at the first event of a new UTC day and whenever it would grow past
// `max_bytes`: "<stem>_<YYYY-MM-DD><ext>", then "<stem>_<YYYY-MM-DD>.1<ext>", ".2", … on the same
// day. At most `max_files` such files are kept; the oldest are removed when a new one starts. A
// restart on the same day continues the newest file of the day while it has room.
//
// A switch whose new file cannot be opened (the folder went away or became unwritable, or a file
// took its place) leaves the sink without a file: the failure is reported once on stderr, lines
// are dropped meanwhile, and every later line tries that same file again, so a folder that was
// briefly unwritable at midnight does not silence the log for the rest of the day. One attempt per
// line: no waiting between tries on the writer's thread.
class DailyOrSizeSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyOrSizeSink(std::filesystem::path base, std::uint64_t max_bytes, std::size_t max_files)
      : dir_(base.parent_path().empty() ? std::filesystem::path(".") : base.parent_path()),
        stem_(base.stem().string()),
        ext_(base.extension().string()),
        max_bytes_(std::max<std::uint64_t>(max_bytes, 1)),
        max_files_(std::max<std::size_t>(max_files, 1)) {
    open_for(system_now(), /*continue_existing=*/true);
    // At start a file that cannot be opened refuses the whole set-up.
    if (!file_) throw spdlog::spdlog_ex(open_error_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const int day = day_of(msg.time);
    if (day != day_) {
      open_for(msg.time, /*continue_existing=*/true);
    } else if (!file_) {
      open_current(/*continue_existing=*/true);
    } else if (written_ > 0 && written_ + formatted.size() > max_bytes_) {
      ++index_;
      open_current(/*continue_existing=*/false);
    }
    if (!file_) {
      if (!open_failure_reported_) {
        open_failure_reported_ = true;
        std::fprintf(stderr, "cannot open log file %s; its lines are dropped until it can be opened\n",
                     open_error_.c_str());
      }
      return;
    }
    if (std::fwrite(formatted.data(), 1, formatted.size(), file_.get()) != formatted.size()) {
      throw spdlog::spdlog_ex(fmt::format("write {}", current_path().string()), errno);
    }
    written_ += formatted.size();
  }

  void flush_() override {
    if (file_ && std::fflush(file_.get()) != 0) {
      throw spdlog::spdlog_ex(fmt::format("flush {}", current_path().string()), errno);
    }
  }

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

  std::filesystem::path current_path() const { return path_of({day_, index_}); }

  // Switches to the file of day_ and index_ (the next index when continuing one that is full).
  // On failure the sink has no file and open_error_ says why.
  void open_current(bool continue_existing) {
    std::error_code ec;
    const auto path = current_path();
    if (continue_existing && std::filesystem::exists(path, ec) &&
        std::filesystem::file_size(path, ec) >= max_bytes_) {
      ++index_;
    }
    file_.reset();
    const auto next = current_path();
    // Appending, and not inherited by programs this process starts.
    File opened(std::fopen(next.c_str(), "abe"));
    struct stat st {};
    if (!opened || ::fstat(::fileno(opened.get()), &st) != 0) {
      open_error_ = fmt::format("{}: {}", next.string(), std::strerror(errno));
      return;
    }
    file_ = std::move(opened);
    written_ = static_cast<std::uint64_t>(st.st_size);
    open_failure_reported_ = false;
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
  struct CloseFile {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  using File = std::unique_ptr<std::FILE, CloseFile>;
  File file_;  // null while the current file cannot be opened
  std::string open_error_;  // which file cannot be opened, and why
  bool open_failure_reported_ = false;  // the current outage was reported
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
  std::shared_ptr<LineQueue> queue;  // null when writing synchronously
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::jthread writer;  // drains the queue (asynchronous) or only flushes the files

  void flush_all() noexcept {
    if (queue) queue->drain();
    for (const auto& logger : loggers) {
      try {
        logger->flush();
      } catch (...) {
      }
    }
  }

  void start_writer(std::chrono::milliseconds interval) {
    if (loggers.empty()) return;
    if (queue) {
      // Lines must leave the queue even when no periodic flush was asked for.
      if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(1);
      writer = std::jthread([this, interval](std::stop_token stop) {
        queue->run(stop, interval, [this] { flush_files(); });
      });
      return;
    }
    if (interval <= std::chrono::milliseconds::zero()) return;
    writer = std::jthread([this, interval](std::stop_token stop) {
      std::unique_lock lock(mutex);
      while (!wake.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested()) {
        flush_files();
      }
    });
  }

  void flush_files() noexcept {
    for (const auto& logger : loggers) {
      try {
        logger->flush();
      } catch (...) {
      }
    }
  }

  ~Backend() {
    writer = {};  // requests stop and joins
    // Only the back end the process currently writes through restores the defaults; an older
    // one that a later init_logging replaced just closes its files.
    const void* self = this;
    if (installed_backend().compare_exchange_strong(self, nullptr)) {
      replace_sinks({});
      set_filter(LevelFilter(Level::warn));
    }
    if (queue) queue->stop();  // a caller still inside a sink now writes by itself
    flush_all();               // everything queued reaches the files
    loggers.clear();
  }
};

LogGuard::LogGuard(std::unique_ptr<Backend> backend) noexcept : backend_(std::move(backend)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;
LogGuard::~LogGuard() = default;

void LogGuard::flush() noexcept {
  if (backend_) backend_->flush_all();
}

std::size_t LogGuard::queued_lines() const noexcept {
  return backend_ && backend_->queue ? backend_->queue->size() : 0;
}

std::unique_lock<std::mutex> LogGuard::hold_writer() {
  if (!backend_ || !backend_->queue) return {};
  return backend_->queue->hold_writer();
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
    backend->queue = std::make_shared<LineQueue>(std::max<std::size_t>(options.queue_capacity, 16),
                                                 options.drop_when_full);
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
    auto logger = std::make_shared<spdlog::logger>(name, file_sink);
    logger->set_pattern("%v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog_level(options.flush_level));
    backend->loggers.push_back(logger);
    sinks.push_back(std::make_shared<FileSink>(std::move(logger), std::move(*own_filter),
                                               backend->queue, options.flush_level));
  }

  replace_sinks(std::move(sinks));
  set_filter(*filter);
  installed_backend().store(backend.get());
  backend->start_writer(options.flush_interval);
  return LogGuard(std::move(backend));
}

std::expected<void, std::string> set_directives(std::string_view directives) {
  auto filter = LevelFilter::parse(directives);
  if (!filter) return std::unexpected(filter.error());
  set_filter(*filter);
  return {};
}

}  // namespace qoz::base::log
