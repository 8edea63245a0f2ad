#include "core/dispatcher/backend_wait.hpp"

#include <pthread.h>

#include <atomic>
#include <string>

#include <tbb/concurrent_hash_map.h>

#include "base/log.hpp"

namespace qoz::fs {
namespace {

constexpr std::string_view kWaitTarget = "qoz_fuse_lite::fuse_dispatcher::core_wait";

using Registry = tbb::concurrent_hash_map<std::uint64_t, InflightCall>;

Registry& registry() {
  static Registry instance;
  return instance;
}

std::atomic<std::uint64_t> g_next_call{1};

// The calling thread's name, read once per thread: reading it is a system call, and threads are
// named as they start, before they run any step.
const std::string& current_thread_name() {
  thread_local const std::string name = [] {
    char text[64] = {};
    if (pthread_getname_np(pthread_self(), text, sizeof text) != 0 || text[0] == '\0') return std::string("<unnamed>");
    return std::string(text);
  }();
  return name;
}

std::uint64_t elapsed_ms(base::SteadyTime started) {
  const auto now = base::steady_now();
  if (now <= started) return 0;
  const auto d = now - started;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count()) /
             1000000;
}

}  // namespace

std::uint64_t register_inflight_call(std::string_view label, std::uint64_t ino, std::uint64_t fh) {
  const std::uint64_t call = g_next_call.fetch_add(1);
  Registry::accessor acc;
  registry().insert(acc, call);
  acc->second = InflightCall{current_thread_name(), base::steady_now(), label, ino, fh};
  return call;
}

void unregister_inflight_call(std::uint64_t call) { registry().erase(call); }

std::optional<InflightCall> inflight_call(std::uint64_t call) {
  Registry::const_accessor acc;
  if (!registry().find(acc, call)) return std::nullopt;
  return acc->second;
}

std::size_t inflight_call_count() { return registry().size(); }

namespace detail {

void log_backend_still_waiting(std::string_view label, std::uint64_t ino, std::uint64_t fh,
                               base::SteadyTime started) {
  QLOG(warn, kWaitTarget, "backend call still waiting", base::log::kv("label", label), base::log::kv("ino", ino),
       base::log::kv("fh", fh), base::log::kv("elapsed_ms", elapsed_ms(started)));
}

void log_backend_wait_finished(std::string_view label, base::SteadyTime started, bool dropped) {
  QLOG(info, kWaitTarget, "backend wait finished", base::log::kv("label", label),
       base::log::kv("elapsed_ms", elapsed_ms(started)),
       base::log::kv("outcome", dropped ? "dropped" : "completed"));
}

}  // namespace detail
}  // namespace qoz::fs
