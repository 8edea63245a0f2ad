// A bridge fake for the core's tests: an in-memory object namespace (keys only) on its own runtime.
// Tests script failures per call through the `fail_*` slots and may run a hook after each listing
// (to make a concurrent change land between two probes).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <string>

#include "base/runtime.hpp"
#include "core/bridge/nc_bridge.hpp"

namespace qoz::fs::testing {

struct FakeCredentialClient : bridge::CredentialClient {
  boost::asio::awaitable<std::expected<void, std::string>> refresh_credential(std::string, std::string,
                                                                              std::optional<std::string>) override {
    co_return std::expected<void, std::string>{};
  }
};

struct FakeBridge : bridge::NCBridge {
  base::Runtime runtime_{{.worker_threads = 2, .name = "fb"}};
  std::string root = "";
  bool namespace_ = true;
  int shutdowns = 0;

  mutable std::mutex mutex;
  std::map<std::string, std::string> objects;  // key -> etag
  std::uint64_t next_etag = 1;
  int listings = 0;
  int deletes = 0;
  int marker_puts = 0;
  int stats = 0;
  std::optional<FsError> fail_listing;
  std::optional<FsError> fail_delete;
  std::function<void(int listing)> after_listing;  // runs with the mutex released

  boost::asio::any_io_executor runtime() const override { return runtime_.executor(); }
  std::string root_key() const override { return root; }
  bool has_namespace() const override { return namespace_; }
  std::uint64_t io_buffer_limit() const override { return 0; }
  std::uint64_t io_buffer_used() const override { return 0; }
  std::shared_ptr<bridge::CredentialClient> credential_client() override {
    return std::make_shared<FakeCredentialClient>();
  }
  void shutdown() override { ++shutdowns; }

  // Writes (or replaces) an object; returns its new etag.
  std::string put(const std::string& key) {
    std::lock_guard lock(mutex);
    return objects[key] = "e" + std::to_string(next_etag++);
  }
  bool has(const std::string& key) const {
    std::lock_guard lock(mutex);
    return objects.contains(key);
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
  boost::asio::awaitable<std::expected<void, FsError>> delete_object(std::string key,
                                                                    std::optional<std::string> if_match) override {
    std::lock_guard lock(mutex);
    ++deletes;
    if (fail_delete) co_return std::unexpected(*fail_delete);
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::unexpected(FsError::errno_value(err::enoent));
    if (if_match && *if_match != it->second) co_return std::unexpected(FsError::errno_value(err::estale));
    objects.erase(it);
    co_return std::expected<void, FsError>{};
  }
  boost::asio::awaitable<std::expected<std::optional<bridge::ObjectStat>, FsError>> hidden_object_stat(
      std::string key, bool is_dir) override {
    std::lock_guard lock(mutex);
    ++stats;
    if (is_dir && !key.ends_with("/")) key.push_back('/');
    auto it = objects.find(key);
    if (it == objects.end()) co_return std::optional<bridge::ObjectStat>{};
    co_return bridge::ObjectStat{it->second, 0, key.ends_with("/")};
  }
  boost::asio::awaitable<std::expected<void, FsError>> create_dir_marker(std::string key) override {
    std::lock_guard lock(mutex);
    ++marker_puts;
    objects[key] = "e" + std::to_string(next_etag++);
    co_return std::expected<void, FsError>{};
  }
};

}  // namespace qoz::fs::testing
