// RandomWriteStreamContext's close: opens and loads are refused from here on, the loops are told to
// stop, the failed streams are aborted and then every live stream closed and invalidated (or aborted
// when pending delete), the loops and the tasks they left behind are joined, and the staging folder
// is removed when asked and every stream closed cleanly.
#include "nativeclient/rw/random_write_stream_context.hpp"

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "base/task.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// `body`, a step of `stream`, with the stream kept alive until it ends (it refers to the stream).
awaitable<UniResult<void>> holding([[maybe_unused]] RandomReadWriteStreamRef stream,
                                     awaitable<UniResult<void>> body) {
  co_return co_await std::move(body);
}

// Runs `step` (given the stream's index) for every stream at once, each in a task of its own that
// holds its stream, and answers each stream's result in the order of `streams` once every task has
// ended. No task is cut short: a stream's close cancelled half-way would drop the unsaved bytes of
// its memory parts (their move to files follows a failed last flush) and leave the rest staged
// with nothing to commit it. Each stream's requests end by their own timeouts and retry limits,
// and its give-way rounds by yield_retry_limit.
awaitable<std::vector<UniResult<void>>> run_each(
    asio::any_io_executor executor, const std::vector<RandomReadWriteStreamRef>& streams,
    const std::function<awaitable<UniResult<void>>(std::size_t)>& step) {
  std::vector<base::JoinHandle<UniResult<void>>> tasks;
  tasks.reserve(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) tasks.push_back(base::spawn(executor, holding(streams[i], step(i))));
  std::vector<UniResult<void>> results;
  results.reserve(streams.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto joined = co_await tasks[i].join();
    if (!joined) {
      results.emplace_back(std::unexpected(client_error_from_str(
          fmt::format("close of {} ended abnormally", streams[i]->write_context()->key()))));
    } else {
      results.push_back(std::move(*joined));
    }
  }
  co_return results;
}

void warn_failed(std::string_view what, const RandomReadWriteStream& stream, const UniError& error) {
  const auto& wc = stream.write_context();
  QLOG(warn, common_log_target(),
       fmt::format("[write_stream_context] {} failed, bucket: {}, key: {}, {}", what, wc->settings.bucket, wc->key(),
                   error.to_string()),
       base::log::kv("module", kStreamLogModule));
}

}  // namespace

awaitable<UniResult<void>> RandomWriteStreamContext::close(bool remove_stream_folder) {
  if (closed_.exchange(true)) co_return UniResult<void>{};
  // Before any stream is taken: a forced close that reaches a stream's lock from here on, even one
  // a recycle pass picked earlier, leaves the stream to this close (see force_recycle_locked).
  recycle_->closing.store(true);
  // Each loop stops at its next wait. A pass in progress runs to its end beside the drain below:
  // a stream it still works on is ordered against the close by the stream's own lock and status, so
  // nothing the pass does is cancelled half-way.
  shutdown_.notify_all();
  const auto executor = settings_.client->executor;

  // The failed streams, all at once; their aborts end before any live stream is closed.
  std::vector<RandomReadWriteStreamRef> invalid;
  {
    std::lock_guard lock(reg_->mutex);
    invalid.swap(reg_->invalid);
  }
  const auto aborted =
      co_await run_each(executor, invalid, [&invalid](std::size_t i) { return invalid[i]->async_abort(); });
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    if (!aborted[i]) warn_failed("async abort", *invalid[i], aborted[i].error());
  }

  // Every live stream, all at once: one pending delete is aborted, never flushed (its object was
  // unlinked); any other is flushed and marked invalid. One marked pending delete while its close
  // waits for the lock is discarded there all the same.
  std::vector<RandomReadWriteStreamRef> streams;
  {
    std::lock_guard lock(reg_->mutex);
    for (auto& [id, stream] : reg_->streams) streams.push_back(std::move(stream));
    reg_->streams.clear();
  }
  std::vector<bool> discarded;
  discarded.reserve(streams.size());
  for (const auto& stream : streams) discarded.push_back(stream->status().kind == StreamStatus::Kind::pending_delete);
  const auto closed = co_await run_each(executor, streams, [&streams, &discarded](std::size_t i) {
    return discarded[i] ? streams[i]->async_abort() : streams[i]->async_close_and_invalid();
  });
  UniResult<void> result;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (closed[i]) continue;
    warn_failed(discarded[i] ? "async abort for pending delete" : "async close and invalid", *streams[i],
                closed[i].error());
    // A discarded stream's data is not wanted: only a live stream's failure keeps the folder.
    if (result && !discarded[i]) result = closed[i];
  }

  // The loops, then the tasks the flush loop's last pass left running: waited for to their end, never
  // cancelled (a part upload cancelled half-way would fail its stream).
  for (auto* task : {&flush_task_, &recycle_task_}) {
    if (task->valid()) (void)co_await task->join();
  }
  for (auto& task : flush_pass_tasks_) {
    if (task.valid()) (void)co_await task.join();
  }
  flush_pass_tasks_.clear();
  // The body producers that dropped uploads of the streams left running: their requests are gone,
  // so each stops at its next send (a read it waits on ends by its own timeout), and it holds the
  // part file and the read stream until then: joined before the staging folder goes.
  for (auto& task : left_tasks_->take()) {
    if (task.valid()) (void)co_await task.join();
  }
  // The multipart aborts of the streams the recycle retired (the loop has ended: no more come),
  // waited for to their end: one request each under an upload permit, ended by the request's own
  // timeout and retries. Cancelled, an abort could leave its upload open on the service.
  std::vector<base::JoinHandle<void>> aborts;
  {
    std::lock_guard lock(reg_->mutex);
    aborts.swap(abort_tasks_);
  }
  for (auto& task : aborts) {
    if (task.valid()) (void)co_await task.join();
  }

  if (remove_stream_folder && result) {
    auto remove = [root = settings_.staging_root]() -> std::string {
      std::error_code ec;
      // A folder already gone is a failure to clean it like any other.
      if (!std::filesystem::exists(root, ec) && !ec) return std::make_error_code(std::errc::no_such_file_or_directory).message();
      std::filesystem::remove_all(root, ec);
      return ec ? ec.message() : std::string();
    };
    const std::string failure = co_await base::run_blocking(settings_.client->blocking, std::move(remove));
    if (!failure.empty()) {
      QLOG(warn, common_log_target(), fmt::format("clean temp file folder failed: {}", failure),
           base::log::kv("module", kStreamLogModule));
    }
  } else if (remove_stream_folder) {
    QLOG(warn, common_log_target(), "[random_read_write_stream] staging folder kept: a stream's data was not flushed",
         base::log::kv("folder", settings_.staging_root), base::log::kv("module", kStreamLogModule));
  }
  co_return result;
}

}  // namespace qoz::nc::rw
