// A shared-session hook for the core's tests: it reports `stream` (or fails with `error`) as the
// stream that writes a file's object, for every inode or only for `only_ino`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/bridge/shared_session_hook.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs::testing {

struct ReportingHook : bridge::SharedSessionHook {
  std::shared_ptr<FakeRwStream> stream;
  std::optional<FsError> error;
  std::optional<std::uint64_t> only_ino;
  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> check(
      bridge::NcLocation, std::uint64_t ino) override {
    if (error) co_return std::unexpected(*error);
    if (only_ino && *only_ino != ino) co_return nullptr;
    co_return stream;
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release(bridge::NcLocation, std::uint64_t,
                                                              std::shared_ptr<bridge::RandomReadWriteStream>) override {
    co_return false;
  }
  boost::asio::awaitable<void> close(bool) override { co_return; }
};

}  // namespace qoz::fs::testing
