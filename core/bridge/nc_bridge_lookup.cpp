// NcBridge's lookup calls: the status of one key with the implicit-directory and sibling rules,
// the lookup of one key as a file or as a directory (the status probe when the key's form agrees,
// the single-key listing otherwise; an object of the other kind is answered as found, for the
// caller to judge), and the existence of a namespace at an instance mount's root.
//
// Every answer that describes an object carries the publish counter read before the first
// request, so that the inode table can drop it when a local change ran meanwhile.
#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/nc_errors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/scheduler/backend_call.hpp"
#include "core/scheduler/fs_scheduler.hpp"
#include "nativeclient/services/request_metrics.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "nativeclient/services/transfer_metrics.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs::bridge {

namespace {

constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ULL;

using EntryAnswer = std::expected<std::optional<StatEntry>, FsError>;

std::string folder_form(std::string_view key) {
  std::string out(key);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

// FILETIME of a service time; 1970-01-01 when there is none or it lies before 1970.
std::uint64_t filetime_of(const std::optional<nc::UniTime>& time) {
  if (!time) return kUnixEpochFileTime;
  const auto since_1970 = time->time_since_epoch().count();
  if (since_1970 <= 0) return kUnixEpochFileTime;
  return kUnixEpochFileTime + static_cast<std::uint64_t>(since_1970) / 100;
}

// A CRC-64 as the file status writes it: decimal, an optional leading "+"; 0 is no value.
std::optional<std::uint64_t> crc64_of_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

StatEntry implicit_directory(std::string key) {
  StatEntry entry;
  entry.kind = StatKind::implicit_directory;
  entry.query_epoch = current_publish_epoch();
  entry.key = folder_form(key);
  return entry;
}

// Classifies a file-status reply against the location asked for.
EntryAnswer classify_status_reply(const NcBridge& bridge, std::string_view key, const NcLocation& location,
                                  const nc::UniGetFileStatusOutput& reply) {
  const std::string folder = folder_form(location.key);
  const std::string& answered = reply.key;
  if (answered == location.key || answered == folder) {
    const MetaMap headers(reply.header.begin(), reply.header.end());
    const auto user = user_meta_from_headers(headers);
    const auto type = headers.find("content-type");
    const auto kind = classify_object_kind(answered, is_directory_marker(headers), user,
                                           type == headers.end() ? std::string_view() : std::string_view(type->second));
    auto internal = from_nc_location(bridge.names(), location.namespace_id, answered);
    if (!internal) return std::unexpected(internal.error());
    StatEntry entry;
    entry.is_file = kind != ObjectKind::directory;
    entry.kind = entry.is_file ? StatKind::file : StatKind::directory;
    if (entry.is_file) entry.crc64 = crc64_of_text(reply.crc64);
    entry.etag = reply.etag;
    entry.user_meta.insert(user.begin(), user.end());
    entry.size = entry.is_file && reply.size > 0 ? static_cast<std::uint64_t>(reply.size) : 0;
    entry.mtime = filetime_of(reply.last_modified);
    entry.query_epoch = current_publish_epoch();
    entry.key = std::move(*internal);
    return entry;
  }
  if (answered.size() > folder.size() && answered.starts_with(folder)) {
    // Nothing at the key or its folder form, but something below it.
    return implicit_directory(std::string(key));
  }
  QLOG(debug, kNcBridgeLog, "lookup_object: sibling-prefix hit — treating as ENOENT", base::log::kv("requested", location.key),
       base::log::kv("responded", answered));
  return std::nullopt;
}

}  // namespace

std::expected<std::string, FsError> namespace_dir_key(const NamespaceConfig& names, std::string_view space_id,
                                                      const nc::UniNamespace& space) {
  auto dir_key = from_nc_location(names, fmt::format("{}#{}", space.instance_id, space.space_id), "");
  if (!dir_key) return std::unexpected(dir_key.error());
  if (*dir_key != fmt::format("{}/", space_id)) {
    return std::unexpected(FsError::internal("GetNamespace response does not match the requested namespace"));
  }
  return dir_key;
}

boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> NcBridge::list_single_key(std::string key) {
  NcBridge& bridge = *this;
  auto location = to_nc_location(bridge.names(), key);
  if (!location) co_return std::unexpected(location.error());
  auto page = co_await nc::timed::list_objects(bridge.client()->core(), location->namespace_id, location->key, 1,
                                               "", "", "", true);
  if (!page) co_return std::unexpected(nc_error_to_errno(page.error()));
  const auto listed = std::find_if(page->contents.begin(), page->contents.end(),
                                   [&](const nc::UniObjectMeta& o) { return o.key == location->key; });
  // A sibling ("a/b.txt" for "a/b") or a child ("a/b/c") is not the object asked for.
  if (listed == page->contents.end()) co_return std::nullopt;
  const MetaMap meta(listed->meta.begin(), listed->meta.end());
  const auto listed_marker = is_directory_marker(meta);
  std::optional<ListedEntry> attr;
  if (classify_object_kind(listed->key, listed_marker, meta, listed->content_type) != ObjectKind::undecided) {
    attr = object_attr_from_nc(*listed, std::move(key), listed_marker);
  } else {
    auto head = co_await bridge.head_key(key);
    if (!head) co_return std::unexpected(head.error());
    if (!*head) co_return std::nullopt;
    attr = object_attr_from_nc((*head)->object, std::move(key), head_marker(**head));
  }
  auto entry = nc_file_status_to_entry(std::move(attr));
  if (!entry) co_return std::unexpected(entry.error());
  co_return std::optional<StatEntry>(std::move(*entry));
}

boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> NcBridge::get_file_status_entry(
    std::string key) {
  const std::uint64_t epoch = current_publish_epoch();
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  auto reply = co_await nc::timed::get_file_status(parts_.client->core(), location->namespace_id, location->key);
  if (!reply && is_backend_not_found(reply.error()) && !location->key.empty() && !location->key.ends_with('/') &&
      co_await hierarchical(location->namespace_id)) {
    // A hierarchical bucket answers the status of the key itself only (the SDK sends a HEAD of
    // the key there), never its folder or what lies below: without asking for the folder form,
    // a folder looked up by its name ("e" for "e/") would be reported absent although its
    // parent's listing shows it.
    reply = co_await nc::timed::get_file_status(parts_.client->core(), location->namespace_id,
                                                folder_form(location->key));
  }
  if (!reply) {
    if (is_backend_not_found(reply.error())) co_return std::nullopt;
    co_return std::unexpected(nc_error_to_errno(reply.error()));
  }
  EntryAnswer answer;
  const bool hit = reply->key == location->key || reply->key == folder_form(location->key);
  if (hit && parts_.storage_type == StorageType::qoz) {
    // The object service's status carries no metadata: the listing of the key that answered
    // describes the object.
    auto internal = from_nc_location(parts_.names, location->namespace_id, reply->key);
    if (!internal) co_return std::unexpected(internal.error());
    answer = co_await list_single_key(std::move(*internal));
  } else {
    answer = classify_status_reply(*this, key, *location, *reply);
  }
  if (answer && *answer) (*answer)->query_epoch = epoch;
  co_return answer;
}

boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> NcBridge::lookup_object_any_kind(
    std::string key, bool is_dir) {
  const std::uint64_t epoch = current_publish_epoch();
  const bool form_matches = key.empty() ? !is_dir : key.ends_with('/') == is_dir;
  EntryAnswer answer;
  if (form_matches) {
    answer = co_await get_file_status_entry(key);
    // Only the key itself: not its folder marker, not an implicit directory below it.
    if (answer && *answer && (*answer)->key != key) answer = std::optional<StatEntry>{};
  } else {
    answer = co_await list_single_key(key);
  }
  if (answer && *answer) (*answer)->query_epoch = epoch;
  co_return answer;
}

boost::asio::awaitable<std::expected<bool, FsError>> NcBridge::namespace_exists(std::string name) {
  const auto* instance = std::get_if<InstanceNamespace>(&parts_.names.form);
  if (instance == nullptr) {
    co_return std::unexpected(FsError::internal("GetNamespace is only valid for JOV instance mounts"));
  }
  if (auto valid = validate_namespace_id(name); !valid) co_return std::unexpected(valid.error());
  const auto& core = parts_.client->core();
  const auto start = nc::wall_clock_ms();
  auto reply = co_await core->backend->get_namespace(instance->instance_id, name);
  // Accounted under the listing's action name, as the service's metrics group it; like the
  // listing, the call names no bucket.
  co_await nc::record_request_metrics(*core, "list_namespaces", "", std::nullopt, start,
                                      nc::outcome_of(reply));
  if (!reply) {
    if (reply.error().is_server() && reply.error().status_code() == 404) co_return false;
    co_return std::unexpected(nc_error_to_errno(reply.error()));
  }
  auto dir_key = namespace_dir_key(parts_.names, name, reply->namespace_info);
  if (!dir_key) co_return std::unexpected(dir_key.error());
  co_return true;
}

boost::asio::awaitable<bool> NcBridge::hierarchical(const std::string& bucket) {
  if (parts_.storage_type != StorageType::qoz) co_return false;
  if (const auto known = bucket_layout_.load(); known != 0) co_return known == 2;
  auto type = co_await nc::timed::head_bucket(parts_.client->core(), bucket);
  if (!type) co_return false;  // unknown this time: asked again next time
  bucket_layout_.store(type->is_hns ? 2 : 1);
  co_return type->is_hns;
}

bool NcBridge::attach_scheduler(std::weak_ptr<FsScheduler> scheduler) {
  std::lock_guard lock(scheduler_mutex_);
  if (scheduler_linked_) return false;
  scheduler_ = std::move(scheduler);
  scheduler_linked_ = true;
  return true;
}

boost::asio::awaitable<HeadAnswer> NcBridge::head_scheduled(NcLocation location, bool scheduled,
                                                           BackendCallScope scope) {
  std::shared_ptr<FsScheduler> scheduler;
  if (scheduled) scheduler = linked_scheduler();
  if (!scheduler) co_return co_await head_location(std::move(location));
  auto make_call = [this, at = std::move(location)](RequestContextPtr) -> boost::asio::awaitable<HeadAnswer> {
    co_return co_await head_location(at);
  };
  co_return co_await run_backend_call(scheduler, "metadata", std::move(scope), std::move(make_call));
}

std::shared_ptr<FsScheduler> NcBridge::linked_scheduler() const {
  std::lock_guard lock(scheduler_mutex_);
  return scheduler_.lock();
}

boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> NcBridge::run_bridge_call(
    std::string key, bool scheduled, BackendCallScope scope) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  auto head = co_await head_scheduled(std::move(*location), scheduled, std::move(scope));
  if (!head) co_return std::unexpected(head.error());
  if (!*head) co_return std::nullopt;
  auto entry = nc_file_status_to_entry(object_attr_from_nc((*head)->object, std::move(key), head_marker(**head)));
  if (!entry) co_return std::unexpected(entry.error());
  co_return std::optional<StatEntry>(std::move(*entry));
}

}  // namespace qoz::fs::bridge
