// RandomWriteStreamContext's close: the loops are stopped and joined, the failed streams aborted,
// every live stream closed and invalidated (or aborted when pending delete), the tasks left behind
// joined, and the staging folder removed when asked and every stream closed cleanly (the folders of
// failed streams' unflushed data are kept).
#include "nativeclient/rw/random_write_stream_context.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "base/timeout.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;

namespace {

// Removes `dir` with everything in it except the folders of `keep` (and the folders leading to
// them).
void remove_all_but(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& keep,
                    std::error_code& ec) {
  namespace fs = std::filesystem;
  auto leads_to_kept = [&](const fs::path& p) {
    const std::string prefix = p.string() + "/";
    return std::any_of(keep.begin(), keep.end(), [&](const fs::path& k) {
      return k == p || k.string().starts_with(prefix);
    });
  };
  if (!leads_to_kept(dir)) {
    fs::remove_all(dir, ec);
    return;
  }
  if (std::find(keep.begin(), keep.end(), dir) != keep.end()) return;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return;
  for (const auto& entry : entries) {
    remove_all_but(entry, keep, ec);
    if (ec) return;
  }
}

}  // namespace

awaitable<UniResult<void>> RandomWriteStreamContext::close(bool remove_stream_folder) {
  if (closed_.exchange(true)) co_return UniResult<void>{};
  shutdown_.notify_all();
  // Drain the loops first (they end after the scan in progress; the flush loop leaves its pass's
  // tasks running), each within a close_timeout of its own: a loop still running then is cancelled
  // (the recycle loop's forced upload in progress fails its stream). Then the pass's leftover tasks
  // get a close_timeout of their own before the streams are drained, so that a slow background
  // upload does not spend a stream's own close bound. That wait guards no correctness: a stream's
  // flush of a part waits for the part's background upload and never sends the part beside it.
  // Tasks still running after it are joined at the end.
  for (auto* task : {&flush_task_, &recycle_task_}) {
    if (!task->valid()) continue;
    auto joined = co_await base::timeout(task->join(), settings_.close_timeout);
    if (!joined) {
      QLOG(warn, common_log_target(), "[random_read_write_stream] background loop did not stop in time, cancelled", base::log::kv("module", kStreamLogModule));
      task->abort();
      (void)co_await task->join();
    }
  }
  const auto left = std::ranges::count_if(flush_pass_tasks_, [](const auto& t) { return t.valid(); });
  if (left > 0) {
    QLOG(debug, common_log_target(), fmt::format("[write_stream_context] waiting for {} background flush tasks", left),
         base::log::kv("module", kStreamLogModule));
    auto join_all = [](std::vector<base::JoinHandle<void>>& tasks) -> awaitable<void> {
      for (auto& task : tasks) {
        if (task.valid()) (void)co_await task.join();
      }
    };
    (void)co_await base::timeout(join_all(flush_pass_tasks_), settings_.close_timeout);
  }
  // The failed streams first: their aborts end before any live stream is closed.
  std::vector<RandomReadWriteStreamRef> invalid;
  {
    std::lock_guard lock(reg_->mutex);
    invalid.swap(reg_->invalid);
  }
  co_await retire(std::move(invalid), /*closing=*/true);
  std::vector<RandomReadWriteStreamRef> streams;
  {
    std::lock_guard lock(reg_->mutex);
    for (auto& [id, stream] : reg_->streams) streams.push_back(std::move(stream));
    reg_->streams.clear();
  }
  UniResult<void> result;
  std::vector<base::JoinHandle<UniResult<void>>> tasks;
  std::vector<bool> discarded;
  for (const auto& stream : streams) {
    // A stream pending delete is aborted, never flushed: its object was unlinked. One marked while
    // its close waits for the lock is discarded there all the same.
    const bool pending_delete = stream->status().kind == StreamStatus::Kind::pending_delete;
    discarded.push_back(pending_delete);
    tasks.push_back(base::spawn(settings_.client->executor, pending_delete
                                                                ? stream->async_abort()
                                                                : stream->async_close_and_invalid()));
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const auto& wc = streams[i]->write_context();
    const std::string key = wc->key();
    auto joined = co_await base::timeout(tasks[i].join(), settings_.close_timeout);
    UniResult<void> one;
    if (!joined) {
      tasks[i].abort();
      (void)co_await tasks[i].join();
      one = std::unexpected(client_error_from_str(fmt::format("close of {} timed out, its staged data is kept", key)));
    } else if (!*joined) {
      one = std::unexpected(client_error_from_str(fmt::format("close of {} ended abnormally", key)));
    } else {
      one = std::move(**joined);
    }
    if (!one) {
      QLOG(warn, common_log_target(),
           fmt::format("[write_stream_context] async {} failed, bucket: {}, key: {}, {}",
                       discarded[i] ? "abort for pending delete" : "close and invalid", wc->settings.bucket, key,
                       one.error().to_string()), base::log::kv("module", kStreamLogModule));
      // A discarded stream's data is not wanted: only a live stream's failure keeps the folder.
      if (result && !discarded[i]) result = std::move(one);
    }
  }
  // Pass tasks still running after their bound above, and the multipart aborts of retired streams.
  std::vector<base::JoinHandle<void>> aborts;
  aborts.swap(flush_pass_tasks_);
  {
    std::lock_guard lock(reg_->mutex);
    for (auto& task : abort_tasks_) aborts.push_back(std::move(task));
    abort_tasks_.clear();
  }
  for (auto& task : aborts) {
    if (!task.valid()) continue;
    if (!co_await base::timeout(task.join(), settings_.close_timeout)) {
      task.abort();
      (void)co_await task.join();
    }
  }
  // The streams' own close failures keep the whole folder; data kept by retired failed streams
  // keeps only their folders.
  const bool streams_closed = result.has_value();
  std::map<std::string, std::set<std::string>> kept;
  {
    std::lock_guard lock(reg_->mutex);
    kept = kept_;
  }
  // Each failed stream's failure was answered to its own writer; what it could not store stays on
  // disk and is named here, without failing the close of everything that did commit.
  if (!kept.empty()) {
    QLOG(error, common_log_target(), "[random_read_write_stream] unflushed data of failed streams kept in the staging folder",
         kv("streams", kept.size()), kv("first", kept.begin()->first), base::log::kv("module", kStreamLogModule));
  }
  if (remove_stream_folder && streams_closed) {
    std::vector<std::filesystem::path> keep;
    for (const auto& [key, folders] : kept) {
      for (const auto& folder : folders) keep.push_back(std::filesystem::path(folder).lexically_normal());
    }
    auto remove = [root = settings_.staging_root, keep = std::move(keep)]() -> std::string {
      std::error_code ec;
      remove_all_but(std::filesystem::path(root).lexically_normal(), keep, ec);
      return ec ? ec.message() : std::string();
    };
    const std::string failure = co_await base::run_blocking(settings_.client->blocking, std::move(remove));
    if (!failure.empty()) QLOG(warn, common_log_target(), fmt::format("clean temp file folder failed: {}", failure), base::log::kv("module", kStreamLogModule));
    if (!kept.empty()) {
      QLOG(warn, common_log_target(), "[random_read_write_stream] staging folder kept: failed streams' data was not flushed",
           kv("folder", settings_.staging_root), kv("streams", kept.size()), base::log::kv("module", kStreamLogModule));
    }
  } else if (remove_stream_folder) {
    QLOG(warn, common_log_target(), "[random_read_write_stream] staging folder kept: a stream's data was not flushed",
         kv("folder", settings_.staging_root), base::log::kv("module", kStreamLogModule));
  }
  co_return result;
}

}  // namespace qoz::nc::rw
