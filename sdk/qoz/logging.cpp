#include "sdk/qoz/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log_filter.hpp"
#include "base/time.hpp"
#include "sdk/qoz/internal/encoding.hpp"

namespace qoz::sdk {

namespace fs = std::filesystem;
using base::log::Level;

namespace {

std::atomic<const std::string*> g_sdk_target{nullptr};

std::string utc_date() { return base::format_utc_date(base::system_now()); }

// The middle of "<stem><n>.log": an optional '+' then digits, fitting 32 bits.
std::optional<std::uint32_t> index_of(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || name.size() < 4 || !name.ends_with(".log")) return std::nullopt;
  if (name.size() < stem.size() + 4) return std::nullopt;
  std::string_view middle = name.substr(stem.size(), name.size() - stem.size() - 4);
  auto v = parse_decimal_u64(middle);
  if (!v || middle.empty() || middle.front() == '-' || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::string_view sdk_log_target() noexcept {
  const std::string* t = g_sdk_target.load(std::memory_order_acquire);
  return t ? std::string_view(*t) : std::string_view("common");
}

SdkLogFileConfig default_sdk_log_file_config() { return {}; }

SdkLogFileConfig sdk_log_file_config_for(fs::path directory, std::string prefix) {
  SdkLogFileConfig c;
  c.directory = std::move(directory);
  c.file_prefix = std::move(prefix);
  return c;
}

SdkLogFileWriter::SdkLogFileWriter(SdkLogFileConfig config) : config_(std::move(config)) {}

SdkLogFileWriter::SdkLogFileWriter(SdkLogFileWriter&& o) noexcept
    : config_(std::move(o.config_)), fd_(std::exchange(o.fd_, -1)), date_(std::move(o.date_)),
      written_(o.written_), index_(o.index_) {}

SdkLogFileWriter& SdkLogFileWriter::operator=(SdkLogFileWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    config_ = std::move(o.config_);
    fd_ = std::exchange(o.fd_, -1);
    date_ = std::move(o.date_);
    written_ = o.written_;
    index_ = o.index_;
  }
  return *this;
}

SdkLogFileWriter::~SdkLogFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path SdkLogFileWriter::current_path() const {
  return config_.directory / fmt::format("{}.{}.{}{}", config_.file_prefix, date_, index_, ".log");
}

std::expected<SdkLogFileWriter, std::string> SdkLogFileWriter::open(SdkLogFileConfig config) {
  std::error_code ec;
  fs::create_directories(config.directory, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", config.directory.string(), ec.message()));
  SdkLogFileWriter w(std::move(config));
  w.date_ = utc_date();
  const std::string stem = fmt::format("{}.{}.", w.config_.file_prefix, w.date_);
  for (fs::directory_iterator it(w.config_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto i = index_of(it->path().filename().string(), stem)) w.index_ = std::max(w.index_, *i);
  }
  if (auto r = w.open_file(); !r) return std::unexpected(r.error());
  w.prune();
  return w;
}

std::expected<void, std::string> SdkLogFileWriter::open_file() {
  const fs::path path = current_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("stat {}: {}", path.string(), std::strerror(err)));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  written_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// A switch that cannot open its new file leaves the writer without one; every later line tries
// that file again (the same name: a failed size switch does not skip numbers), so a folder that
// was briefly unwritable at midnight does not silence the target for the rest of the day.
std::expected<void, std::string> SdkLogFileWriter::rotate_if_needed(std::uint64_t next_write) {
  const std::string today = utc_date();
  if (config_.rotate_daily && today != date_) {
    date_ = today;
    index_ = 0;
  } else {
    if (fd_ < 0) {
      // The switch that should have opened this file is finished now.
      if (auto r = open_file(); !r) return r;
      prune();
    }
    if (written_ + next_write <= config_.max_file_size) return {};
    ++index_;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto r = open_file(); !r) return r;
  prune();
  return {};
}

std::expected<void, std::string> SdkLogFileWriter::write_line(std::string_view line) {
  if (auto r = rotate_if_needed(line.size()); !r) return r;
  if (fd_ < 0) return std::unexpected(std::string("log file not open"));
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("write accepted zero bytes"));
    done += static_cast<std::size_t>(n);
  }
  written_ += line.size();
  return {};
}

void SdkLogFileWriter::prune() const {
  if (config_.max_file_number == 0) return;
  const std::string prefix = config_.file_prefix + ".";
  struct Entry {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Entry> files;
  std::error_code ec;
  for (fs::directory_iterator it(config_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() < 4 || !name.ends_with(".log")) continue;
    std::error_code tec;
    auto t = it->last_write_time(tec);
    if (tec) continue;
    files.push_back({it->path(), t});
  }
  if (files.size() <= config_.max_file_number) return;
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  for (std::size_t i = 0; i < files.size() - config_.max_file_number; ++i) {
    std::error_code rec;
    fs::remove(files[i].path, rec);
  }
}

std::expected<SdkTargetFilter, std::string> build_target_filter(std::string_view target,
                                                                std::string_view level) {
  auto parsed = base::log::parse_level(level);
  if (target.empty() || !parsed) {
    return std::unexpected(fmt::format("invalid log directive: {}={}", target, level));
  }
  return SdkTargetFilter{std::string(target), *parsed};
}

// ---- background writer -----------------------------------------------------------------------

// One queue and one writer thread per log file. The writer is woken by every line and writes
// whatever is queued when it runs, so lines reach the file as they come, in the order they were
// logged; the guard's end writes every queued line before the thread is joined.
//
// A full queue drops new lines without notice, so the caller never waits for the disk. A line the
// writer cannot write is lost the same way: nothing reports it, to the caller or anywhere else.
struct SdkLogGuard::Queue {
  static constexpr std::size_t kCapacity = 128'000;

  // Under `mutex`:
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> lines;
  bool stopping = false;
  // Owned by the guard:
  std::thread thread;

  void push(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (stopping || lines.size() >= kCapacity) return;  // a full queue drops the line
      lines.push_back(std::move(line));
    }
    wake.notify_one();
  }

  void run(SdkLogFileWriter writer) {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !lines.empty(); });
      std::deque<std::string> round;
      round.swap(lines);
      if (!round.empty()) {
        lock.unlock();
        // Failures never reach the code that logged.
        for (const auto& line : round) (void)writer.write_line(line);
        lock.lock();
      }
      if (stopping && lines.empty()) return;
    }
  }
};

SdkLogGuard::SdkLogGuard(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

SdkLogGuard::~SdkLogGuard() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
  if (queue_->thread.joinable()) queue_->thread.join();
}

namespace {

class SdkFileSink final : public base::log::Sink {
 public:
  SdkFileSink(SdkTargetFilter filter, std::shared_ptr<SdkLogGuard::Queue> queue)
      : filter_(std::move(filter)), queue_(std::move(queue)) {}
  void write(const base::log::Record& record) noexcept override {
    if (!filter_.allows(record.level, record.target)) return;
    try {
      std::string line = record.line_with_site(base::log::SpanAdmission(filter_));
      line.push_back('\n');
      queue_->push(std::move(line));
    } catch (...) {
    }
  }

 private:
  SdkTargetFilter filter_;
  std::shared_ptr<SdkLogGuard::Queue> queue_;
};

}  // namespace

std::expected<std::vector<SdkLogGuard>, std::string> init_sdk_logging(
    SdkLogTargetLevel primary, const std::vector<SdkLogTargetLevel>& others,
    const fs::path& directory, std::uint64_t max_file_size, bool rotate_daily,
    std::uint64_t max_file_number, std::shared_ptr<base::log::Sink> extra_sink,
    const base::log::LevelFilter& extra_filter) {
  if (primary.target.empty()) primary.target = "common";
  if (primary.level.empty()) primary.level = "warn";
  {
    auto* stored = new std::string(primary.target);  // lives for the whole process
    const std::string* expected = nullptr;
    if (!g_sdk_target.compare_exchange_strong(expected, stored)) delete stored;
  }
  std::vector<SdkLogTargetLevel> pairs{primary};
  for (const auto& p : others) {
    if (!p.target.empty() && !p.level.empty()) pairs.push_back(p);
  }
  std::vector<SdkLogGuard> guards;
  std::vector<std::shared_ptr<base::log::Sink>> sinks;
  std::string directives = "off";
  for (const auto& pair : pairs) {
    auto config = sdk_log_file_config_for(directory, pair.target);
    config.max_file_size = max_file_size;
    config.max_file_number = max_file_number;
    config.rotate_daily = rotate_daily;
    auto writer = SdkLogFileWriter::open(std::move(config));
    if (!writer) return std::unexpected(writer.error());
    auto queue = std::make_shared<SdkLogGuard::Queue>();
    queue->thread = std::thread([q = queue.get(), w = std::move(*writer)]() mutable { q->run(std::move(w)); });
    guards.emplace_back(queue);
    auto filter = build_target_filter(pair.target, pair.level);
    if (!filter) return std::unexpected(filter.error());
    sinks.push_back(std::make_shared<SdkFileSink>(*filter, queue));
    directives += fmt::format(",{}={}", pair.target, pair.level);
  }
  auto process_filter = base::log::LevelFilter::parse(directives);
  if (!process_filter) return std::unexpected(process_filter.error());
  if (extra_sink) {
    sinks.push_back(std::move(extra_sink));
    *process_filter = base::log::LevelFilter::either(*process_filter, extra_filter);
  }
  base::log::replace_sinks(std::move(sinks));
  base::log::set_filter(*process_filter);
  return guards;
}

}  // namespace qoz::sdk
