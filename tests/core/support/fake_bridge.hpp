// A bridge fake for the core's tests: an in-memory object namespace (keys only) on its own runtime.
// Tests script failures per call through the `fail_*` slots and may run a hook after each listing
// (to make a concurrent change land between two probes).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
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
  std::set<std::string> objects;
  int listings = 0;
  int deletes = 0;
  int marker_puts = 0;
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

  void put(const std::string& key) {
    std::lock_guard lock(mutex);
    objects.insert(key);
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
        for (auto it = objects.lower_bound(prefix); it != objects.end() && it->starts_with(prefix); ++it) {
          if (excluded.contains(*it) || (*it == prefix && !count_prefix_object)) continue;
          answer = true;
          break;
        }
      }
    }
    if (after_listing) after_listing(n);
    co_return answer;
  }
  boost::asio::awaitable<std::expected<void, FsError>> delete_object(std::string key) override {
    std::lock_guard lock(mutex);
    ++deletes;
    if (fail_delete) co_return std::unexpected(*fail_delete);
    if (objects.erase(key) == 0) co_return std::unexpected(FsError::errno_value(err::enoent));
    co_return std::expected<void, FsError>{};
  }
  boost::asio::awaitable<std::expected<void, FsError>> create_dir_marker(std::string key) override {
    std::lock_guard lock(mutex);
    ++marker_puts;
    objects.insert(key);
    co_return std::expected<void, FsError>{};
  }
};

}  // namespace qoz::fs::testing
