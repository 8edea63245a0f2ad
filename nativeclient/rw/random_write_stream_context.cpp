#include "nativeclient/rw/random_write_stream_context.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.hpp"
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

using Registries = RandomWriteStreamContext::Registries;

// Moves the stream registered under `id`, when its write context is `uid`, to the failed list.
void retire_from(Registries& reg, const std::string& id, const std::string& uid) {
  std::lock_guard lock(reg.mutex);
  auto it = reg.streams.find(id);
  if (it == reg.streams.end() || it->second->write_context()->id != uid) return;
  reg.invalid.push_back(std::move(it->second));
  reg.streams.erase(it);
}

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

bool object_carries(const UniObjectMeta& found, const UniMetaParameters& wanted) {
  auto same_text = [](const std::string& named, const std::string& stored) {
    return named.empty() || named == stored;
  };
  if (!same_text(wanted.cache_control, found.cache_control) ||
      !same_text(wanted.content_disposition, found.content_disposition) ||
      !same_text(wanted.content_encoding, found.content_encoding) ||
      !same_text(wanted.content_language, found.content_language) ||
      !same_text(wanted.content_type, found.content_type)) {
    return false;
  }
  // The service keeps an expiry to the second (an HTTP date).
  if (wanted.expires && wanted.expires != found.expires) {
    return false;
  }
  // User metadata names are case-insensitive at the service (it answers them in lower case); the
  // idempotency entry a multipart upload leaves on the object is the client's own, not the file's.
  auto user_meta = [](const UniTextMap& meta) {
    UniTextMap out;
    for (const auto& [name, value] : meta) {
      std::string lower(name);
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower != kIdempotentKey) out.insert_or_assign(std::move(lower), value);
    }
    return out;
  };
  return user_meta(wanted.meta) == user_meta(found.meta);
}

bool needs_new_stream(const OpenMode& request, const std::optional<ObjectBase>& live_base, bool live_new_object,
                      bool remote_write_policy) {
  if (request.new_object) return !live_base && live_new_object != *request.new_object;
  if (!request.base || !remote_write_policy) return false;
  const ObjectBase& wanted = *request.base;
  const bool wanted_empty = wanted.etag.empty() && wanted.size == 0;
  if (!live_base) return !wanted_empty;
  return wanted_empty || wanted.etag != live_base->etag || wanted.size != live_base->size;
}

MergedOpenOptions merge_open_options(const UploadOptions& upload, const std::optional<UniMetaParameters>& default_attrs,
                                     const OpenMode& mode) {
  MergedOpenOptions out{upload, default_attrs};
  const bool existing = mode.base.has_value();
  if (existing || mode.canned_acl) out.upload.canned_acl = mode.canned_acl;
  if (existing || (mode.attributes && !mode.attributes->content_type.empty())) out.upload.content_type.reset();
  // An open that names no attributes merges an empty record: of the defaults only the content type
  // of a new object and the metadata directive remain.
  const UniMetaParameters request = mode.attributes.value_or(UniMetaParameters{});
  UniMetaParameters merged = default_attrs.value_or(UniMetaParameters{});
  merged.cache_control = request.cache_control;
  merged.content_disposition = request.content_disposition;
  merged.content_encoding = request.content_encoding;
  merged.content_language = request.content_language;
  merged.meta = request.meta;
  merged.expires = request.expires;
  if (existing || !request.content_type.empty()) merged.content_type = request.content_type;
  // A record that names nothing stays none: the stream then writes no attributes of its own, and a
  // copy of the object keeps the object's (a back end that cannot copy with a record still copies).
  const bool names_nothing = merged.cache_control.empty() && merged.content_disposition.empty() &&
                             merged.content_encoding.empty() && merged.content_language.empty() &&
                             merged.content_type.empty() && merged.meta.empty() && !merged.expires &&
                             !merged.metadata_directive;
  if (names_nothing && !mode.attributes) {
    out.attrs.reset();
  } else {
    out.attrs = std::move(merged);
  }
  return out;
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
    std::lock_guard lock(reg_->mutex);
    if (auto it = reg_->streams.find(id); it != reg_->streams.end() && serves(it->second)) co_return reuse(it->second);
  }
  std::optional<ObjectBase> base = mode.base;
  // Attributes an open names without the object's version are what the object is to carry: when
  // the object found differs from them they are pushed like a change.
  bool attrs_pending = false;
  if (base) {
    base->key = key;
  } else if (!(mode.fresh && mode.absent)) {
    auto answer = std::move(mode.head);
    if (!answer) answer.emplace(co_await timed::head_object(settings_.client, bucket, key, std::nullopt, settings_.sse));
    auto& head = *answer;
    if (head) {
      base = ObjectBase{key, head->object.etag, std::max<std::int64_t>(head->object.content_length, 0),
                        head->object.hash_crc64ecma};
      if (mode.attributes) attrs_pending = !object_carries(head->object, *mode.attributes);
    } else if (!head.error().is_not_found()) {
      co_return std::unexpected(std::move(head.error()));
    }
  }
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
  s.remote_write_policy = settings_.remote_write_policy;
  s.yield_retry_limit = settings_.yield_retry_limit;
  s.backoff_sleep = settings_.backoff_sleep;
  s.sse = settings_.sse;
  s.storage_class = settings_.storage_class;
  s.writeback_close = writeback_close_;
  // A stream written anew (fresh) is for a new object unless the open says otherwise: its commit
  // then never replaces an object that appeared under the key meanwhile, under either policy.
  s.new_object = mode.new_object.value_or(mode.fresh);
  s.stream_number = number;
  auto merged = merge_open_options(settings_.upload, settings_.default_attrs, mode);
  s.upload = std::move(merged.upload);
  s.recycle_local_cache = settings_.recycle_local_cache;
  s.early_part_upload = settings_.early_part_upload;
  s.memory_pool = settings_.memory_pool;
  s.max_memory_parts = settings_.max_memory_parts;
  // The attributes the open names are the object's (or what it is to be written with): they make
  // no metadata push due by themselves.
  s.default_attrs = std::move(merged.attrs);
  s.default_attrs_pending = attrs_pending;
  auto stream = RandomReadWriteStream::create(std::move(s), key, base);
  std::weak_ptr<WriteContext> weak_wc = stream->write_context();
  stream->write_context()->on_failure = [registries = std::weak_ptr<Registries>(reg_),
                                         recycle = std::weak_ptr<RecycleSignal>(recycle_), weak_wc] {
    auto wc = weak_wc.lock();
    if (auto reg = registries.lock(); reg && wc) {
      retire_from(*reg, stream_id(wc->settings.bucket, wc->key(), wc->settings.stream_number), wc->id);
    }
    if (auto r = recycle.lock()) r->trigger.notify_one();
  };
  if (mode.fresh && base && base->size > 0) {
    auto cut = co_await stream->async_truncate(0);
    if (!cut) co_return std::unexpected(std::move(cut.error()));
  }
  std::lock_guard lock(reg_->mutex);
  if (closed_.load()) co_return std::unexpected(closed_error());
  auto& slot = reg_->streams[id];
  if (serves(slot)) co_return reuse(slot);  // another opener was first
  if (slot && !failed(slot)) {
    if (auto replaced = slot->replace_stream("abort from load"); !replaced) {
      co_return std::unexpected(std::move(replaced.error()));
    }
  }
  if (slot) reg_->invalid.push_back(std::move(slot));
  slot = stream;
  co_return OpenedStream{std::move(stream), false, std::move(base)};
}

UniResult<RandomReadWriteStreamRef> RandomWriteStreamContext::load(const std::string& bucket, const std::string& key,
                                                                   std::int64_t number) {
  if (closed_.load()) return std::unexpected(closed_error());
  std::lock_guard lock(reg_->mutex);
  auto it = reg_->streams.find(stream_id(bucket, key, number));
  if (it == reg_->streams.end() || failed(it->second)) return RandomReadWriteStreamRef{};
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
    std::lock_guard lock(reg_->mutex);
    auto it = reg_->streams.find(stream_id(bucket, old_key, number));
    if (it == reg_->streams.end()) co_return std::unexpected(client_error_from_str("write stream not found in context"));
    stream = it->second;
  }
  auto move = [this, bucket, number, stream](const std::string& from, const std::string& to) -> UniResult<void> {
    if (from == to) return {};
    std::lock_guard lock(reg_->mutex);
    const std::string to_id = stream_id(bucket, to, number);
    if (auto it = reg_->streams.find(to_id); it != reg_->streams.end() && it->second != stream && !failed(it->second)) {
      return std::unexpected(client_error_from_str(fmt::format("new key {} already exists", to)));
    }
    if (auto it = reg_->streams.find(stream_id(bucket, from, number)); it != reg_->streams.end() && it->second == stream) {
      reg_->streams.erase(it);
    }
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

void RandomWriteStreamContext::remove(const std::string& bucket, const std::string& key, std::int64_t number) {
  std::lock_guard lock(reg_->mutex);
  reg_->streams.erase(stream_id(bucket, key, number));
}

std::vector<RandomReadWriteStreamRef> RandomWriteStreamContext::live_streams() {
  std::vector<RandomReadWriteStreamRef> out;
  std::lock_guard lock(reg_->mutex);
  for (auto it = reg_->streams.begin(); it != reg_->streams.end();) {
    if (failed(it->second)) {
      reg_->invalid.push_back(std::move(it->second));
      it = reg_->streams.erase(it);
    } else {
      out.push_back(it->second);
      ++it;
    }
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
    auto either = base::race(std::move(stop), std::move(woken));
    auto first = co_await base::race(std::move(either), std::move(sleep));
    if (closed_.load()) co_return Wake::stop;
    co_return first.index() == 1 ? Wake::timer : Wake::trigger;
  }
  (void)co_await base::race(std::move(stop), std::move(sleep));
  co_return closed_.load() ? Wake::stop : Wake::timer;
}

awaitable<void> RandomWriteStreamContext::flush_loop() {
  for (;;) {
    const auto woke = co_await pause(base::steady_now() + settings_.flush_interval, nullptr);
    if (woke == Wake::stop) break;
    QLOG(debug, common_log_target(), "[write_stream_context] time to do background flush", base::log::kv("module", kStreamLogModule));
    co_await flush_round();
  }
}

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

awaitable<void> RandomWriteStreamContext::flush_round() {
  // Every task a pass starts counts against max_flush_once: a deferred close, an attribute push
  // and each part upload.
  std::size_t started = 0;
  auto streams = live_streams();
  std::erase_if(streams, [](const RandomReadWriteStreamRef& s) { return s->write_context()->busy.load(); });
  if (writeback_close_) rotate_flush_start(streams, flush_cursor_);
  for (const auto& stream : streams) {
    if (started >= settings_.max_flush_once || closed_.load()) break;
    if (stream->status().kind != StreamStatus::Kind::opened) continue;
    const auto& wc = stream->write_context();
    if (writeback_close_ && wc->writeback_requested_ms.load() != 0) {
      ++started;
      if (auto done = co_await stream->background_writeback_close(); !done) {
        co_await count_failure("qozclient.background.flush.failed", stream);
        QLOG(warn, common_log_target(),
             fmt::format("[write_stream_context] background writeback close failed, bucket: {}, key: {}, {}",
                         wc->settings.bucket, wc->key(), done.error().to_string()), base::log::kv("module", kStreamLogModule));
      }
      continue;
    }
    if (stream->should_sync_attrs()) {
      // Attributes changed while the data did not: pushed to the stored object.
      ++started;
      if (auto synced = co_await stream->background_attr_sync(); !synced) {
        co_await count_failure("qozclient.background.attr.sync.failed", stream);
        QLOG(warn, common_log_target(),
             fmt::format("[write_stream_context] background attr sync failed, bucket: {}, key: {}, {}",
                         wc->settings.bucket, wc->key(), synced.error().to_string()), base::log::kv("module", kStreamLogModule));
      }
      if (started >= settings_.max_flush_once) break;
    }
    std::size_t budget = settings_.max_flush_once - started;
    const std::size_t before = budget;
    auto done = co_await stream->background_flush(settings_.flush_interval, &budget, &closed_);
    started += before - budget;
    if (!done) {
      co_await count_failure("qozclient.background.flush.failed", stream);
      QLOG(warn, common_log_target(),
           fmt::format("[write_stream_context] background flush failed, bucket: {}, key: {}, {}", wc->settings.bucket,
                       wc->key(), done.error().to_string()), base::log::kv("module", kStreamLogModule));
    }
  }
}

awaitable<void> RandomWriteStreamContext::count_failure(std::string_view metric, const RandomReadWriteStreamRef& stream) {
  const std::string bucket = stream->write_context()->settings.bucket;
  const MetricLabel labels[] = {{"bucket", bucket}};
  co_await settings_.client->metrics->counter(metric, 1, labels);
}

void RandomWriteStreamContext::retire_failed_stream(const std::string& bucket, const std::string& key,
                                                    std::int64_t number, const std::string& stream_uid) {
  retire_from(*reg_, stream_id(bucket, key, number), stream_uid);
}

std::size_t RandomWriteStreamContext::failed_stream_count() {
  std::lock_guard lock(reg_->mutex);
  return reg_->invalid.size();
}

awaitable<void> RandomWriteStreamContext::recycle_loop() {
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
    std::vector<RandomReadWriteStreamRef>& removed) {
  std::vector<RandomReadWriteStreamRef> live;
  std::size_t open = 0;
  const auto closed_for = settings_.recycle_closed_interval;
  std::lock_guard lock(reg_->mutex);
  for (auto it = reg_->streams.begin(); it != reg_->streams.end();) {
    auto& stream = it->second;
    const auto kind = stream->status().kind;
    if (kind == StreamStatus::Kind::opened || kind == StreamStatus::Kind::pending_delete) ++open;
    const bool out = failed(stream) || (closed_for.count() > 0 && kind == StreamStatus::Kind::closed &&
                                        stream->try_detach_closed(closed_for));
    if (out) {
      removed.push_back(std::move(stream));
      it = reg_->streams.erase(it);
    } else {
      live.push_back(stream);
      ++it;
    }
  }
  return {std::move(live), open};
}

awaitable<void> RandomWriteStreamContext::retire(std::vector<RandomReadWriteStreamRef> streams, bool closing) {
  std::vector<base::JoinHandle<void>> aborts;
  for (const auto& stream : streams) {
    const auto& wc = stream->write_context();
    if (auto aborted = co_await stream->background_async_abort(&aborts); !aborted) {
      if (!closing) co_await count_failure("qozclient.background.recycle.failed", stream);
      QLOG(warn, common_log_target(),
           fmt::format("[write_stream_context] {}async abort failed, bucket: {}, key: {}, {}",
                       closing ? "" : "background ", wc->settings.bucket, wc->key(), aborted.error().to_string()), base::log::kv("module", kStreamLogModule));
    }
    if (stream->has_local_files()) {
      // Every folder holding one of its files is kept; data held only in memory names its key's.
      auto folders = stream->local_file_folders();
      if (folders.empty()) folders.push_back(wc->staging_dir());
      std::string named;
      for (const auto& folder : folders) named += (named.empty() ? "" : ", ") + folder;
      QLOG(warn, common_log_target(),
           fmt::format("[write_stream_context] unflushed data of a failed stream kept on disk, bucket: {}, key: {}, "
                       "folder: {}, {}",
                       wc->settings.bucket, wc->key(), named, wc->status().reason), base::log::kv("module", kStreamLogModule));
      std::lock_guard lock(reg_->mutex);
      kept_[wc->key()].insert(folders.begin(), folders.end());
    }
  }
  // The multipart aborts run on in their own tasks; finished ones are dropped, the close joins the rest.
  std::lock_guard lock(reg_->mutex);
  std::erase_if(abort_tasks_, [](const base::JoinHandle<void>& task) { return task.is_finished(); });
  for (auto& task : aborts) abort_tasks_.push_back(std::move(task));
}

awaitable<std::size_t> RandomWriteStreamContext::recycle_part_caches(const std::vector<RandomReadWriteStreamRef>& live,
                                                                     std::chrono::seconds min_age) {
  std::size_t parts = 0;
  for (const auto& stream : live) {
    auto done = co_await stream->recycle_uploaded_part_local_cache(min_age);
    if (done) {
      parts += *done;
      continue;
    }
    const auto& wc = stream->write_context();
    const bool forced = min_age.count() <= 0;
    co_await count_failure(forced ? "qozclient.force.recycle.failed" : "qozclient.background.recycle.failed", stream);
    QLOG(warn, common_log_target(),
         fmt::format("[write_stream_context] {}recycle uploaded part local cache failed, bucket: {}, key: {}, {}",
                     forced ? "force " : "", wc->settings.bucket, wc->key(), done.error().to_string()), base::log::kv("module", kStreamLogModule));
  }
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

  std::vector<RandomReadWriteStreamRef> removed;
  auto [live, open] = sweep(removed);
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
  if (limit == 0 || !triggered || closed_.load()) co_return;
  const std::uint64_t reserve = 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(settings_.part_size, 0));
  const std::uint64_t target = limit > reserve ? limit - reserve : 0;
  if (quota_->used() <= target) co_return;
  co_await force_reclaim(live, target);
}

awaitable<void> RandomWriteStreamContext::force_reclaim(const std::vector<RandomReadWriteStreamRef>& live,
                                                        std::uint64_t target) {
  const bool cache_recycle = std::any_of(live.begin(), live.end(), [](const RandomReadWriteStreamRef& s) {
    return s->write_context()->settings.recycle_local_cache;
  });
  if (cache_recycle) {
    QLOG(warn, common_log_target(), "[write_stream_context] need to force recycle uploaded part local cache to get write quota!", base::log::kv("module", kStreamLogModule));
    std::vector<RandomReadWriteStreamRef> caching;
    for (const auto& stream : live) {
      if (stream->write_context()->settings.recycle_local_cache) caching.push_back(stream);
    }
    const std::size_t parts = co_await recycle_part_caches(caching, std::chrono::seconds(0));
    if (parts != 0) {
      QLOG(debug, common_log_target(),
           fmt::format("[write_stream_context] force recycle uploaded part local cache part count: {}", parts), base::log::kv("module", kStreamLogModule));
    }
    // Dirty parts of idle streams go into their uploads, and their files with them.
    std::size_t picked = 0;
    for (const auto& stream : live) {
      if (quota_->used() <= target || picked >= kForceStreams) break;
      const auto& wc = stream->write_context();
      if (!wc->settings.recycle_local_cache || stream->status().kind != StreamStatus::Kind::opened) continue;
      ++picked;
      if (auto done = co_await stream->force_upload_part_and_recycle_local_cache(kForceIdle, target); !done) {
        co_await count_failure("qozclient.force.recycle.failed", stream);
        QLOG(warn, common_log_target(),
             fmt::format("[write_stream_context] force upload part and recycle local cache failed, bucket: {}, key: "
                         "{}, {}",
                         wc->settings.bucket, wc->key(), done.error().to_string()), base::log::kv("module", kStreamLogModule));
      } else if (*done != 0) {
        QLOG(debug, common_log_target(),
             fmt::format("[write_stream_context] force upload part and recycle local cache part count: {}", *done), base::log::kv("module", kStreamLogModule));
      }
    }
  }
  if (quota_->used() > target) {
    QLOG(warn, common_log_target(),
         cache_recycle
             ? "[write_stream_context] uploaded part cache reclamation left insufficient quota headroom, fallback to "
               "force close!"
             : "[write_stream_context] need to force close to get write quota!", base::log::kv("module", kStreamLogModule));
    std::size_t picked = 0;
    for (const auto& stream : live) {
      if (quota_->used() <= target || picked >= kForceStreams) break;
      if (!stream->can_force_close(kForceIdle) || !stream->has_local_files()) continue;
      ++picked;
      auto done = co_await stream->try_force_recycle();
      if (done && !*done) {
        const auto& wc = stream->write_context();
        co_await count_failure("qozclient.force.recycle.failed", stream);
        QLOG(warn, common_log_target(),
             fmt::format("[write_stream_context] force async close and recycle failed, bucket: {}, key: {}, {}",
                         wc->settings.bucket, wc->key(), (*done).error().to_string()), base::log::kv("module", kStreamLogModule));
      }
    }
  }
  if (quota_->used() > target) {
    QLOG(warn, common_log_target(),
         fmt::format("[write_stream_context] write quota headroom remains below two parts after force recycle, "
                     "quota_reserved={}, quota_reserved_target={}",
                     quota_->used(), target), base::log::kv("module", kStreamLogModule));
    co_await settings_.client->metrics->counter("qozclient.force.recycle.warning", 1, {});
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
      QLOG(warn, common_log_target(), "[random_read_write_stream] background loop did not stop in time, cancelled", base::log::kv("module", kStreamLogModule));
      task->abort();
      (void)co_await task->join();
    }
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
  std::vector<base::JoinHandle<void>> aborts;
  {
    std::lock_guard lock(reg_->mutex);
    aborts.swap(abort_tasks_);
  }
  for (auto& task : aborts) {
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
