// The writer side of the logging facade: one Record per event that passed the level filter is
// handed to every installed Sink. Sinks are the stderr writer, the program's log files (installed
// at start by the program) and the capture sink of tests (log_capture.hpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/log_filter.hpp"
#include "base/time.hpp"

namespace qoz::base::log {

class Span;
struct SpanNode;

// Which of an event's enclosing spans a sink shows: those whose level its filter lets through for
// the span's own target. Refers to the filter (anything with allows(level, target), such as a
// LevelFilter), which must outlive it; cheap to copy.
class SpanAdmission {
 public:
  template <class Filter>
  explicit SpanAdmission(const Filter& filter) noexcept
      : filter_(&filter), admits_([](const void* f, Level level, std::string_view target) noexcept -> bool {
          return static_cast<const Filter*>(f)->allows(level, target);
        }) {}
  // Every span: for a sink that has no filter of its own (a test's dump of everything logged).
  static SpanAdmission all() noexcept {
    return SpanAdmission(nullptr, [](const void*, Level, std::string_view) noexcept -> bool { return true; });
  }

  bool operator()(Level level, std::string_view target) const noexcept { return admits_(filter_, level, target); }

 private:
  using Admits = bool (*)(const void*, Level, std::string_view) noexcept;
  SpanAdmission(const void* filter, Admits admits) noexcept : filter_(filter), admits_(admits) {}
  const void* filter_;
  Admits admits_;
};

struct Record {
  Record(Level level_, std::string_view target_, std::string_view message_, const Span& span_,
         std::initializer_list<Field> fields_, SystemTime time_, SourceSite site_ = {}) noexcept
      : level(level_), target(target_), message(message_), span(&span_), fields(fields_),
        time(time_), site(site_) {}

  Level level;
  std::string_view target;
  std::string_view message;
  const Span* span;  // never null; may be empty
  std::initializer_list<Field> fields;
  SystemTime time;
  SourceSite site;  // file null when the caller named none

  // The value as it may be written: secrets (by field name) are replaced by "<redacted>".
  static std::string_view shown_value(std::string_view name, std::string_view value) noexcept;

  // "2024-01-02T03:04:05.123456Z  INFO span{a=1}:inner{b=2}: target: message x=1 y=two", with
  // the enclosing spans that `shown` admits. Control bytes of the message and of the values never
  // reach the line raw: \n, \r and \t as those two characters, any other as \xNN.
  const std::string& line(SpanAdmission shown) const;
  // The same with the source file (relative to the source tree) and line after the target:
  // "… target: base/log.cpp:12: message x=1"; as line() when the event names no site.
  const std::string& line_with_site(SpanAdmission shown) const;
  // The enclosing spans that `shown` admits, outermost first.
  std::vector<const SpanNode*> shown_spans(SpanAdmission shown) const;

 private:
  // A formatted line and the spans it shows (bit i: the i-th span from the innermost); sinks
  // that admit the same spans share it. Events nested deeper than 64 spans are not kept.
  struct Formatted {
    std::uint64_t spans = 0;
    bool valid = false;
    std::string text;
  };
  const std::string& formatted(Formatted& slot, bool with_site, SpanAdmission shown) const;
  std::string format(bool with_site, const std::vector<const SpanNode*>& spans) const;

  mutable Formatted line_;
  mutable Formatted sited_line_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) noexcept = 0;
  virtual void flush() noexcept {}
};

// Installed sinks receive every event that passes the process filter, in installation order.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const Sink* sink) noexcept;
// Replaces every installed sink at once (the program's log set-up uses this); an empty list restores the
// default stderr writer of warn and above.
void replace_sinks(std::vector<std::shared_ptr<Sink>> sinks);
// Writes nothing (not even the default stderr writer's warnings) until replace_sinks installs
// sinks again: for a program whose own log set-up comes later and whose events before it must go
// nowhere. Sinks added with add_sink (test captures) still receive what they are given.
void write_nowhere();
void flush_sinks() noexcept;

// Replaces the process filter that enabled() consults and returns the previous one.
LevelFilter set_filter(const LevelFilter& filter);

// A sink writing formatted lines to stderr, only the events its own filter allows as well;
// `colour_levels` wraps each line's level word in a terminal colour.
std::shared_ptr<Sink> make_stderr_sink(LevelFilter own_filter, bool colour_levels = false);

}  // namespace qoz::base::log
