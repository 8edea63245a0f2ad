// In-memory capture of log events, for tests that assert on what was logged:
//
//   qoz::base::log::LogCapture capture("debug");   // filter while the capture lives
//   run_the_code();
//   EXPECT_TRUE(capture.contains("getattr: NC query failed"));
//   EXPECT_EQ(capture.events().front().field("req_id"), "7");
//
// Events are recorded synchronously, so they are visible as soon as the logging call returns.
// The capture installs its filter for its lifetime and restores the previous one afterwards.
// Part of qoz_base_testing, which only test programs link.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/log_filter.hpp"

namespace qoz::base::log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  // The enclosing spans the capture's filter admits (see log_span.hpp), outermost first.
  std::vector<std::string> spans;
  // Their fields (outermost span first), then the event's own fields; secrets already redacted.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string line;  // as a text sink writes it
  // As the log files write it: "file:line: " before the message when the event names its source.
  std::string sited_line;

  // The innermost value of a field (the event's own before its spans').
  std::optional<std::string> field(std::string_view name) const;
};

class LogCapture {
 public:
  // `directives` as for LevelFilter::parse; an invalid text aborts the test run loudly.
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  std::vector<std::string> lines() const;
  // Events whose message or line contains `text`.
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  std::vector<CapturedEvent> with_target(std::string_view target) const;
  void clear();

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  LevelFilter saved_filter_;
};

}  // namespace qoz::base::log
