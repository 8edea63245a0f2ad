// A fake of the bridge to the native client: its own small runtime, and scripted answers for the
// service calls the core makes. Each call counts itself; a call can be made to hang (virtual time)
// so that callers' deadlines show.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.hpp"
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
  explicit FakeBridge(std::string name = "fb", bool fixed_namespace = true)
      : runtime_({.worker_threads = 2, .name = std::move(name)}), fixed_namespace_(fixed_namespace) {}

  base::Runtime runtime_;
  bool fixed_namespace_;
  std::atomic<int> shutdowns{0};

  // get_bucket_quota: the scripted answer; `quota_hang` sleeps an hour of virtual time first.
  std::mutex mutex;
  std::expected<bridge::BucketQuota, bridge::NcError> quota_answer =
      std::unexpected(bridge::NcError{bridge::NcClientError{"get_bucket_quota not supported for qoz client"}});
  std::atomic<bool> quota_hang{false};
  std::atomic<int> quota_calls{0};

  // get_object: object contents by key; a missing key answers ENOENT.
  std::map<std::string, std::string> objects;
  std::atomic<int> get_object_calls{0};

  boost::asio::any_io_executor runtime() const override { return runtime_.executor(); }
  std::string root_key() const override { return ""; }
  bool has_namespace() const override { return fixed_namespace_; }
  std::uint64_t io_buffer_limit() const override { return 0; }
  std::uint64_t io_buffer_used() const override { return 0; }
  std::shared_ptr<bridge::CredentialClient> credential_client() override {
    return std::make_shared<FakeCredentialClient>();
  }
  void shutdown() override { ++shutdowns; }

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
    co_return bridge::ObjectPrefix{it->second.substr(0, max_bytes), it->second.size()};
  }
};

}  // namespace qoz::fs::testing
