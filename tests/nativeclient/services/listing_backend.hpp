// An in-memory listing backend for list-stream tests: list_objects over a sorted key set with the
// service's paging rules (prefix, delimiter, max_keys, continuation token, start_after), plus
// faults by request number and, on a virtual clock, the time each call takes.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/virtual_clock.hpp"
#include "unoffered_uni_client.hpp"

namespace qoz::nc::testing {

class ListingBackend final : public UnofferedUniClient {
 public:
  enum class Fault { none, fail, truncated_without_token };

  std::set<std::string> keys;
  std::map<int, Fault> faults;  // by request number, from 1
  // When set, every call moves it forward by `call_time` before it answers.
  base::VirtualClock* clock = nullptr;
  base::Duration call_time{};

  UniFuture<UniListObjectsOutput> list_objects(std::string bucket, std::string prefix, std::int64_t max_keys,
                                               std::string delimiter, std::string continuation_token,
                                               std::string start_after, bool) override {
    const int number = count_request();
    Fault fault = Fault::none;
    {
      std::lock_guard lock(mutex_);
      if (auto found = faults.find(number); found != faults.end()) fault = found->second;
      seen_.push_back({prefix, continuation_token, start_after});
    }
    if (clock) clock->advance(call_time);
    if (fault == Fault::fail) {
      UniServerError error;
      error.message = "injected failure";
      error.code = "InternalError";
      error.status_code = 500;
      co_return std::unexpected(UniError(error));
    }
    UniListObjectsOutput out;
    out.request_id = "req-" + std::to_string(number);
    const std::string after = !continuation_token.empty() ? continuation_token : start_after;
    std::int64_t emitted = 0;
    std::string last;
    for (auto it = keys.lower_bound(prefix); it != keys.end() && it->starts_with(prefix); ++it) {
      if (!after.empty() && *it <= after) continue;
      if (emitted == max_keys) {
        out.is_truncated = true;
        out.next_continuation_token = last;
        break;
      }
      const auto rest = std::string_view(*it).substr(prefix.size());
      const auto cut = delimiter.empty() ? std::string_view::npos : rest.find(delimiter);
      if (cut != std::string_view::npos) {
        std::string common = prefix + std::string(rest.substr(0, cut + delimiter.size()));
        if (!out.common_prefixes.empty() && out.common_prefixes.back().prefix == common) continue;
        if (!after.empty() && common <= after) continue;
        out.common_prefixes.push_back({common, {}, {}, true});
        last = common + "\xff";  // resume after everything under it
      } else {
        UniObjectMeta meta;
        meta.bucket = bucket;
        meta.key = *it;
        meta.content_length = 1;
        out.contents.push_back(std::move(meta));
        last = *it;
      }
      ++emitted;
    }
    if (fault == Fault::truncated_without_token) {
      out.is_truncated = true;
      out.next_continuation_token.clear();
    }
    co_return out;
  }

  struct Seen {
    std::string prefix, token, start_after;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool wait_for_requests(int n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_ >= n; });
  }

 private:
  int count_request() {
    std::lock_guard lock(mutex_);
    ++requests_;
    changed_.notify_all();
    return requests_;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int requests_ = 0;
  std::vector<Seen> seen_;
};

}  // namespace qoz::nc::testing
