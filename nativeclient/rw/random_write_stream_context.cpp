// RandomWriteStreamContext: its construction and the registry of streams (open, load, rebind,
// removal, the failure callback's retirement), and the wait both background loops share. The
// loops and the close are in context_flush_loop.cpp, context_recycle_loop.cpp and
// context_close.cpp; the rules of an open request in context_open_request.cpp.
#include "nativeclient/rw/random_write_stream_context.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/race.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;

namespace {
UniError closed_error() { return client_error_from_str("RandomWriteStreamContext is closed"); }

using Registries = RandomWriteStreamContext::Registries;

// Moves the stream registered under `id`, when it has failed and its write context is `uid`, to
// the failed list.
void retire_from(Registries& reg, const std::string& id, const std::string& uid) {
  std::lock_guard lock(reg.mutex);
  auto it = reg.streams.find(id);
  if (it == reg.streams.end() || it->second->write_context()->id != uid) return;
  const auto kind = it->second->status().kind;
  if (kind != StreamStatus::Kind::aborted && kind != StreamStatus::Kind::invalid) return;
  reg.invalid.push_back(std::move(it->second));
  reg.streams.erase(it);
}

}  // namespace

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
        QLOG(info, common_log_target(), "[random_read_write_stream] raised the open file limit", kv("from", limit.rlim_cur),
             kv("to", target), base::log::kv("module", kStreamLogModule));
        limit.rlim_cur = target;
      }
    }
    if (limit.rlim_cur < need) {
      QLOG(warn, common_log_target(), "[random_read_write_stream] open file limit below max_open_disk_files",
           kv("soft", limit.rlim_cur), kv("hard", limit.rlim_max), kv("max_open_disk_files", wanted), base::log::kv("module", kStreamLogModule));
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
  // Tasks of the flush loop's last pass hold only their stream and end by themselves; cancelled, a
  // part upload would fail its stream.
  for (auto& task : flush_pass_tasks_) {
    if (task.valid()) (void)task.join_blocking();
  }
  // Tasks that dropped calls of the streams left running end by themselves, as above.
  for (auto& task : left_tasks_->take()) {
    if (task.valid()) (void)task.join_blocking();
  }
}

awaitable<UniResult<OpenedStream>> RandomWriteStreamContext::open_stream_with(std::string bucket, std::string key,
                                                                              std::int64_t number, OpenMode mode) {
  if (closed_.load()) co_return std::unexpected(closed_error());
  const std::string id = stream_id(bucket, key, number);
  auto reuse = [](const RandomReadWriteStreamRef& live) {
    return OpenedStream{live, true, live->write_context()->object_base()};
  };
  auto serves = [&](const RandomReadWriteStreamRef& live) {
    if (!live || !live->is_attached()) return false;
    const auto& wc = live->write_context();
    return !needs_new_stream(mode, wc->object_base(), wc->settings.new_object, settings_.remote_write_policy);
  };
  {
    std::lock_guard lock(reg_->mutex);
    if (auto it = reg_->streams.find(id); it != reg_->streams.end() && serves(it->second)) co_return reuse(it->second);
  }
  // Looked at again under the lock, and the new stream built under it: two opens of one identity
  // make one stream. Checked again too: an open that raced the close's drain would register a
  // stream nothing closes.
  std::lock_guard lock(reg_->mutex);
  if (closed_.load()) co_return std::unexpected(closed_error());
  const auto found = reg_->streams.find(id);
  if (found != reg_->streams.end() && serves(found->second)) co_return reuse(found->second);  // another opener was first
  // Without a base the stream is for a new object: it starts empty and asks the service nothing.
  std::optional<ObjectBase> base = mode.base;
  if (base) base->key = key;
  StreamSettings s;
  s.client = settings_.client;
  s.bucket = bucket;
  s.part_size = settings_.part_size;
  s.staging_root = settings_.staging_root;
  s.temp_quota = quota_;
  s.file_slots = file_slots_;
  s.permits = permits_;
  s.shared_permits = settings_.client->shared_part_pool;
  s.recycle = recycle_;
  s.left_tasks = left_tasks_;
  s.remote_write_policy = settings_.remote_write_policy;
  s.yield_retry_limit = settings_.yield_retry_limit;
  s.backoff_sleep = settings_.backoff_sleep;
  s.sse = settings_.sse;
  s.storage_class = settings_.storage_class;
  s.writeback_close = writeback_close_;
  // A new object's commit never replaces an object that appeared under the key meanwhile, under
  // either policy, when the open asks so.
  s.new_object = mode.fresh;
  s.stream_number = number;
  auto merged = merge_open_options(settings_.upload, settings_.default_attrs, mode);
  s.upload = std::move(merged.upload);
  s.recycle_local_cache = settings_.recycle_local_cache;
  s.memory_pool = settings_.memory_pool;
  // The attributes the open names are the object's (or what it is to be written with): they make
  // no metadata push due by themselves.
  s.default_attrs = std::move(merged.attrs);
  s.stream_setting = kStreamSetting;
  s.stream_flag = settings_.stream_flag;
  auto stream = RandomReadWriteStream::create(std::move(s), key, base);
  std::weak_ptr<WriteContext> weak_wc = stream->write_context();
  stream->write_context()->on_failure = [registries = std::weak_ptr<Registries>(reg_), weak_wc] {
    auto wc = weak_wc.lock();
    if (auto reg = registries.lock(); reg && wc) {
      retire_from(*reg, stream_id(wc->settings.bucket, wc->key(), wc->settings.stream_number), wc->id);
    }
  };
  if (found == reg_->streams.end()) {
    reg_->streams.emplace(id, stream);
  } else {
    // The entry cannot serve the request: it gives way, or the open fails, the new stream is
    // dropped and the registry stays as it was.
    if (auto replaced = found->second->replace_stream("abort from load"); !replaced) {
      co_return std::unexpected(std::move(replaced.error()));
    }
    reg_->invalid.push_back(std::exchange(found->second, stream));
  }
  co_return OpenedStream{std::move(stream), false, std::move(base)};
}

UniResult<RandomReadWriteStreamRef> RandomWriteStreamContext::load(const std::string& bucket, const std::string& key,
                                                                   std::int64_t number) {
  if (closed_.load()) return std::unexpected(closed_error());
  std::lock_guard lock(reg_->mutex);
  auto it = reg_->streams.find(stream_id(bucket, key, number));
  if (it == reg_->streams.end() || !it->second->is_attached()) return RandomReadWriteStreamRef{};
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

awaitable<UniResult<OpenedStream>> RandomWriteStreamContext::open_stream(std::string bucket, std::string key,
                                                                         std::int64_t number, OpenMode request) {
  co_return co_await open_stream_with(std::move(bucket), std::move(key), number, std::move(request));
}

void RandomWriteStreamContext::retire_failed_stream(const std::string& bucket, const std::string& key,
                                                    std::int64_t number, const std::string& uid) {
  retire_from(*reg_, stream_id(bucket, key, number), uid);
}

awaitable<UniResult<void>> RandomWriteStreamContext::rebind_key(std::string bucket, std::string old_key,
                                                                std::string new_key, std::optional<ObjectBase> new_base,
                                                                std::int64_t number, PreRebindGuard* held) {
  RandomReadWriteStreamRef stream;
  {
    std::lock_guard lock(reg_->mutex);
    auto it = reg_->streams.find(stream_id(bucket, old_key, number));
    if (it == reg_->streams.end()) co_return std::unexpected(client_error_from_str("write stream not found in context"));
    stream = it->second;
  }
  auto move = [this, bucket, number, stream](const std::string& from, const std::string& to) -> UniResult<void> {
    if (from == to) return {};
    std::lock_guard lock(reg_->mutex);
    const std::string to_id = stream_id(bucket, to, number);
    if (auto it = reg_->streams.find(to_id); it != reg_->streams.end() && it->second != stream && it->second->is_attached()) {
      return std::unexpected(client_error_from_str(fmt::format("new key {} already exists", to)));
    }
    // Only the entry of this stream moves: one the registry no longer holds under the old key (taken
    // out meanwhile, or replaced by another stream) leaves the registry as it is.
    auto from_it = reg_->streams.find(stream_id(bucket, from, number));
    if (from_it == reg_->streams.end() || from_it->second != stream) return {};
    reg_->streams.erase(from_it);
    auto& slot = reg_->streams[to_id];
    // A failed or detached stream under the new id is retired, not forgotten: its multipart
    // upload must still be aborted and its files released.
    if (slot && slot != stream) reg_->invalid.push_back(std::move(slot));
    slot = stream;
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
  std::lock_guard lock(reg_->mutex);
  auto it = reg_->streams.find(stream_id(bucket, key, number));
  if (it != reg_->streams.end() && it->second == stream) reg_->streams.erase(it);
}

std::vector<RandomReadWriteStreamRef> RandomWriteStreamContext::flush_candidates() {
  // Only read: detached and failed streams stay where they are until the recycle's sweep takes
  // them out (and counts them); the pass skips them as not opened.
  std::vector<RandomReadWriteStreamRef> out;
  std::lock_guard lock(reg_->mutex);
  for (const auto& [id, stream] : reg_->streams) {
    if (!stream->write_context()->busy.load()) out.push_back(stream);
  }
  return out;
}

awaitable<RandomWriteStreamContext::Wake> RandomWriteStreamContext::pause(std::chrono::steady_clock::time_point deadline,
                                                                           base::Notify* early) {
  auto stop = shutdown_.notified();
  if (closed_.load()) co_return Wake::stop;
  auto sleep = base::sleep_until(deadline);
  if (early) {
    auto woken = early->notified();
    const auto first = co_await base::race(std::move(stop), std::move(sleep), std::move(woken));
    // Looked at in a fixed order: the shutdown, then the timer, then the trigger. A pull that came
    // with a due tick stays pending and wakes the next wait at once.
    if (closed_.load() || first.index() == 0) co_return Wake::stop;
    if (first.index() == 1) co_return Wake::timer;
    if (base::steady_now() >= deadline) {
      early->notify_one();
      co_return Wake::timer;
    }
    co_return Wake::trigger;
  }
  (void)co_await base::race(std::move(stop), std::move(sleep));
  co_return closed_.load() ? Wake::stop : Wake::timer;
}

std::size_t RandomWriteStreamContext::failed_stream_count() {
  std::lock_guard lock(reg_->mutex);
  return reg_->invalid.size();
}


}  // namespace qoz::nc::rw
