// A MetricsSink for tests that records every call in order.
#pragma once

#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nativeclient/services/metrics_sink.hpp"

namespace qoz::nc::testing {

struct MetricCall {
  std::string kind;  // "counter", "histogram", "gauge"
  std::string name;
  std::string value;
  std::vector<std::pair<std::string, std::string>> labels;
};

class RecordingMetrics final : public MetricsSink {
 public:
  boost::asio::awaitable<void> counter(std::string_view name, std::uint64_t value, MetricLabels labels) override {
    add("counter", name, std::to_string(value), labels);
    co_return;
  }
  boost::asio::awaitable<void> histogram(std::string_view name, std::int64_t value, MetricLabels labels) override {
    add("histogram", name, std::to_string(value), labels);
    co_return;
  }
  boost::asio::awaitable<void> gauge(std::string_view name, std::string_view value, MetricLabels labels) override {
    add("gauge", name, std::string(value), labels);
    co_return;
  }

  std::vector<MetricCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.name);
    return out;
  }
  // Parks the test thread until at least `n` calls were recorded; false after `limit`.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void add(std::string kind, std::string_view name, std::string value, MetricLabels labels) {
    MetricCall call{std::move(kind), std::string(name), std::move(value), {}};
    for (const auto& [k, v] : labels) call.labels.emplace_back(std::string(k), std::string(v));
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<MetricCall> calls_;
};

}  // namespace qoz::nc::testing
