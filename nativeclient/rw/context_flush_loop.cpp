// RandomWriteStreamContext's flush loop: once per `flush_interval` a pass over the opened streams
// that are not busy starts background tasks (a deferred close in writeback-close mode, an attribute
// push, one upload per settled dirty part behind a stream's end) across streams, at most
// `max_flush_once` of them, and then waits until they have all ended before it takes the next tick.
//
// The pass's task handles live in `flush_pass_tasks_`: the loop owns them while it runs. When the
// context's shutdown comes while a pass's tasks still run, the loop ends without waiting for them;
// they run on, and the context's close (or its destructor) joins them once the loop has ended.
#include "nativeclient/rw/random_write_stream_context.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/race.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A failed background task of the pass: counted under `metric`, then warned with its error.
awaitable<void> report_flush_task_failure(const ClientCoreRef& client, const RandomReadWriteStreamRef& stream,
                                          std::string_view metric, std::string_view what, const UniError& error) {
  const std::string bucket = stream->write_context()->settings.bucket;
  if (client->metrics) {
    const MetricLabel labels[] = {{"bucket", bucket}};
    co_await client->metrics->counter(metric, 1, labels);
  }
  QLOG(warn, common_log_target(),
       fmt::format("[write_stream_context] background {} failed, bucket: {}, key: {}, {}", what, bucket,
                   stream->write_context()->key(), error.to_string()),
       base::log::kv("module", kStreamLogModule));
}

// The deferred close of one stream: a failure (the stream failed with it) is counted, then warned.
awaitable<void> writeback_close_task(RandomReadWriteStreamRef stream, ClientCoreRef client) {
  auto done = co_await stream->background_writeback_close();
  if (!done) {
    co_await report_flush_task_failure(client, stream, "qozclient.background.flush.failed", "writeback close",
                                       done.error());
  }
}

// The push of attributes that changed while the data did not: a failure is counted, then warned;
// the next pass tries again while the stream still needs it.
awaitable<void> attr_sync_task(RandomReadWriteStreamRef stream, ClientCoreRef client) {
  auto synced = co_await stream->background_attr_sync();
  if (!synced) {
    co_await report_flush_task_failure(client, stream, "qozclient.background.attr.sync.failed", "attr sync",
                                       synced.error());
  }
}

}  // namespace

void rotate_flush_start(std::vector<RandomReadWriteStreamRef>& streams, std::uint64_t& cursor) {
  // Read once: the requests may be served (cleared) meanwhile.
  std::vector<std::pair<std::int64_t, std::size_t>> pending;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto requested = streams[i]->write_context()->writeback_requested_ms.load();
    if (requested != 0) pending.emplace_back(requested, i);
  }
  if (pending.empty()) return;
  std::stable_sort(pending.begin(), pending.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return streams[a.second]->write_context()->id < streams[b.second]->write_context()->id;
  });
  const std::size_t chosen = pending[cursor % pending.size()].second;
  ++cursor;
  std::swap(streams[chosen], streams[0]);
}

awaitable<void> RandomWriteStreamContext::flush_loop() {
  auto next_tick = base::steady_now() + settings_.flush_interval;
  for (;;) {
    if (co_await pause(next_tick, nullptr) == Wake::stop) break;
    // A late tick runs at once; the next one comes a period later (missed ones are not made up).
    next_tick = base::steady_now() + settings_.flush_interval;
    QLOG(debug, common_log_target(), "[write_stream_context] time to do background flush",
         base::log::kv("module", kStreamLogModule));
    co_await flush_pass();
    if (!co_await join_pass_tasks()) break;
  }
}

awaitable<void> RandomWriteStreamContext::flush_pass() {
  // Every task a pass starts counts against max_flush_once: a deferred close, an attribute push
  // and each part upload.
  const std::size_t budget = settings_.max_flush_once;
  std::size_t started = 0;
  auto streams = flush_candidates();
  if (writeback_close_) rotate_flush_start(streams, flush_cursor_);
  const auto& executor = settings_.client->executor;
  for (const auto& stream : streams) {
    if (started >= budget) break;
    if (!stream->is_open()) continue;
    const auto& wc = stream->write_context();
    // A stream with a deferred close gets only that close in this pass.
    if (writeback_close_ && wc->writeback_requested_ms.load() != 0) {
      flush_pass_tasks_.push_back(base::spawn(executor, writeback_close_task(stream, settings_.client)));
      ++started;
      continue;
    }
    if (stream->should_sync_attrs()) {
      flush_pass_tasks_.push_back(base::spawn(executor, attr_sync_task(stream, settings_.client)));
      if (++started >= budget) break;
    }
    auto due = co_await stream->select_background_flush(settings_.flush_interval, settings_.part_size, true);
    if (!due) continue;
    for (auto& part : *due) {
      // Nothing started: the stream's other parts wait for a later pass.
      auto task = co_await stream->start_background_part_flush(std::move(part));
      if (!task) break;
      flush_pass_tasks_.push_back(std::move(*task));
      if (++started >= budget) break;
    }
  }
}

awaitable<bool> RandomWriteStreamContext::run_flush_pass() {
  // The pass's state (its tasks, the rotation cursor) is the loop's own while the loop runs.
  if (flush_task_.valid()) co_return false;
  co_await flush_pass();
  std::vector<base::JoinHandle<void>> tasks;
  tasks.swap(flush_pass_tasks_);
  for (auto& task : tasks) (void)co_await task.join();
  co_return true;
}

awaitable<bool> RandomWriteStreamContext::join_pass_tasks() {
  auto stop = shutdown_.notified();
  if (closed_.load()) co_return false;
  // Each join empties its handle; the handles of tasks still running when the shutdown wins stay
  // for the close.
  auto join_all = [](std::vector<base::JoinHandle<void>>& tasks) -> awaitable<void> {
    for (auto& task : tasks) {
      if (task.valid()) (void)co_await task.join();
    }
  };
  const auto first = co_await base::race(join_all(flush_pass_tasks_), std::move(stop));
  if (first.index() == 1 || closed_.load()) co_return false;
  flush_pass_tasks_.clear();
  co_return true;
}

}  // namespace qoz::nc::rw
