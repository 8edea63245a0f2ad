// A fake of the bridge to the native client: its own small runtime, an in-memory object namespace
// and scripted answers for the service calls the core makes. Each call counts itself; a call can
// be made to hang (virtual time) so that callers' deadlines show, and a hook may run after each
// listing (to make a concurrent change land between two probes).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <cstdio>
#include <stdexcept>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/bridge/nc_bridge.hpp"
#include "core/bridge/shared_session_hook.hpp"
#include "core/scheduler/backend_call.hpp"
#include "tests/core/support/fake_streams.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::fs::testing {

struct FakeCredentialClient : bridge::CredentialClient {
  ~FakeCredentialClient() override;  // defined in fakes.cpp: its vtable and overrides compile once
  boost::asio::awaitable<std::expected<void, std::string>> refresh_credential(std::string, std::string,
                                                                              std::optional<std::string>) override {
    co_return std::expected<void, std::string>{};
  }
};

struct FakeBridge : bridge::NCBridge {
  ~FakeBridge() override;  // defined in fakes.cpp: its vtable and overrides compile once
  explicit FakeBridge(std::string name = "fb", bool fixed_namespace = true)
      : runtime_({.worker_threads = 2, .name = std::move(name)}), fixed_namespace_(fixed_namespace) {}

  base::Runtime runtime_;
  bool fixed_namespace_;
  std::atomic<int> shutdowns{0};

  // get_bucket_quota: the scripted answer; `quota_hang` sleeps an hour of virtual time first.
  mutable std::mutex mutex;
  std::expected<bridge::BucketQuota, bridge::NcError> quota_answer =
      std::unexpected(bridge::NcError{bridge::NcClientError{"get_bucket_quota not supported for qoz client"}});
  std::atomic<bool> quota_hang{false};
  std::atomic<int> quota_calls{0};

  // The object store: contents, etags (a counter) and user metadata by key.
  struct StoredObject {
    std::string content;
    std::string etag;
    std::map<std::string, std::string> metadata;
  };
  std::map<std::string, StoredObject> objects;
  int next_etag = 1;
  std::atomic<int> get_object_calls{0}, put_calls{0}, status_calls{0}, delete_calls{0};
  // Scripted put trouble: the next puts fail with `put_error` (after storing the object when
  // `put_stores_before_failing`, as when the reply is lost on the way back).
  int put_failures = 0;
  bool put_stores_before_failing = false;
  bridge::PutFailure put_error{};
  // Puts answer without an etag.
  bool put_without_etag = false;
  // Scripted failures of status and delete; `delete_failures` fails only the next deletes (EIO).
  std::optional<FsError> status_error, delete_error;
  int status_failures_left = 0;  // so many status calls fail (EIO) before they answer again
  // The next status call throws this as a boost::system::system_error (operation_aborted: a wait
  // inside it was cancelled).
  std::optional<boost::system::error_code> status_throws;
  int delete_failures = 0;
  // Listings, status probes and marker puts of directory removal; a scripted listing failure and
  // the hook that runs after each listing with the mutex released.
  int listings = 0, stats = 0, marker_puts = 0;
  std::optional<FsError> fail_listing;
  std::function<void(int listing)> after_listing;

  // Lookup calls: counted; a scripted failure; modification times by key (FILETIME, 1970 when
  // absent; the metadata stat tells them too); the namespaces an instance mount's root holds.
  std::atomic<int> status_entry_calls{0}, lookup_object_calls{0}, namespace_calls{0};
  std::optional<FsError> lookup_error;
  std::atomic<bool> lookup_object_delay{false};  // lookup_object sleeps a second of virtual time
  std::map<std::string, std::uint64_t> mtimes;
  std::set<std::string> namespaces;
  std::string root_key_text;  // what root_key() answers
  // Puts an object with content and user metadata; returns its etag.
  std::string put_with(const std::string& key, std::string content, std::map<std::string, std::string> metadata) {
    std::lock_guard lock(mutex);
    auto& stored = objects[key];
    stored = StoredObject{std::move(content), "etag-" + std::to_string(next_etag++), std::move(metadata)};
    return stored.etag;
  }

  boost::asio::any_io_executor runtime() const override { return runtime_.executor(); }
  std::string root_key() const override { return root_key_text; }
  bool has_namespace() const override { return fixed_namespace_; }
  std::uint64_t io_buffer_limit() const override { return 0; }
  std::uint64_t io_buffer_used() const override { return 0; }
  std::shared_ptr<bridge::CredentialClient> credential_client() override {
    return std::make_shared<FakeCredentialClient>();
  }
  void shutdown() override { ++shutdowns; }

  // Writes (or replaces) an empty object; returns its new etag.
  std::string put(const std::string& key) {
    std::lock_guard lock(mutex);
    auto& stored = objects[key];
    stored = StoredObject{"", "etag-" + std::to_string(next_etag++), {}};
    return stored.etag;
  }
  bool has(const std::string& key) const {
    std::lock_guard lock(mutex);
    return objects.contains(key);
  }

  void set_quota(std::expected<bridge::BucketQuota, bridge::NcError> answer) {
    std::lock_guard lock(mutex);
    quota_answer = std::move(answer);
  }

  boost::asio::awaitable<std::expected<bridge::BucketQuota, bridge::NcError>> get_bucket_quota() override {
    ++quota_calls;
    if (quota_hang) co_await base::sleep_for(std::chrono::hours(1));
    std::lock_guard lock(mutex);
    co_return quota_answer;
  }

  boost::asio::awaitable<std::expected<bridge::ObjectPrefix, FsError>> get_object_prefix(
      std::string key, std::uint64_t max_bytes) override {
    ++get_object_calls;
    if (get_object_throws) throw std::runtime_error("get_object task failed");
    std::lock_guard lock(mutex);
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::unexpected(FsError::errno_value(err::enoent));
    co_return bridge::ObjectPrefix{it->second.content.substr(0, max_bytes), it->second.content.size()};
  }

  boost::asio::awaitable<std::expected<std::optional<std::string>, bridge::PutFailure>> put_object(
      std::string key, std::map<std::string, std::string> metadata, std::optional<std::string> if_match) override {
    ++put_calls;
    std::lock_guard lock(mutex);
    auto it = objects.find(key);
    if (if_match) {
      if (it == objects.end()) co_return std::unexpected(bridge::PutFailure{bridge::PutFailure::Kind::not_found, FsError::errno_value(err::enoent)});
      if (it->second.etag != *if_match) co_return std::unexpected(bridge::PutFailure{bridge::PutFailure::Kind::conflict, FsError::errno_value(err::estale)});
    } else if (it != objects.end()) {
      co_return std::unexpected(bridge::PutFailure{bridge::PutFailure::Kind::conflict, FsError::errno_value(err::eexist)});
    }
    const bool fail = put_failures > 0;
    if (fail) --put_failures;
    if (fail && !put_stores_before_failing) co_return std::unexpected(put_error);
    auto& stored = objects[key];
    stored = StoredObject{"", "etag-" + std::to_string(next_etag++), std::move(metadata)};
    if (fail) co_return std::unexpected(put_error);
    if (put_without_etag) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{stored.etag};
  }

  boost::asio::awaitable<std::expected<std::optional<bridge::ObjectStatus>, FsError>> get_file_status(
      std::string key) override {
    ++status_calls;
    if (auto code = std::exchange(status_throws, std::nullopt)) throw boost::system::system_error(*code);
    std::lock_guard lock(mutex);
    if (status_error) co_return std::unexpected(*status_error);
    if (status_failures_left > 0) {
      --status_failures_left;
      co_return std::unexpected(FsError::errno_value(err::eio));
    }
    for (const auto& form : {key, key + "/"}) {
      if (auto it = objects.find(form); it != objects.end()) {
        bridge::ObjectStatus status{form, form.ends_with('/'), it->second.etag, it->second.content.size(),
                                    it->second.metadata};
        if (auto mtime = mtimes.find(form); mtime != mtimes.end()) status.mtime = mtime->second;
        co_return status;
      }
    }
    // Only keys below it: a folder that exists through its contents (no etag of its own).
    const std::string folder = key.ends_with('/') ? key : key + "/";
    if (auto below = objects.lower_bound(folder); below != objects.end() && below->first.starts_with(folder)) {
      co_return bridge::ObjectStatus{folder, true, std::nullopt, 0, {}};
    }
    co_return std::nullopt;
  }

  // The fake's errors are given as error numbers already: a marker delete is an ordinary delete.
  boost::asio::awaitable<std::expected<void, FsError>> delete_directory_marker(std::string key) override {
    return delete_object(std::move(key), std::nullopt);
  }
  boost::asio::awaitable<std::expected<void, FsError>> delete_object(std::string key,
                                                                    std::optional<std::string> if_match) override {
    ++delete_calls;
    auto answer = [&]() -> std::expected<void, FsError> {
      std::lock_guard lock(mutex);
      if (delete_error) return std::unexpected(*delete_error);
      if (delete_failures > 0) {
        --delete_failures;
        return std::unexpected(FsError::errno_value(err::eio));
      }
      auto it = objects.find(key);
      if (it == objects.end()) return std::unexpected(FsError::errno_value(err::enoent));
      if (if_match && it->second.etag != *if_match) return std::unexpected(FsError::errno_value(err::estale));
      objects.erase(it);
      return {};
    }();
    if (after_delete) after_delete();
    co_return answer;
  }
  // Runs after every delete, answered or refused (a test wakes its clock watchers here).
  std::function<void()> after_delete;

  boost::asio::awaitable<std::expected<bool, FsError>> prefix_has_visible_object_excluding(
      std::string prefix, std::unordered_set<std::string> excluded, bool count_prefix_object) override {
    std::expected<bool, FsError> answer = false;
    int n = 0;
    {
      std::lock_guard lock(mutex);
      n = ++listings;
      if (fail_listing) {
        answer = std::unexpected(*fail_listing);
      } else {
        for (auto it = objects.lower_bound(prefix); it != objects.end() && it->first.starts_with(prefix); ++it) {
          if (excluded.contains(it->first) || (it->first == prefix && !count_prefix_object)) continue;
          answer = true;
          break;
        }
      }
    }
    if (after_listing) after_listing(n);
    co_return answer;
  }

  boost::asio::awaitable<std::expected<std::optional<bridge::ObjectStat>, FsError>> hidden_object_stat(
      std::string key, bool is_dir) override {
    std::lock_guard lock(mutex);
    ++stats;
    (void)is_dir;
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::optional<bridge::ObjectStat>{};
    co_return bridge::ObjectStat{it->second.etag, it->second.content.size(), key.ends_with("/"), 0, std::nullopt};
  }

  // Listing calls. A directory listing is built from the object store with "/" as delimiter
  // (every object carries a known kind and time); `script_dir_listing` may answer instead, and
  // `before_dir_listing` runs with the mutex released before the store is read (to land a
  // concurrent change inside a listing). An instance mount's root lists `spaces`, stamped with
  // `space_generation` when it is set; `space_snapshot_kept` clear plays a bridge that keeps no
  // space snapshot.
  std::atomic<int> dir_listings{0};
  std::optional<FsError> fail_dir_listing;
  std::function<std::optional<std::expected<bridge::DirectoryListing, FsError>>(const std::string&)>
      script_dir_listing;
  std::function<void(const std::string& key, int listing)> before_dir_listing;
  std::vector<std::string> spaces;
  std::optional<std::uint64_t> space_generation;
  bool space_snapshot_kept = true;
  std::atomic<std::uint64_t> applied_generation{0};
  static constexpr std::uint64_t kListedMtime = 133000000000000000ULL;

  boost::asio::awaitable<std::expected<bridge::DirectoryListing, FsError>> bridge_list_directory(
      std::string key, ContextCapture) override {
    const int n = ++dir_listings;
    const std::uint64_t epoch = current_publish_epoch();
    if (before_dir_listing) before_dir_listing(key, n);
    if (script_dir_listing) {
      if (auto answer = script_dir_listing(key)) co_return std::move(*answer);
    }
    std::lock_guard lock(mutex);
    if (fail_dir_listing) co_return std::unexpected(*fail_dir_listing);
    bridge::DirectoryListing listing;
    if (!fixed_namespace_ && key.empty()) {
      listing.generation = space_generation;
      for (const auto& space : spaces) {
        bridge::ListedEntry e;
        e.attrs_present = false;
        e.key = space + "/";
        e.query_epoch = epoch;
        e.is_common_prefix = true;
        listing.entries.push_back(std::move(e));
      }
      co_return listing;
    }
    std::string last_prefix;
    for (auto it = objects.lower_bound(key); it != objects.end() && it->first.starts_with(key); ++it) {
      const std::string rest = it->first.substr(key.size());
      bridge::ListedEntry e;
      e.query_epoch = epoch;
      e.mtime = kListedMtime;
      e.attrs_complete = true;
      if (const auto slash = rest.find('/'); slash != std::string::npos) {
        const std::string prefix = key + rest.substr(0, slash + 1);
        if (prefix == last_prefix) continue;
        last_prefix = prefix;
        e.key = prefix;
        e.is_common_prefix = true;
      } else {
        e.key = it->first;
        e.etag = it->second.etag;
        e.size = static_cast<std::int64_t>(it->second.content.size());
        e.user_meta = it->second.metadata;
        e.not_directory = !it->first.ends_with('/');
        e.own_attrs = true;
      }
      listing.entries.push_back(std::move(e));
    }
    co_return listing;
  }
  std::optional<std::uint64_t> space_snapshot_generation() override {
    std::lock_guard lock(mutex);
    return space_generation;
  }
  bool keeps_space_snapshot() const override { return space_snapshot_kept; }
  std::uint64_t applied_space_generation() const override { return applied_generation.load(); }
  void raise_applied_space_generation(std::uint64_t generation) override {
    std::uint64_t seen = applied_generation.load();
    while (seen < generation && !applied_generation.compare_exchange_weak(seen, generation)) {
    }
  }

  boost::asio::awaitable<std::expected<void, FsError>> create_dir_marker(std::string key) override {
    std::lock_guard lock(mutex);
    ++marker_puts;
    objects[key] = StoredObject{"", "etag-" + std::to_string(next_etag++), {}};
    co_return std::expected<void, FsError>{};
  }

  // Lookup calls.
  bridge::StatEntry entry_locked(const std::string& key, const StoredObject& object) const {
    bridge::StatEntry entry;
    entry.key = key;
    entry.etag = object.etag;
    entry.user_meta = object.metadata;
    entry.is_file = !key.ends_with('/');
    entry.kind = entry.is_file ? bridge::StatKind::file : bridge::StatKind::directory;
    entry.size = entry.is_file ? object.content.size() : 0;
    if (auto it = mtimes.find(key); it != mtimes.end()) entry.mtime = it->second;
    return entry;
  }
  bool has_below_locked(const std::string& folder) const {
    auto it = objects.upper_bound(folder);
    return it != objects.end() && it->first.starts_with(folder);
  }
  static bridge::StatEntry implicit_entry(std::string folder) {
    bridge::StatEntry entry;
    entry.key = std::move(folder);
    entry.kind = bridge::StatKind::implicit_directory;
    return entry;
  }

  boost::asio::awaitable<std::expected<std::optional<bridge::StatEntry>, FsError>> get_file_status_entry(
      std::string key) override {
    ++status_entry_calls;
    std::lock_guard lock(mutex);
    if (lookup_error) co_return std::unexpected(*lookup_error);
    const std::string folder = key.ends_with('/') ? key : key + "/";
    for (const auto& form : {key, folder}) {
      if (auto it = objects.find(form); it != objects.end()) co_return entry_locked(form, it->second);
    }
    if (has_below_locked(folder)) co_return implicit_entry(folder);
    co_return std::nullopt;
  }

  // A directory is looked up by its folder form, a file by its key; the real bridge's answers for
  // an object of the other kind are tested over the emulator.
  boost::asio::awaitable<std::expected<std::optional<bridge::StatEntry>, FsError>> lookup_object_any_kind(
      std::string key, bool is_dir) override {
    ++lookup_object_calls;
    if (lookup_object_delay) co_await base::sleep_for(std::chrono::seconds(1));
    std::lock_guard lock(mutex);
    if (lookup_error) co_return std::unexpected(*lookup_error);
    if (is_dir) {
      const std::string folder = key.empty() || key.ends_with('/') ? key : key + "/";
      if (auto it = objects.find(folder); it != objects.end() && !folder.empty()) {
        co_return entry_locked(folder, it->second);
      }
      if (key.ends_with('/') && has_below_locked(folder)) co_return implicit_entry(folder);
      co_return std::nullopt;
    }
    if (key.ends_with('/')) co_return std::nullopt;
    if (auto it = objects.find(key); it != objects.end()) co_return entry_locked(key, it->second);
    co_return std::nullopt;
  }

  std::weak_ptr<FsScheduler> linked_scheduler;
  bool attach_scheduler(std::weak_ptr<FsScheduler> scheduler) override {
    linked_scheduler = std::move(scheduler);
    return true;
  }

  boost::asio::awaitable<std::expected<std::optional<bridge::StatEntry>, FsError>> run_bridge_call(
      std::string key, bool, BackendCallScope) override {
    ++lookup_object_calls;
    std::lock_guard lock(mutex);
    if (lookup_error) co_return std::unexpected(*lookup_error);
    if (auto it = objects.find(key); it != objects.end()) co_return entry_locked(key, it->second);
    co_return std::nullopt;
  }

  boost::asio::awaitable<std::expected<bool, FsError>> namespace_exists(std::string name) override {
    ++namespace_calls;
    if (fixed_namespace_) {
      co_return std::unexpected(FsError::internal("GetNamespace is only valid for JOV instance mounts"));
    }
    std::lock_guard lock(mutex);
    if (lookup_error) co_return std::unexpected(*lookup_error);
    co_return namespaces.contains(name);
  }

  // Metadata and setattr calls: counted; scripted failures; the hook slot keyed by internal key
  // (namespace id empty).
  std::atomic<int> meta_stat_calls{0}, set_meta_calls{0}, empty_put_calls{0};
  std::optional<FsError> meta_stat_error, set_meta_error, empty_put_error;
  int symlink_put_failures = 0;  // the next puts of symbolic-link objects fail (EIO)
  // Runs at the start of each metadata write, with the mutex released (to make a concurrent change
  // land while the write is on its way).
  std::function<void(const std::string& key)> before_set_meta;
  bridge::SharedSessionSlot session_hook;

  std::map<std::string, std::string> metadata_of(const std::string& key) const {
    std::lock_guard lock(mutex);
    auto it = objects.find(key);
    return it == objects.end() ? std::map<std::string, std::string>{} : it->second.metadata;
  }

  boost::asio::awaitable<std::expected<std::optional<bridge::MetaStat>, FsError>> stat_for_meta(
      std::string key) override {
    ++meta_stat_calls;
    std::lock_guard lock(mutex);
    if (meta_stat_error) co_return std::unexpected(*meta_stat_error);
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::optional<bridge::MetaStat>();
    bridge::MetaStat stat;
    stat.is_file = !key.ends_with('/');
    stat.etag = it->second.etag;
    stat.size = it->second.content.size();
    stat.user_meta = it->second.metadata;
    if (auto mtime = mtimes.find(key); mtime != mtimes.end()) stat.mtime = mtime->second;
    co_return stat;
  }

  boost::asio::awaitable<std::expected<void, FsError>> set_object_meta(
      std::string key, std::map<std::string, std::string> meta) override {
    ++set_meta_calls;
    if (before_set_meta) before_set_meta(key);
    std::lock_guard lock(mutex);
    if (set_meta_error) co_return std::unexpected(*set_meta_error);
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::unexpected(FsError::errno_value(err::enoent));
    it->second.metadata = std::move(meta);
    co_return std::expected<void, FsError>{};
  }

  boost::asio::awaitable<std::expected<std::optional<std::string>, FsError>> put_empty_object(
      std::string key, std::map<std::string, std::string> meta) override {
    ++empty_put_calls;
    std::lock_guard lock(mutex);
    if (empty_put_error) co_return std::unexpected(*empty_put_error);
    auto& stored = objects[key];
    stored = StoredObject{"", "etag-" + std::to_string(next_etag++), std::move(meta)};
    if (put_without_etag) co_return std::optional<std::string>();
    co_return std::optional<std::string>(stored.etag);
  }

  boost::asio::awaitable<std::expected<std::optional<std::string>, bridge::PutFailure>> put_symlink_object(
      std::string key, std::string target, std::map<std::string, std::string> meta,
      bridge::PutCondition condition) override {
    ++put_calls;
    std::lock_guard lock(mutex);
    if (symlink_put_failures > 0) {
      --symlink_put_failures;
      co_return std::unexpected(bridge::PutFailure{bridge::PutFailure::Kind::other, FsError::errno_value(err::eio)});
    }
    auto it = objects.find(key);
    using Kind = bridge::PutCondition::Kind;
    const bool conflict = (condition.kind == Kind::create_only && it != objects.end()) ||
                          (condition.kind == Kind::if_match && (it == objects.end() || it->second.etag != condition.etag));
    if (conflict) {
      co_return std::unexpected(bridge::PutFailure{bridge::PutFailure::Kind::conflict, FsError::errno_value(err::estale)});
    }
    auto& stored = objects[key];
    stored = StoredObject{std::move(target), "etag-" + std::to_string(next_etag++), std::move(meta)};
    co_return std::optional<std::string>(stored.etag);
  }
  bool install_shared_session_hook(std::shared_ptr<bridge::SharedSessionHook> hook) override {
    return session_hook.install(std::move(hook));
  }
  bool has_shared_session_hook() const override { return session_hook.installed(); }
  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>>
  check_shared_session(std::string key, std::uint64_t ino) override {
    return session_hook.check(bridge::NcLocation{"", std::move(key)}, ino);
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release_shared_session(
      std::string key, std::uint64_t ino, std::shared_ptr<bridge::RandomReadWriteStream> stream) override {
    return session_hook.release(bridge::NcLocation{"", std::move(key)}, ino, std::move(stream));
  }

  // Stream calls. Read streams carry the stored content; write streams start empty (or with the
  // content they append to); random-write streams are registered per (key, ino) as the native
  // client registers them. `stream_open_error` fails every open.
  std::optional<FsError> stream_open_error;
  std::atomic<int> read_opens{0}, write_opens{0}, random_opens{0};
  std::vector<std::shared_ptr<FakeWriteStream>> write_streams;
  std::map<std::pair<std::string, std::int64_t>, std::shared_ptr<FakeRwStream>> random_streams;

  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::ReadStream>, FsError>> open_read_stream(
      std::string key, std::int64_t, std::uint64_t, std::optional<std::string>, std::optional<std::uint64_t>) override {
    ++read_opens;
    std::lock_guard lock(mutex);
    if (stream_open_error) co_return std::unexpected(*stream_open_error);
    auto stream = std::make_shared<FakeReadStream>();
    if (auto it = objects.find(key); it != objects.end()) stream->content.bytes = it->second.content;
    co_return stream;
  }

  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::WriteStream>, FsError>> open_write_stream(
      std::string key, bridge::UserMeta, std::optional<bridge::StreamBase> append_to) override {
    ++write_opens;
    std::lock_guard lock(mutex);
    if (stream_open_error) co_return std::unexpected(*stream_open_error);
    auto stream = std::make_shared<FakeWriteStream>();
    if (auto it = objects.find(key); append_to && it != objects.end()) stream->content.bytes = it->second.content;
    write_streams.push_back(stream);
    co_return stream;
  }

  boost::asio::awaitable<std::expected<bridge::RandomWriteOpenOutcome, FsError>> open_random_write_stream(
      std::string key, std::int64_t ino, bridge::RandomWriteOpenRequest request) override {
    ++random_opens;
    std::lock_guard lock(mutex);
    if (stream_open_error) co_return std::unexpected(*stream_open_error);
    auto& slot = random_streams[{key, ino}];
    if (slot) co_return bridge::RandomWriteOpenOutcome{slot, true, std::nullopt};
    slot = std::make_shared<FakeRwStream>();
    std::optional<bridge::StreamBase> base;
    if (const auto* known = std::get_if<bridge::StreamBase>(&request.mode)) base = *known;
    const bool fresh = std::holds_alternative<bool>(request.mode) && std::get<bool>(request.mode);
    if (auto it = objects.find(key); it != objects.end() && !fresh) {
      slot->content.bytes = it->second.content;
      if (!base) base = bridge::StreamBase{it->second.etag, it->second.content.size(), std::nullopt};
    }
    slot->meta = std::move(request.user_metadata);
    co_return bridge::RandomWriteOpenOutcome{slot, false, std::move(base)};
  }

  // Rename and hidden-copy calls: renames move the stored objects (a folder: every key below it;
  // objects keep their etags), copies give the copy a new etag. Keys of more than `key_limit`
  // bytes do not map; keys under different first segments are different namespaces when
  // `segments_are_namespaces`. Scripted failures and counters per call; `before_rename` runs with
  // the mutex released before a rename moves anything.
  std::string hidden_root = "p/";
  std::string hidden_prefix = ".fuse_hidden";
  std::size_t key_limit = 1024;
  bool segments_are_namespaces = false;
  int renames = 0, copies = 0, hidden_keys_made = 0, rename_key_walks = 0;
  std::optional<FsError> rename_error, copy_error;
  bool rename_throws = false;
  std::optional<boost::system::error_code> rename_throws_code;  // thrown once by the next rename
  bool get_object_throws = false;
  std::vector<std::tuple<std::string, std::string, bool, bool>> rename_calls;  // old, new, recursive, forbid
  std::function<void()> before_rename;
  std::map<std::string, std::chrono::system_clock::time_point> modified;  // listing times (default: epoch)

  std::expected<void, FsError> check_key(const std::string& key) const {
    if (key.size() > key_limit) return std::unexpected(FsError::errno_value(err::enametoolong));
    return {};
  }
  std::string space_of(const std::string& key) const {
    if (!segments_are_namespaces) return {};
    return key.substr(0, key.find('/'));
  }
  std::expected<void, FsError> plan_rename_locations(const std::string& old_key,
                                                     const std::string& new_key) const override {
    if (auto ok = check_key(old_key); !ok) return ok;
    if (auto ok = check_key(new_key); !ok) return ok;
    if (space_of(old_key) != space_of(new_key)) return std::unexpected(FsError::errno_value(err::exdev));
    return {};
  }
  std::expected<void, FsError> rename_source_destination(const std::string& old_key, const std::string& new_key,
                                                         const std::vector<std::string>& keys) const override {
    if (auto ok = plan_rename_locations(old_key, new_key); !ok) return ok;
    for (const auto& key : keys) {
      if (space_of(key) != space_of(old_key)) return std::unexpected(FsError::errno_value(err::exdev));
      if (!key.starts_with(old_key)) return std::unexpected(FsError::errno_value(err::einval));
      std::string rekeyed = new_key + key.substr(old_key.size());
      if (rekeyed.size() + (rekeyed.ends_with('/') ? 0 : 1) > key_limit) {
        return std::unexpected(FsError::errno_value(err::enametoolong));
      }
    }
    return {};
  }
  boost::asio::awaitable<std::expected<void, FsError>> check_rename_key_lengths(std::string old_key,
                                                                                std::string new_key) override {
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mutex);
      ++rename_key_walks;
      for (auto it = objects.lower_bound(old_key); it != objects.end() && it->first.starts_with(old_key); ++it) {
        keys.push_back(it->first);
      }
    }
    co_return rename_source_destination(old_key, new_key, keys);
  }
  boost::asio::awaitable<std::expected<void, FsError>> rename(std::string old_key, std::string new_key,
                                                              bool recursive, bool forbid_overwrite) override {
    if (before_rename) before_rename();
    std::lock_guard lock(mutex);
    ++renames;
    rename_calls.emplace_back(old_key, new_key, recursive, forbid_overwrite);
    if (rename_throws) throw std::runtime_error("rename task failed");
    if (auto code = std::exchange(rename_throws_code, std::nullopt)) throw boost::system::system_error(*code);
    if (rename_error) co_return std::unexpected(*rename_error);
    if (!recursive) {
      auto it = objects.find(old_key);
      if (it == objects.end()) co_return std::unexpected(FsError::errno_value(err::enoent));
      if (forbid_overwrite && objects.contains(new_key)) co_return std::unexpected(FsError::errno_value(err::eexist));
      auto moved = std::move(it->second);
      objects.erase(it);
      objects[new_key] = std::move(moved);
      co_return std::expected<void, FsError>{};
    }
    std::vector<std::string> below;
    for (auto it = objects.lower_bound(old_key); it != objects.end() && it->first.starts_with(old_key); ++it) {
      below.push_back(it->first);
    }
    for (const auto& key : below) {
      auto moved = std::move(objects[key]);
      objects.erase(key);
      objects[new_key + key.substr(old_key.size())] = std::move(moved);
    }
    co_return std::expected<void, FsError>{};
  }
  std::expected<std::string, FsError> make_hidden_key(const std::string& key) override {
    if (!fixed_namespace_ && key.find('/') == std::string::npos) return std::unexpected(FsError::errno_value(err::einval));
    char name[17];
    std::snprintf(name, sizeof name, "%016x", 0xabc000 + hidden_keys_made++);
    std::string root = fixed_namespace_ ? hidden_root : key.substr(0, key.find('/') + 1);
    std::string hidden = root + hidden_prefix + name;
    if (auto ok = plan_rename_locations(key, hidden); !ok) return std::unexpected(ok.error());
    return hidden;
  }
  boost::asio::awaitable<std::expected<std::string, FsError>> copy_to_hidden_key(
      std::string key, std::string hidden_key, bridge::ObjectIdentity source) override {
    std::lock_guard lock(mutex);
    ++copies;
    if (copy_error) co_return std::unexpected(*copy_error);
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::unexpected(FsError::errno_value(err::enoent));
    if (!source.etag.empty() && it->second.etag != source.etag) co_return std::unexpected(FsError::errno_value(err::estale));
    auto copy = it->second;
    copy.etag = "etag-" + std::to_string(next_etag++);
    objects[hidden_key] = copy;
    co_return copy.etag;
  }
  std::vector<std::string> hidden_object_roots() const override {
    if (!fixed_namespace_) return {};
    return {hidden_root + hidden_prefix};
  }
  boost::asio::awaitable<std::expected<std::vector<bridge::ListedObject>, FsError>> list_objects(
      std::string prefix, std::size_t max_keys) override {
    std::lock_guard lock(mutex);
    std::vector<bridge::ListedObject> out;
    for (auto it = objects.lower_bound(prefix); it != objects.end() && it->first.starts_with(prefix); ++it) {
      if (out.size() >= max_keys) break;
      auto when = modified.find(it->first);
      out.push_back(bridge::ListedObject{it->first, it->second.etag, it->second.content.size(),
                                         when == modified.end() ? std::chrono::system_clock::time_point{} : when->second});
    }
    co_return out;
  }
};

}  // namespace qoz::fs::testing
