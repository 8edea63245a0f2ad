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
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/bridge/nc_bridge.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/bridge/shared_session_hook.hpp"

namespace qoz::fs::testing {

struct FakeCredentialClient : bridge::CredentialClient {
  boost::asio::awaitable<std::expected<void, std::string>> refresh_credential(std::string, std::string,
                                                                              std::optional<std::string>) override {
    co_return std::expected<void, std::string>{};
  }
};

struct FakeBridge : bridge::NCBridge {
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
  // Scripted failures of status and delete.
  std::optional<FsError> status_error, delete_error;
  // Listings, status probes and marker puts of directory removal; a scripted listing failure and
  // the hook that runs after each listing with the mutex released.
  int listings = 0, stats = 0, marker_puts = 0;
  std::optional<FsError> fail_listing;
  std::function<void(int listing)> after_listing;

  // Lookup calls: counted; a scripted failure; modification times by key (FILETIME, 1970 when
  // absent); the namespaces an instance mount's root holds.
  std::atomic<int> status_entry_calls{0}, lookup_object_calls{0}, namespace_calls{0};
  std::optional<FsError> lookup_error;
  std::map<std::string, std::uint64_t> mtimes;
  std::set<std::string> namespaces;

  boost::asio::any_io_executor runtime() const override { return runtime_.executor(); }
  std::string root_key() const override { return ""; }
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
    std::lock_guard lock(mutex);
    if (status_error) co_return std::unexpected(*status_error);
    for (const auto& form : {key, key + "/"}) {
      if (auto it = objects.find(form); it != objects.end()) {
        co_return bridge::ObjectStatus{form, form.ends_with('/'), it->second.etag, it->second.content.size(),
                                       it->second.metadata};
      }
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<std::expected<void, FsError>> delete_object(std::string key,
                                                                    std::optional<std::string> if_match) override {
    ++delete_calls;
    std::lock_guard lock(mutex);
    if (delete_error) co_return std::unexpected(*delete_error);
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::unexpected(FsError::errno_value(err::enoent));
    if (if_match && it->second.etag != *if_match) co_return std::unexpected(FsError::errno_value(err::estale));
    objects.erase(it);
    co_return std::expected<void, FsError>{};
  }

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
    if (is_dir && !key.ends_with("/")) key.push_back('/');
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::optional<bridge::ObjectStat>{};
    co_return bridge::ObjectStat{it->second.etag, it->second.content.size(), key.ends_with("/")};
  }

  // Listing calls. A directory listing is built from the object store with "/" as delimiter
  // (every object carries a known kind and time); `script_dir_listing` may answer instead, and
  // `before_dir_listing` runs with the mutex released before the store is read (to land a
  // concurrent change inside a listing). An instance mount's root lists `spaces`, stamped with
  // `space_generation` when it is set.
  std::atomic<int> dir_listings{0};
  std::optional<FsError> fail_dir_listing;
  std::function<std::optional<std::expected<bridge::DirectoryListing, FsError>>(const std::string&)>
      script_dir_listing;
  std::function<void(const std::string& key, int listing)> before_dir_listing;
  std::vector<std::string> spaces;
  std::optional<std::uint64_t> space_generation;
  std::atomic<std::uint64_t> applied_generation{0};
  static constexpr std::uint64_t kListedMtime = 133000000000000000ULL;

  boost::asio::awaitable<std::expected<bridge::DirectoryListing, FsError>> bridge_list_directory(
      std::string key) override {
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

  boost::asio::awaitable<std::expected<std::optional<bridge::StatEntry>, FsError>> lookup_object(
      std::string key, bool is_dir) override {
    ++lookup_object_calls;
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
    co_return stat;
  }

  boost::asio::awaitable<std::expected<void, FsError>> set_object_meta(
      std::string key, std::map<std::string, std::string> meta) override {
    ++set_meta_calls;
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

  bool install_shared_session_hook(std::shared_ptr<bridge::SharedSessionHook> hook) override {
    return session_hook.install(std::move(hook));
  }
  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>>
  check_shared_session(std::string key, std::uint64_t ino) override {
    return session_hook.check(bridge::NcLocation{"", std::move(key)}, ino);
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release_shared_session(
      std::string key, std::shared_ptr<bridge::RandomReadWriteStream> stream) override {
    return session_hook.release(bridge::NcLocation{"", std::move(key)}, std::move(stream));
  }
};

}  // namespace qoz::fs::testing
