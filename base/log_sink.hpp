// The writer side of the logging facade: one Record per event that passed the level filter is
// handed to every installed Sink. Sinks are the stderr writer, the program's log files (installed
// at start by the program) and the capture sink of tests (log_capture.hpp).
#pragma once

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

  // "2024-01-02T03:04:05.123456Z  INFO span{a=1}:inner{b=2}: target: message x=1 y=two"
  const std::string& line() const;
  // The same with the source file (relative to the source tree) and line after the target:
  // "… target: base/log.cpp:12: message x=1"; as line() when the event names no site.
  const std::string& line_with_site() const;

 private:
  std::string format(bool with_site) const;

  mutable std::string line_;
  mutable std::string sited_line_;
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
void flush_sinks() noexcept;

// Replaces the process filter that enabled() consults and returns the previous one.
LevelFilter set_filter(const LevelFilter& filter);

// A sink writing formatted lines to stderr, only the events its own filter allows as well;
// `colour_levels` wraps each line's level word in a terminal colour.
std::shared_ptr<Sink> make_stderr_sink(LevelFilter own_filter, bool colour_levels = false);

}  // namespace qoz::base::log
