#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log_filter.hpp"
#include "base/log_sink.hpp"
#include "base/log_span.hpp"
#include "base/secret_mask.hpp"

namespace qoz::base::log {
namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;

// The level word of a formatted line (after the time stamp) wrapped in its level's colour.
std::string coloured_line(const Record& record, SpanAdmission shown) {
  std::string line = record.line(shown);
  const char* colour = nullptr;
  switch (record.level) {
    case Level::trace: colour = "\x1b[35m"; break;
    case Level::debug: colour = "\x1b[34m"; break;
    case Level::info: colour = "\x1b[32m"; break;
    case Level::warn: colour = "\x1b[33m"; break;
    case Level::error: colour = "\x1b[31m"; break;
    case Level::off: return line;
  }
  const std::size_t word = line.find_first_not_of(' ', line.find(' '));
  const std::size_t word_end = word == std::string::npos ? std::string::npos : line.find(' ', word);
  if (word_end == std::string::npos) return line;
  line.insert(word_end, "\x1b[0m");
  line.insert(word, colour);
  return line;
}

class StderrSink final : public Sink {
 public:
  StderrSink(LevelFilter filter, bool colour_levels) : filter_(std::move(filter)), colour_levels_(colour_levels) {}
  void write(const Record& record) noexcept override {
    if (!filter_.allows(record.level, record.target)) return;
    try {
      const SpanAdmission shown(filter_);
      std::string line = colour_levels_ ? coloured_line(record, shown) : record.line(shown);
      line += '\n';
      std::lock_guard lock(mutex_);
      std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
    }
  }
  void flush() noexcept override { std::fflush(stderr); }

 private:
  LevelFilter filter_;
  bool colour_levels_;
  std::mutex mutex_;
};

struct State {
  // enabled() reads the current filter without reference counting; every filter ever installed
  // stays alive in `filters` (they are few: one per configuration change or test capture).
  std::atomic<const LevelFilter*> filter{nullptr};
  std::atomic<std::uint8_t> most_verbose{0};
  std::mutex mutex;
  std::vector<std::unique_ptr<const LevelFilter>> filters;
  SinkList configured = default_sinks();  // replaced by replace_sinks
  SinkList added;                         // add_sink / remove_sink, e.g. test captures
  // What every event is written to: `configured` then `added`, published whole. A plain pointer
  // under its own lock (held for a copy only), not std::atomic<std::shared_ptr>: GCC 12's load
  // releases that one's internal lock with relaxed order, which races with the next store.
  mutable std::mutex published_mutex;
  std::shared_ptr<const SinkList> published;  // under `published_mutex`

  State() {
    install_filter(LevelFilter(Level::warn));
    publish_sinks();
  }

  static SinkList default_sinks() { return SinkList{make_stderr_sink(LevelFilter(Level::warn))}; }

  // Called with `mutex` held (or during construction).
  void publish_sinks() {
    auto all = std::make_shared<SinkList>(configured);
    all->insert(all->end(), added.begin(), added.end());
    std::shared_ptr<const SinkList> old;
    std::lock_guard lock(published_mutex);
    old = std::exchange(published, std::move(all));  // the old list dies after the lock
  }

  std::shared_ptr<const SinkList> sinks() const {
    std::lock_guard lock(published_mutex);
    return published;
  }

  const LevelFilter* install_filter(const LevelFilter& f) {
    std::lock_guard lock(mutex);
    filters.push_back(std::make_unique<const LevelFilter>(f));
    const LevelFilter* previous = filter.exchange(filters.back().get(), std::memory_order_acq_rel);
    most_verbose.store(static_cast<std::uint8_t>(f.most_verbose()), std::memory_order_release);
    return previous;
  }
};

// Never destroyed: threads still running while the process exits may log until the very end.
State& state() {
  alignas(State) static std::byte storage[sizeof(State)];
  static State* const instance = std::construct_at(reinterpret_cast<State*>(storage));
  return *instance;
}

// A message or value as one line holds it: line feed, carriage return and tab as \n, \r and \t,
// every other control byte (NUL, ESC, DEL, ...) as \xNN, so that no text from outside (a key, a
// service's answer) can end a line, forge one or drive a terminal. Every other byte, UTF-8 beyond
// ASCII included, is written as it is.
void append_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
}

void append_time(std::string& out, SystemTime t) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                 hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// The compiler names a source as the build gave it: absolute (this file's own name shows the
// tree's root) or relative to the build folder ("../core/x.cpp"). Lines show the path in the tree.
std::string_view source_root() noexcept {
  constexpr std::string_view kThisFile = __FILE__;
  constexpr std::string_view kInTree = "base/log.cpp";
  if (!kThisFile.ends_with(kInTree)) return {};
  return kThisFile.substr(0, kThisFile.size() - kInTree.size());
}

std::string_view shown_file(const char* file) noexcept {
  std::string_view name(file);
  const std::string_view root = source_root();
  if (!root.empty() && name.starts_with(root)) return name.substr(root.size());
  while (name.starts_with("../") || name.starts_with("./")) name.remove_prefix(name.find('/') + 1);
  return name;
}

void dispatch(Level level, std::string_view target, const Span& span, std::string_view message,
              std::initializer_list<Field> fields, SourceSite site) noexcept {
  try {
    const auto sinks = state().sinks();
    const Record record(level, target, message, span, fields, system_now(), site);
    for (const auto& sink : *sinks) sink->write(record);
  } catch (...) {
    // Logging never takes the caller down.
  }
}

}  // namespace

std::string_view Record::shown_value(std::string_view name, std::string_view value) noexcept {
  return is_secret_field_name(name) ? kRedacted : value;
}

const std::string& Record::line(SpanAdmission shown) const { return formatted(line_, false, shown); }

const std::string& Record::line_with_site(SpanAdmission shown) const {
  if (site.file == nullptr) return line(shown);
  return formatted(sited_line_, true, shown);
}

std::vector<const SpanNode*> Record::shown_spans(SpanAdmission shown) const {
  std::vector<const SpanNode*> chain;
  for (const SpanNode* n = span->innermost(); n != nullptr; n = n->parent.get()) {
    if (shown(n->level, n->target)) chain.push_back(n);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

const std::string& Record::formatted(Formatted& slot, bool with_site, SpanAdmission shown) const {
  std::uint64_t mask = 0;
  bool keepable = true;
  std::size_t depth = 0;
  for (const SpanNode* n = span->innermost(); n != nullptr; n = n->parent.get(), ++depth) {
    if (depth == 64) {
      keepable = false;
      break;
    }
    if (shown(n->level, n->target)) mask |= std::uint64_t{1} << depth;
  }
  if (slot.valid && keepable && slot.spans == mask) return slot.text;
  slot.text = format(with_site, shown_spans(shown));
  slot.spans = mask;
  slot.valid = keepable;
  return slot.text;
}

std::string Record::format(bool with_site, const std::vector<const SpanNode*>& spans) const {
  std::string out;
  out.reserve(96 + message.size());
  append_time(out, time);
  static constexpr std::string_view kLevelTexts[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR",
                                                     "  OFF"};
  out += ' ';
  out += kLevelTexts[static_cast<int>(level)];
  out += ' ';
  if (!spans.empty()) {
    for (const SpanNode* node : spans) {
      out += node->name;
      out += '{';
      bool first = true;
      for (const auto& [name, value] : node->fields) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += '=';
        append_text(out, shown_value(name, value));
      }
      out += '}';
      out += ':';
    }
    out += ' ';
  }
  out += target;
  out += ": ";
  if (with_site && site.file != nullptr) {
    fmt::format_to(std::back_inserter(out), "{}:{}: ", shown_file(site.file), site.line);
  }
  append_text(out, message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    append_text(out, shown_value(f.name, f.value));
  }
  return out;
}

bool enabled(Level level, std::string_view target) noexcept {
  State& s = state();
  if (static_cast<std::uint8_t>(level) < s.most_verbose.load(std::memory_order_relaxed)) {
    return false;
  }
  return s.filter.load(std::memory_order_acquire)->allows(level, target);
}

void emit(Level level, std::string_view target, SourceSite site, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  dispatch(level, target, current_thread_span(), message, fields, site);
}

void emit(Level level, std::string_view target, const Span& span, SourceSite site,
          std::string_view message, std::initializer_list<Field> fields) noexcept {
  dispatch(level, target, span, message, fields, site);
}

LevelFilter set_filter(const LevelFilter& filter) { return *state().install_filter(filter); }

void add_sink(std::shared_ptr<Sink> sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.added.push_back(std::move(sink));
  s.publish_sinks();
}

void remove_sink(const Sink* sink) noexcept {
  try {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.added, [sink](const auto& p) { return p.get() == sink; });
    s.publish_sinks();
  } catch (...) {
  }
}

void replace_sinks(std::vector<std::shared_ptr<Sink>> sinks) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.configured = sinks.empty() ? State::default_sinks() : std::move(sinks);
  s.publish_sinks();
}

void write_nowhere() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.configured.clear();
  s.publish_sinks();
}

void flush_sinks() noexcept {
  const auto sinks = state().sinks();
  for (const auto& sink : *sinks) sink->flush();
}

std::shared_ptr<Sink> make_stderr_sink(LevelFilter own_filter, bool colour_levels) {
  return std::make_shared<StderrSink>(std::move(own_filter), colour_levels);
}

}  // namespace qoz::base::log
