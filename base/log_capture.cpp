#include "base/log_capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log_filter.hpp"
#include "base/log_sink.hpp"
#include "base/log_span.hpp"

namespace qoz::base::log {

// Records what passes the process filter; shows the spans its own filter (the capture's) admits.
class LogCapture::Recorder final : public Sink {
 public:
  explicit Recorder(LevelFilter filter) : filter_(std::move(filter)) {}

  void write(const Record& record) noexcept override {
    try {
      const SpanAdmission shown(filter_);
      CapturedEvent event{record.level, std::string(record.target), std::string(record.message),
                          {}, {}, record.line(shown), record.line_with_site(shown)};
      for (const SpanNode* node : record.shown_spans(shown)) {
        event.spans.push_back(node->name);
        for (const auto& [name, value] : node->fields) {
          event.fields.emplace_back(name, std::string(Record::shown_value(name, value)));
        }
      }
      for (const auto& f : record.fields) {
        event.fields.emplace_back(std::string(f.name),
                                  std::string(Record::shown_value(f.name, f.value)));
      }
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    } catch (...) {
    }
  }

  std::vector<CapturedEvent> snapshot() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  const LevelFilter filter_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

LogCapture::LogCapture(std::string_view directives) {
  auto filter = LevelFilter::parse(directives);
  if (!filter) {
    std::fprintf(stderr, "LogCapture: %s\n", filter.error().c_str());
    std::abort();
  }
  recorder_ = std::make_shared<Recorder>(*filter);
  saved_filter_ = set_filter(*filter);
  add_sink(recorder_);
}

LogCapture::~LogCapture() {
  remove_sink(recorder_.get());
  set_filter(saved_filter_);
}

std::vector<CapturedEvent> LogCapture::events() const { return recorder_->snapshot(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (auto& e : recorder_->snapshot()) out.push_back(std::move(e.line));
  return out;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t LogCapture::count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& e : recorder_->snapshot()) {
    if (e.message.find(text) != std::string::npos || e.line.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::vector<CapturedEvent> LogCapture::with_target(std::string_view target) const {
  std::vector<CapturedEvent> out;
  for (auto& e : recorder_->snapshot()) {
    if (e.target == target) out.push_back(std::move(e));
  }
  return out;
}

void LogCapture::clear() { recorder_->clear(); }

}  // namespace qoz::base::log
