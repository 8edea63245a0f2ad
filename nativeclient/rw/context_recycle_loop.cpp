// RandomWriteStreamContext's recycle loop: once per `recycle_interval`, and at once when a stream
// pulls the trigger, a pass retires the failed streams, sweeps the registry (detached and failed
// streams out, streams closed longer than the closed interval detached and out), drops local files
// of parts uploaded longer ago than that (streams with `recycle_local_cache` only) and, in a
// triggered pass over the quota's headroom target, reclaims local files by force. The pass holds
// no lock of the context across a wait.
//
// The part-cache recycles (by age, and the forced one) run every stream of the live list at once;
// each other forced step (the uploads of idle parts, the forced closes) picks at most kForceStreams
// streams and runs them all at once. Every stream runs in a task of its own, and the pass goes on
// only when every one has ended; the quota is compared with its target again only then. The
// context's close lets a pass in progress run to its end (each stream it works on is ordered
// against the close by the stream's own lock and status). Cancelled (the context's destructor), the pass cancels the
// tasks of the step in progress and still waits for them: nothing a pass starts outlives it, except
// the multipart aborts of retired streams, which the close joins.
#include "nativeclient/rw/random_write_stream_context.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A failed step of one stream: counted under `metric` (labelled with the stream's bucket), then
// warned as "{what} failed" with the bucket, the current key and the error.
awaitable<void> report_failure(const ClientCore& client, const RandomReadWriteStream& stream, std::string_view metric,
                               std::string_view what, const UniError& error) {
  const auto& wc = stream.write_context();
  const std::string bucket = wc->settings.bucket;
  const MetricLabel labels[] = {{"bucket", bucket}};
  co_await client.metrics->counter(metric, 1, labels);
  QLOG(warn, common_log_target(),
       fmt::format("[write_stream_context] {} failed, bucket: {}, key: {}, {}", what, bucket, wc->key(),
                   error.to_string()),
       base::log::kv("module", kStreamLogModule));
}

// One stream's forced upload of idle parts; parts sent are reported at DEBUG.
awaitable<void> force_upload_step(ClientCoreRef client, RandomReadWriteStreamRef stream, std::uint64_t target) {
  auto done =
      co_await stream->force_upload_part_and_recycle_local_cache(RandomWriteStreamContext::kForceIdle, target);
  if (!done) {
    co_await report_failure(*client, *stream, "qozclient.force.recycle.failed",
                            "force upload part and recycle local cache", done.error());
  } else if (*done != 0) {
    QLOG(debug, common_log_target(),
         fmt::format("[write_stream_context] force upload part and recycle local cache part count: {}", *done),
         base::log::kv("module", kStreamLogModule));
  }
}

// One stream's forced close.
awaitable<void> force_close_step(ClientCoreRef client, RandomReadWriteStreamRef stream) {
  if (auto done = co_await stream->force_async_close_and_recycle(); !done) {
    co_await report_failure(*client, *stream, "qozclient.force.recycle.failed", "force async close and recycle",
                            done.error());
  }
}

// One stream's background abort; its multipart abort, when it has one, is started into `aborts`.
awaitable<void> abort_step(ClientCoreRef client, RandomReadWriteStreamRef stream,
                           std::vector<base::JoinHandle<void>>* aborts) {
  if (auto aborted = co_await stream->background_async_abort(aborts); !aborted) {
    co_await report_failure(*client, *stream, "qozclient.background.recycle.failed", "background async abort",
                            aborted.error());
  }
}

// One stream's drop of uploaded parts' local files: by age (`min_age` above 0) or all of them (the
// forced step). The count goes to `parts`, 0 after a failure.
awaitable<void> part_cache_step(ClientCoreRef client, RandomReadWriteStreamRef stream, std::chrono::seconds min_age,
                                std::size_t* parts) {
  const bool forced = min_age.count() <= 0;
  auto done = forced ? co_await stream->force_recycle_uploaded_part_local_cache()
                     : co_await stream->recycle_uploaded_part_local_cache(min_age);
  if (done) {
    *parts = *done;
    co_return;
  }
  co_await report_failure(*client, *stream, forced ? "qozclient.force.recycle.failed" : "qozclient.background.recycle.failed",
                          forced ? "force recycle uploaded part local cache" : "recycle uploaded part local cache",
                          done.error());
}

// Starts every step as a task of its own and waits until each has ended. A cancellation of the
// waiting coroutine is passed on to the tasks, and the wait still lasts until all of them have
// ended before the cancellation goes on up.
awaitable<void> run_all(asio::any_io_executor executor, std::vector<awaitable<void>> steps) {
  std::vector<base::JoinHandle<void>> tasks;
  tasks.reserve(steps.size());
  for (auto& step : steps) tasks.push_back(base::spawn(executor, std::move(step)));
  std::exception_ptr cancelled;
  for (auto& task : tasks) {
    try {
      (void)co_await task.join();
    } catch (...) {
      cancelled = std::current_exception();
      break;
    }
  }
  if (!cancelled) co_return;
  // The joins below must not fail on the cancellation already delivered.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) {
    if (task.valid()) (void)co_await task.join();
  }
  std::rethrow_exception(cancelled);
}

}  // namespace

awaitable<void> RandomWriteStreamContext::recycle_loop() {
  // `running` and `pass_done` let a stream's retry_backoff wait (bounded) for the pass its pull
  // started before it sleeps: a stream gives way at most yield_retry_limit times in a row, and
  // without the wait a forced pass longer than those back-offs together would leave a write to
  // fail for want of room while the pass is still freeing it.
  recycle_->running.store(true);
  auto next_tick = base::steady_now() + settings_.recycle_interval;
  for (;;) {
    const auto woke = co_await pause(next_tick, &recycle_->trigger);
    if (woke == Wake::stop) break;
    if (woke == Wake::timer) {
      // A late tick runs at once; the next one comes a period later (missed ones are not made up).
      next_tick = base::steady_now() + settings_.recycle_interval;
      QLOG(debug, common_log_target(), "[write_stream_context] time to do background recycle", base::log::kv("module", kStreamLogModule));
    } else {
      QLOG(debug, common_log_target(), "[write_stream_context] trigger to do background recycle", base::log::kv("module", kStreamLogModule));
    }
    co_await recycle_round(woke == Wake::trigger);
    recycle_->pass_done.notify_all();
  }
  recycle_->running.store(false);
  // Writers waiting for a pass look again.
  recycle_->pass_done.notify_all();
}

std::pair<std::vector<RandomReadWriteStreamRef>, std::size_t> RandomWriteStreamContext::sweep(
    std::vector<RandomReadWriteStreamRef>& removed, bool collect) {
  std::vector<RandomReadWriteStreamRef> live;
  std::size_t open = 0;
  const auto closed_for = settings_.recycle_closed_interval;
  std::lock_guard lock(reg_->mutex);
  for (auto it = reg_->streams.begin(); it != reg_->streams.end();) {
    auto& stream = it->second;
    const auto kind = stream->status().kind;
    if (kind == StreamStatus::Kind::opened || kind == StreamStatus::Kind::pending_delete) ++open;
    const bool out = !stream->is_attached() || (closed_for.count() > 0 && kind == StreamStatus::Kind::closed &&
                                        stream->try_detach_closed(closed_for));
    if (out) {
      removed.push_back(std::move(stream));
      it = reg_->streams.erase(it);
    } else {
      if (collect) live.push_back(stream);
      ++it;
    }
  }
  return {std::move(live), open};
}

awaitable<void> RandomWriteStreamContext::retire(std::vector<RandomReadWriteStreamRef> streams) {
  // All streams at once, each in a task of its own. The abort releases the stream's local data: no
  // stream can commit it any more. Each stream's multipart abort goes out in a task of its own.
  std::vector<std::vector<base::JoinHandle<void>>> aborts(streams.size());
  std::vector<awaitable<void>> steps;
  steps.reserve(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) steps.push_back(abort_step(settings_.client, streams[i], &aborts[i]));
  co_await run_all(settings_.client->executor, std::move(steps));
  // The multipart aborts run on; finished ones are dropped, the close joins the rest.
  std::lock_guard lock(reg_->mutex);
  std::erase_if(abort_tasks_, [](const base::JoinHandle<void>& task) { return task.is_finished(); });
  for (auto& tasks : aborts) {
    for (auto& task : tasks) abort_tasks_.push_back(std::move(task));
  }
}

awaitable<std::size_t> RandomWriteStreamContext::recycle_part_caches(const std::vector<RandomReadWriteStreamRef>& live,
                                                                     std::chrono::seconds min_age) {
  // Every stream at once, each in a task of its own writing its count into its own slot, read once
  // all have ended.
  std::vector<std::size_t> counts(live.size(), 0);
  std::vector<awaitable<void>> steps;
  steps.reserve(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    steps.push_back(part_cache_step(settings_.client, live[i], min_age, &counts[i]));
  }
  co_await run_all(settings_.client->executor, std::move(steps));
  std::size_t parts = 0;
  for (const std::size_t n : counts) parts += n;
  co_return parts;
}

awaitable<void> RandomWriteStreamContext::recycle_round(bool triggered) {
  std::vector<RandomReadWriteStreamRef> invalid;
  {
    std::lock_guard lock(reg_->mutex);
    invalid.swap(reg_->invalid);
  }
  QLOG(debug, common_log_target(),
       fmt::format("[write_stream_context] background recycle found invalid streams number: {}", invalid.size()), base::log::kv("module", kStreamLogModule));
  co_await retire(std::move(invalid));

  // The streams that stay registered are wanted only by the age-based part recycle and by the
  // forced steps of a triggered pass.
  const bool collect = settings_.recycle_closed_interval.count() > 0 || triggered;
  std::vector<RandomReadWriteStreamRef> removed;
  auto [live, open] = sweep(removed, collect);
  QLOG(debug, common_log_target(),
       fmt::format("[write_stream_context] background recycle found closed too lang streams number: {}, opened or "
                   "pending_delete number: {}",
                   removed.size(), open), base::log::kv("module", kStreamLogModule));
  co_await retire(std::move(removed));

  if (settings_.recycle_closed_interval.count() >= 1) {
    // Local files of parts uploaded longer ago than the closed interval.
    const std::size_t parts = co_await recycle_part_caches(live, settings_.recycle_closed_interval);
    if (parts != 0) {
      QLOG(debug, common_log_target(),
           fmt::format("[write_stream_context] background recycle uploaded part local cache part count: {}", parts), base::log::kv("module", kStreamLogModule));
    }
  }
  const std::uint64_t limit = quota_->limit();
  if (limit == 0 || !triggered) co_return;
  const std::uint64_t reserve = 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(settings_.part_size, 0));
  const std::uint64_t target = limit > reserve ? limit - reserve : 0;
  if (quota_->used() <= target) co_return;
  co_await force_reclaim(live, target);
}

awaitable<void> RandomWriteStreamContext::force_reclaim(const std::vector<RandomReadWriteStreamRef>& live,
                                                        std::uint64_t target) {
  // Bytes in use are read afresh for every comparison.
  const auto over = [&] { return quota_->used() > target; };
  const auto executor = settings_.client->executor;
  const bool cache_recycle = std::any_of(live.begin(), live.end(), [](const RandomReadWriteStreamRef& s) {
    return s->write_context()->settings.recycle_local_cache;
  });
  if (cache_recycle) {
    QLOG(warn, common_log_target(), "[write_stream_context] need to force recycle uploaded part local cache to get write quota!", base::log::kv("module", kStreamLogModule));
    // Streams without recycle_local_cache answer 0.
    const std::size_t parts = co_await recycle_part_caches(live, std::chrono::seconds(0));
    if (parts != 0) {
      QLOG(debug, common_log_target(),
           fmt::format("[write_stream_context] force recycle uploaded part local cache part count: {}", parts), base::log::kv("module", kStreamLogModule));
    }
    if (over()) {
      // Idle dirty parts of the first open streams that may read their parts back go into their
      // uploads, and their files with them; each stream stops once the quota is under the target.
      std::vector<awaitable<void>> steps;
      for (const auto& stream : live) {
        if (steps.size() == kForceStreams) break;
        if (stream->write_context()->settings.recycle_local_cache && stream->is_open()) {
          steps.push_back(force_upload_step(settings_.client, stream, target));
        }
      }
      co_await run_all(executor, std::move(steps));
    }
  }
  // Once the context's close has begun, each forced close leaves its stream to the close (a
  // forced upload finds a stream the close could not flush no longer open).
  if (over()) {
    QLOG(warn, common_log_target(),
         cache_recycle
             ? "[write_stream_context] uploaded part cache reclamation left insufficient quota headroom, fallback to "
               "force close!"
             : "[write_stream_context] need to force close to get write quota!", base::log::kv("module", kStreamLogModule));
    std::vector<awaitable<void>> steps;
    for (const auto& stream : live) {
      if (steps.size() == kForceStreams) break;
      if (stream->can_force_close(kForceIdle)) steps.push_back(force_close_step(settings_.client, stream));
    }
    co_await run_all(executor, std::move(steps));
  }
  if (over()) {
    QLOG(warn, common_log_target(),
         fmt::format("[write_stream_context] write quota headroom remains below two parts after force recycle, "
                     "quota_reserved={}, quota_reserved_target={}",
                     quota_->used(), target), base::log::kv("module", kStreamLogModule));
    co_await settings_.client->metrics->counter("qozclient.force.recycle.warning", 1, {});
  }
}

}  // namespace qoz::nc::rw
