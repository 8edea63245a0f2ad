#include "nativeclient/rw/write_context.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "nativeclient/services/staging.hpp"

namespace qoz::nc::rw {

namespace {
std::uint64_t parts_of(const std::optional<ObjectBase>& base, std::int64_t part_size) {
  if (!base || base->size <= 0 || part_size <= 0) return 0;
  return static_cast<std::uint64_t>((base->size + part_size - 1) / part_size);
}
constexpr std::string_view kYieldForGc = "YieldForGC";
}  // namespace

UniError yield_for_gc() { return client_error_from_str(kYieldForGc); }
bool is_yield_for_gc(const UniError& error) {
  return error.is_client() && error.cause() == nullptr && error.message() == kYieldForGc;
}

CancelSafetyGuard::~CancelSafetyGuard() {
  if (context_) context_->record_stream_error(fmt::format("cancel-safety: {} was cancelled or panicked", label_));
}

void WriteContext::touch() {
  last_active_secs.store(
      std::chrono::duration_cast<std::chrono::seconds>(base::system_now().time_since_epoch()).count());
}

namespace {

// A stream built outside a context keeps the tasks its dropped calls left in a keeper of its own.
StreamSettings with_left_tasks(StreamSettings s) {
  if (!s.left_tasks) s.left_tasks = std::make_shared<LeftTasks>();
  return s;
}

}  // namespace

WriteContext::WriteContext(StreamSettings s, std::string key, std::optional<ObjectBase> base)
    : settings(with_left_tasks(std::move(s))),
      id(base::uuid_v4()),
      initial_part_count(parts_of(base, settings.part_size)),
      key_(std::move(key)),
      idempotency_id_(base::uuid_v7()),
      base_(std::move(base)) {
  touch();
  attrs_.record = settings.default_attrs;
  const std::int64_t initial = base_ ? base_->size : 0;
  size.store(initial);
  source_limit_ = initial;
}

std::string WriteContext::key() const {
  std::lock_guard lock(cell_mutex_);
  return key_;
}
std::string WriteContext::staging_dir() const {
  return staging_dir_path(settings.staging_root, settings.bucket, key());
}
void WriteContext::note_staging_folder(const std::string& folder) {
  std::lock_guard lock(cell_mutex_);
  if (std::find(staging_folders_.begin(), staging_folders_.end(), folder) == staging_folders_.end()) {
    staging_folders_.push_back(folder);
  }
}
std::vector<std::string> WriteContext::staging_folders() const {
  std::lock_guard lock(cell_mutex_);
  return staging_folders_;
}
StreamStatus WriteContext::status() const {
  std::lock_guard lock(cell_mutex_);
  return status_;
}
std::string WriteContext::upload_id() const {
  std::lock_guard lock(cell_mutex_);
  return upload_id_;
}
std::string WriteContext::idempotency_id() const {
  std::lock_guard lock(cell_mutex_);
  return idempotency_id_;
}
std::optional<ObjectBase> WriteContext::object_base() const {
  std::lock_guard lock(cell_mutex_);
  return base_;
}
std::int64_t WriteContext::source_limit() const {
  std::lock_guard lock(cell_mutex_);
  return source_limit_;
}
WriteContext::Attrs WriteContext::attrs() const {
  std::lock_guard lock(cell_mutex_);
  return attrs_;
}
bool WriteContext::update_attrs(bool replace, UniTextMap meta) {
  std::lock_guard lock(cell_mutex_);
  const UniTextMap none;
  const UniTextMap& current = attrs_.record ? attrs_.record->meta : none;
  bool changed = false;
  if (replace) {
    changed = current != meta;
  } else {
    for (const auto& [name, value] : meta) {
      auto it = current.find(name);
      changed = changed || it == current.end() || it->second != value;
    }
  }
  // An update that changes nothing keeps the version: no push follows it.
  if (!changed) return false;
  if (!attrs_.record) attrs_.record.emplace();
  if (replace) {
    attrs_.record->meta = std::move(meta);
  } else {
    for (auto& [name, value] : meta) attrs_.record->meta.insert_or_assign(name, std::move(value));
  }
  ++attrs_.version;
  return true;
}

bool WriteContext::attrs_need_sync() const {
  std::lock_guard lock(cell_mutex_);
  return base_ && base_->key == key_ && upload_id_.empty() && attrs_.version > synced_attrs_version.load() &&
         attrs_.record.has_value();
}

void WriteContext::set_key(std::string key) {
  std::lock_guard lock(cell_mutex_);
  key_ = std::move(key);
}
void WriteContext::set_upload_id(std::string id) {
  std::lock_guard lock(cell_mutex_);
  upload_id_ = std::move(id);
}
void WriteContext::renew_idempotency_id() {
  std::lock_guard lock(cell_mutex_);
  idempotency_id_ = base::uuid_v7();
}
void WriteContext::set_object_base(ObjectBase base) {
  std::lock_guard lock(cell_mutex_);
  source_limit_ = base.size;
  base_ = std::move(base);
}
void WriteContext::rename_object_base(std::string key, std::string etag) {
  std::lock_guard lock(cell_mutex_);
  if (!base_) return;
  base_->key = std::move(key);
  if (!etag.empty()) base_->etag = std::move(etag);
}
void WriteContext::limit_source(std::int64_t size) {
  std::lock_guard lock(cell_mutex_);
  source_limit_ = std::min(source_limit_, std::max<std::int64_t>(size, 0));
}

void WriteContext::record_failure(StreamStatus::Kind kind, std::string text) {
  bool changed = false;
  {
    std::lock_guard lock(cell_mutex_);
    using K = StreamStatus::Kind;
    if (status_.kind == K::opened || status_.kind == K::closed || status_.kind == K::pending_delete) {
      status_ = StreamStatus{kind, {}, text};
      changed = true;
    }
  }
  // Not logged here: the step that failed logs its own error.
  if (changed) {
    clear_writeback_request();
    if (on_failure) on_failure();
  }
}

void WriteContext::clear_writeback_request() { (void)clear_writeback_request_seen(writeback_requested_ms.load()); }

bool WriteContext::clear_writeback_request_seen(std::int64_t seen) {
  // Once, from the value read: a request stored after that read is another close's, which the
  // flush loop must still serve.
  return seen != 0 && writeback_requested_ms.compare_exchange_strong(seen, 0);
}

RequestTally::RequestTally(WriteContext& context) : context_(context), start_(base::steady_now()) {}
void RequestTally::answered() const { context_.count_request(base::steady_now() - start_); }

void WriteContext::count_request(std::chrono::steady_clock::duration took) {
  request_count.fetch_add(1);
  request_cost_ms.fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}
void WriteContext::record_stream_error(std::string text) { record_failure(StreamStatus::Kind::aborted, std::move(text)); }
void WriteContext::record_stream_invalid(std::string text) {
  record_failure(StreamStatus::Kind::invalid, std::move(text));
}
bool WriteContext::compare_and_set_status(const StreamStatus& expected, StreamStatus next) {
  std::lock_guard lock(cell_mutex_);
  if (!(status_ == expected)) return false;
  status_ = std::move(next);
  return true;
}
void WriteContext::set_status(StreamStatus next) {
  std::lock_guard lock(cell_mutex_);
  status_ = std::move(next);
}

UniResult<void> WriteContext::ensure_attached() const {
  const auto s = status();
  switch (s.kind) {
    case StreamStatus::Kind::detached:
      return std::unexpected(client_error_from_str("write stream detached from context, please reload from context"));
    case StreamStatus::Kind::aborted:
    case StreamStatus::Kind::invalid:
      return std::unexpected(client_error_from_str(s.reason));
    default:
      return {};
  }
}

boost::asio::awaitable<std::expected<base::SemaphorePermit, base::SemaphoreError>> WriteContext::acquire_upload_permit()
    const {
  if (!settings.shared_permits) co_return co_await settings.permits->acquire();
  auto either = co_await acquire_either_permit(settings.permits, settings.shared_permits);
  co_return std::move(either.permit);
}

UniResult<void> WriteContext::check_entry() const {
  switch (status().kind) {
    case StreamStatus::Kind::detached:
      return std::unexpected(client_error_from_str("write stream detached from context, please reload from context"));
    case StreamStatus::Kind::aborted:
    case StreamStatus::Kind::invalid:
      return std::unexpected(client_error_from_str("invalid write stream status"));
    default:
      return {};
  }
}

WriteCondition WriteContext::load_write_condition() const {
  const auto base = object_base();
  WriteCondition c;
  if (base) {
    if (settings.remote_write_policy) c.if_match = base->etag;
  } else {
    c.forbid_overwrite = settings.new_object || settings.remote_write_policy;
  }
  return c;
}

}  // namespace qoz::nc::rw
