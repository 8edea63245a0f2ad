#include "nativeclient/rw/random_write_stream_context.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/race.hpp"
#include "base/run_blocking.hpp"
#include "base/timeout.hpp"
#include "nativeclient/services/staging.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;

namespace {
UniError closed_error() { return client_error_from_str("RandomWriteStreamContext is closed"); }

bool failed(const RandomReadWriteStreamRef& s) {
  const auto kind = s->status().kind;
  return kind == StreamStatus::Kind::aborted || kind == StreamStatus::Kind::invalid ||
         kind == StreamStatus::Kind::detached;
}
}  // namespace

bool needs_new_stream(const OpenMode& request, const std::optional<ObjectBase>& live_base, bool live_new_object,
                      bool remote_write_policy) {
  if (request.new_object) return !live_base && live_new_object != *request.new_object;
  if (!request.base || !remote_write_policy) return false;
  const ObjectBase& wanted = *request.base;
  const bool wanted_empty = wanted.etag.empty() && wanted.size == 0;
  if (!live_base) return !wanted_empty;
  return wanted_empty || wanted.etag != live_base->etag || wanted.size != live_base->size;
}

std::string stream_id(std::string_view bucket, std::string_view key, std::int64_t number) {
  return fmt::format("qoz://{}/{}#{}", bucket, key, number);
}

std::uint64_t raise_open_file_limit(std::int64_t wanted) {
  constexpr std::uint64_t kReserve = 256;  // sockets, logs, the program's own files
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (wanted <= 0) return limit.rlim_cur;
  const std::uint64_t need = static_cast<std::uint64_t>(wanted) + kReserve;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? need : std::min<rlim_t>(need, limit.rlim_max);
    if (target > limit.rlim_cur) {
      rlimit raised = limit;
      raised.rlim_cur = target;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        QLOG(info, kLogTarget, "[random_read_write_stream] raised the open file limit", kv("from", limit.rlim_cur),
             kv("to", target));
        limit.rlim_cur = target;
      }
    }
    if (limit.rlim_cur < need) {
      QLOG(warn, kLogTarget, "[random_read_write_stream] open file limit below max_open_disk_files",
           kv("soft", limit.rlim_cur), kv("hard", limit.rlim_max), kv("max_open_disk_files", wanted));
    }
  }
  return limit.rlim_cur;
}

UniResult<std::shared_ptr<RandomWriteStreamContext>> RandomWriteStreamContext::create(ContextSettings settings) {
  if (settings.writeback_close && (settings.flush_interval.count() < 1 || settings.max_flush_once < 1)) {
    return std::unexpected(client_error_from_str("writeback close mode requires background flush to be enabled"));
  }
  return std::make_shared<RandomWriteStreamContext>(std::move(settings));
}

RandomWriteStreamContext::RandomWriteStreamContext(ContextSettings settings)
    : settings_(std::move(settings)),
      quota_(settings_.shared_temp_quota ? settings_.shared_temp_quota
                                             : QuotaLimiter::create(settings_.temp_file_quota)),
      permits_(std::make_shared<base::Semaphore>(settings_.request_concurrency < 1 ? 3
                                                                                    : settings_.request_concurrency)),
      file_slots_(FileSlotLru::create(settings_.max_open_disk_files)),
      writeback_close_(settings_.writeback_close && settings_.flush_interval.count() > 0 &&
                       settings_.max_flush_once > 0) {
  raise_open_file_limit(settings_.max_open_disk_files);
  if (settings_.recycle_interval.count() > 0) recycle_task_ = base::spawn(settings_.client->executor, recycle_loop());
  if (settings_.flush_interval.count() > 0 && settings_.max_flush_once > 0) {
    flush_task_ = base::spawn(settings_.client->executor, flush_loop());
  }
}

RandomWriteStreamContext::~RandomWriteStreamContext() {
  closed_.store(true);
  // The loops refer to this context: they must have ended before it goes.
  for (auto* task : {&flush_task_, &recycle_task_}) {
    if (!task->valid()) continue;
    task->abort();
    (void)task->join_blocking();
  }
}

awaitable<UniResult<RandomReadWriteStreamRef>> RandomWriteStreamContext::open_stream(std::string bucket,
                                                                                   std::string key,
                                                                                   std::int64_t number) {
  OpenMode mode;  // named: GCC 12 destroys a braced aggregate temporary inside a co_await expression twice
  auto opened = co_await open_stream_with(std::move(bucket), std::move(key), number, std::move(mode));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::move(opened->stream);
}

awaitable<UniResult<OpenedStream>> RandomWriteStreamContext::open_stream_with(std::string bucket, std::string key,
                                                                              std::int64_t number, OpenMode mode) {
  if (closed_.load()) co_return std::unexpected(closed_error());
  const std::string id = stream_id(bucket, key, number);
  auto reuse = [](const RandomReadWriteStreamRef& live) {
    return OpenedStream{live, true, live->write_context()->object_base()};
  };
  auto serves = [&](const RandomReadWriteStreamRef& live) {
    if (!live || failed(live)) return false;
    const auto& wc = live->write_context();
    return !needs_new_stream(mode, wc->object_base(), wc->settings.new_object, settings_.remote_write_policy);
  };
  {
    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(id); it != streams_.end() && serves(it->second)) co_return reuse(it->second);
  }
  std::optional<ObjectBase> base = mode.base;
  if (base) {
    base->key = key;
  } else if (!(mode.fresh && mode.absent)) {
    auto head = co_await timed::head_object(settings_.client, bucket, key, std::nullopt, settings_.sse);
    if (head) {
      base = ObjectBase{key, head->object.etag, std::max<std::int64_t>(head->object.content_length, 0),
                        head->object.hash_crc64ecma};
    } else if (!head.error().is_not_found()) {
      co_return std::unexpected(std::move(head.error()));
    }
  }
  StreamSettings s;
  s.client = settings_.client;
  s.bucket = bucket;
  s.part_size = settings_.part_size;
  s.staging_dir = staging_dir_path(settings_.staging_root, bucket, key);
  s.temp_quota = quota_;
  s.file_slots = file_slots_;
  s.permits = permits_;
  s.conditional_writes = settings_.conditional_writes;
  s.forbid_overwrite_new = settings_.forbid_overwrite_new;
  s.yield_retry_limit = settings_.yield_retry_limit;
  s.sse = settings_.sse;
  s.storage_class = settings_.storage_class;
  s.writeback_close = writeback_close_;
  s.new_object = mode.new_object.value_or(false);
  s.upload = settings_.upload;
  s.recycle_local_cache = settings_.recycle_local_cache;
  s.early_part_upload = settings_.early_part_upload;
  s.memory_pool = settings_.memory_pool;
  s.max_memory_parts = settings_.max_memory_parts;
  s.default_attrs = settings_.default_attrs;
  auto stream = RandomReadWriteStream::create(std::move(s), key, base);
  stream->write_context()->on_failure = [trigger = std::weak_ptr<base::Notify>(recycle_trigger_)] {
    if (auto t = trigger.lock()) t->notify_one();
  };
  if (mode.attributes) stream->write_context()->set_attrs(std::move(*mode.attributes));
  if (mode.fresh && base && base->size > 0) {
    auto cut = co_await stream->async_truncate(0);
    if (!cut) co_return std::unexpected(std::move(cut.error()));
  }
  std::lock_guard lock(mutex_);
  if (closed_.load()) co_return std::unexpected(closed_error());
  auto& slot = streams_[id];
  if (serves(slot)) co_return reuse(slot);  // another opener was first
  if (slot && !failed(slot)) {
    if (auto replaced = slot->replace_stream("abort from load"); !replaced) {
      co_return std::unexpected(std::move(replaced.error()));
    }
  }
  if (slot) invalid_streams_.push_back(std::move(slot));
  slot = stream;
  co_return OpenedStream{std::move(stream), false, std::move(base)};
}

UniResult<RandomReadWriteStreamRef> RandomWriteStreamContext::load(const std::string& bucket, const std::string& key,
                                                                   std::int64_t number) {
  if (closed_.load()) return std::unexpected(closed_error());
  std::lock_guard lock(mutex_);
  auto it = streams_.find(stream_id(bucket, key, number));
  if (it == streams_.end() || failed(it->second)) return RandomReadWriteStreamRef{};
  return it->second;
}

UniResult<std::shared_ptr<ReadOnlyRandomStream>> RandomWriteStreamContext::load_for_read(const std::string& bucket,
                                                                                       const std::string& key,
                                                                                       std::int64_t number) {
  auto loaded = load(bucket, key, number);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::shared_ptr<ReadOnlyRandomStream>{};
  return std::make_shared<ReadOnlyRandomStream>(std::move(*loaded));
}

awaitable<UniResult<void>> RandomWriteStreamContext::rebind_key(std::string bucket, std::string old_key,
                                                                std::string new_key, std::optional<ObjectBase> new_base,
                                                                std::int64_t number, PreRebindGuard* held) {
  RandomReadWriteStreamRef stream;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(stream_id(bucket, old_key, number));
    if (it == streams_.end()) co_return std::unexpected(client_error_from_str("write stream not found in context"));
    stream = it->second;
  }
  auto move = [this, bucket, number, stream](const std::string& from, const std::string& to) -> UniResult<void> {
    if (from == to) return {};
    std::lock_guard lock(mutex_);
    const std::string to_id = stream_id(bucket, to, number);
    if (auto it = streams_.find(to_id); it != streams_.end() && it->second != stream && !failed(it->second)) {
      return std::unexpected(client_error_from_str(fmt::format("new key {} already exists", to)));
    }
    if (auto it = streams_.find(stream_id(bucket, from, number)); it != streams_.end() && it->second == stream) {
      streams_.erase(it);
    }
    streams_[to_id] = stream;
    return {};
  };
  RegistryMove registry_move = std::move(move);
  if (held) {
    if (held->stream() != stream) co_return std::unexpected(client_error_from_str("rebind guard holds another stream"));
    co_return co_await held->async_rebind_key(std::move(new_key), std::move(new_base), std::move(registry_move));
  }
  co_return co_await stream->async_rebind_key(std::move(new_key), std::move(new_base), std::move(registry_move));
}

void RandomWriteStreamContext::remove_if_registered(const std::string& bucket, const std::string& key,
                                                    std::int64_t number, const RandomReadWriteStreamRef& stream) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(stream_id(bucket, key, number));
  if (it != streams_.end() && it->second == stream) streams_.erase(it);
}

void RandomWriteStreamContext::remove(const std::string& bucket, const std::string& key, std::int64_t number) {
  std::lock_guard lock(mutex_);
  streams_.erase(stream_id(bucket, key, number));
}

std::vector<RandomReadWriteStreamRef> RandomWriteStreamContext::live_streams() {
  std::vector<RandomReadWriteStreamRef> out;
  std::lock_guard lock(mutex_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (failed(it->second)) {
      invalid_streams_.push_back(std::move(it->second));
      it = streams_.erase(it);
    } else {
      out.push_back(it->second);
      ++it;
    }
  }
  return out;
}

awaitable<bool> RandomWriteStreamContext::pause(std::chrono::milliseconds period, base::Notify* early) {
  auto stop = shutdown_.notified();
  if (closed_.load()) co_return false;
  auto sleep = base::sleep_for(period);
  if (early) {
    auto woken = early->notified();
    auto either = base::race(std::move(stop), std::move(woken));
    auto first = base::race(std::move(either), std::move(sleep));
    (void)co_await std::move(first);
  } else {
    auto first = base::race(std::move(stop), std::move(sleep));
    (void)co_await std::move(first);
  }
  co_return !closed_.load();
}

awaitable<void> RandomWriteStreamContext::flush_loop() {
  for (;;) {
    const bool go_on = co_await pause(settings_.flush_interval, nullptr);
    if (!go_on) break;
    co_await flush_round();
  }
}

std::vector<RandomReadWriteStreamRef> RandomWriteStreamContext::flush_order(
    std::vector<RandomReadWriteStreamRef> streams) const {
  if (!writeback_close_) return streams;
  std::stable_partition(streams.begin(), streams.end(), [](const RandomReadWriteStreamRef& s) {
    return s->write_context()->writeback_requested_ms.load() != 0;
  });
  const auto pending = std::find_if(streams.begin(), streams.end(), [](const RandomReadWriteStreamRef& s) {
    return s->write_context()->writeback_requested_ms.load() == 0;
  });
  std::stable_sort(streams.begin(), pending, [](const RandomReadWriteStreamRef& a, const RandomReadWriteStreamRef& b) {
    return a->write_context()->writeback_requested_ms.load() < b->write_context()->writeback_requested_ms.load();
  });
  return streams;
}

awaitable<void> RandomWriteStreamContext::flush_round() {
  std::size_t started = 0;
  for (const auto& stream : flush_order(live_streams())) {
    if (started >= settings_.max_flush_once || closed_.load()) break;
    const auto& wc = stream->write_context();
    if (writeback_close_ && wc->writeback_requested_ms.load() != 0) {
      if (stream->status().kind != StreamStatus::Kind::opened) continue;
      ++started;
      if (auto done = co_await stream->background_writeback_close(); !done) {
        QLOG(warn, kLogTarget, "[write_stream_context] background writeback close failed",
             kv("bucket", wc->settings.bucket), kv("key", wc->key()), kv("error", done.error().to_string()));
      }
      continue;
    }
    if (wc->upload_id().empty()) continue;
    ++started;
    if (auto done = co_await stream->background_flush(); !done) {
      QLOG(error, kLogTarget, "[random_read_write_stream] background flush failed",
           kv("key", wc->key()), kv("error", done.error().to_string()));
    }
  }
}

awaitable<void> RandomWriteStreamContext::recycle_loop() {
  for (;;) {
    const bool go_on = co_await pause(settings_.recycle_interval, recycle_trigger_.get());
    if (!go_on) break;
    co_await recycle_round();
  }
}

void RandomWriteStreamContext::detach_long_closed() {
  if (settings_.recycle_closed_interval.count() <= 0) return;
  std::lock_guard lock(mutex_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second->try_detach_closed(settings_.recycle_closed_interval)) {
      QLOG(debug, kLogTarget, "[random_read_write_stream] closed stream detached", kv("id", it->first));
      invalid_streams_.push_back(std::move(it->second));
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

awaitable<void> RandomWriteStreamContext::recycle_round() {
  detach_long_closed();
  auto streams = live_streams();
  for (const auto& stream : streams) (void)co_await stream->recycle_uploaded_part_local_cache();
  std::vector<RandomReadWriteStreamRef> invalid;
  {
    std::lock_guard lock(mutex_);
    invalid.swap(invalid_streams_);
  }
  for (const auto& stream : invalid) {
    if (auto aborted = co_await stream->async_abort(/*discard_local=*/false); !aborted) {
      QLOG(error, kLogTarget, "[random_read_write_stream] abort of a failed stream failed",
           kv("key", stream->write_context()->key()), kv("error", aborted.error().to_string()));
    }
  }
  // Under quota pressure, idle streams commit their content and drop their local files.
  for (const auto& stream : streams) {
    if (quota_->limit() == 0 || quota_->used() * 2 <= quota_->limit() || closed_.load()) break;
    if (!stream->has_local_files()) continue;
    auto done = co_await stream->try_force_recycle();
    if (done && !*done) {
      QLOG(error, kLogTarget, "[random_read_write_stream] forced recycle failed",
           kv("key", stream->write_context()->key()), kv("error", (*done).error().to_string()));
    }
  }
}

awaitable<UniResult<void>> RandomWriteStreamContext::close(bool remove_stream_folder) {
  if (closed_.exchange(true)) co_return UniResult<void>{};
  shutdown_.notify_all();
  // Drain the loops first (they end after the round in progress), then cancel what is left.
  for (auto* task : {&flush_task_, &recycle_task_}) {
    if (!task->valid()) continue;
    auto joined = co_await base::timeout(task->join(), settings_.close_timeout);
    if (!joined) {
      QLOG(warn, kLogTarget, "[random_read_write_stream] background loop did not stop in time, cancelled");
      task->abort();
      (void)co_await task->join();
    }
  }
  std::vector<RandomReadWriteStreamRef> streams;
  std::vector<RandomReadWriteStreamRef> invalid;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, stream] : streams_) streams.push_back(std::move(stream));
    streams_.clear();
    invalid.swap(invalid_streams_);
  }
  UniResult<void> result;
  std::vector<base::JoinHandle<UniResult<void>>> tasks;
  for (const auto& stream : streams) {
    if (stream->status().kind == StreamStatus::Kind::pending_delete) {
      // Its object is gone: nothing to flush, the data is discarded.
      tasks.push_back(base::spawn(settings_.client->executor, stream->async_abort()));
    } else {
      tasks.push_back(base::spawn(settings_.client->executor, stream->async_close_and_invalid()));
    }
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string key = streams[i]->write_context()->key();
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
      QLOG(error, kLogTarget, "[random_read_write_stream] close stream failed", kv("key", key),
           kv("error", one.error().to_string()));
      if (result) result = std::move(one);
    }
  }
  for (const auto& stream : invalid) (void)co_await stream->async_abort(/*discard_local=*/false);
  if (remove_stream_folder && result) {
    auto remove = [folder = settings_.staging_root]() -> std::string {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      return ec ? ec.message() : std::string();
    };
    const std::string failure = co_await base::run_blocking(settings_.client->blocking, std::move(remove));
    if (!failure.empty()) QLOG(warn, kLogTarget, "clean temp file folder failed", kv("error", failure));
  } else if (remove_stream_folder) {
    QLOG(warn, kLogTarget, "[random_read_write_stream] staging folder kept: a stream's data was not flushed",
         kv("folder", settings_.staging_root));
  }
  co_return result;
}

}  // namespace qoz::nc::rw
