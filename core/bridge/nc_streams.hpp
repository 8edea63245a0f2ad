// The native client's streams behind the core's stream interfaces (streams.hpp). Each adapter
// owns one reference to its native stream and adds no state of its own but the identity a random
// read-write stream is registered under; errors become StreamError values (the native client's
// error text, the service's status, the error number of the mapping table).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.hpp"
#include "core/bridge/nc_location.hpp"
#include "core/bridge/streams.hpp"
#include "nativeclient/read/read_stream.hpp"
#include "nativeclient/rw/random_write_stream_context.hpp"
#include "nativeclient/write/write_stream.hpp"

namespace qoz::fs::bridge {

StreamError stream_error_of(const nc::UniError& error);

class NcReadStream final : public ReadStream {
 public:
  explicit NcReadStream(std::shared_ptr<nc::ReadStream> stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<StreamValue<std::size_t>> async_read_into(std::uint64_t offset,
                                                                   std::span<std::byte> dest) override;
  boost::asio::awaitable<StreamValue<HeldBytes>> async_read_held(std::uint64_t offset, std::size_t size) override;
  boost::asio::awaitable<StreamResult> async_close() override;
  const std::shared_ptr<nc::ReadStream>& native() const noexcept { return stream_; }

 private:
  const std::shared_ptr<nc::ReadStream> stream_;
};

class NcWriteStream final : public WriteStream {
 public:
  explicit NcWriteStream(nc::write::WriteStreamRef stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<StreamValue<std::uint64_t>> async_write(std::uint64_t offset,
                                                                 std::span<const std::byte> data) override;
  std::uint64_t size() const override;
  boost::asio::awaitable<FlushResult> async_flush() override;
  boost::asio::awaitable<StreamResult> async_close() override;
  boost::asio::awaitable<StreamResult> abort_on_release(std::string_view reason) override;
  const nc::write::WriteStreamRef& native() const noexcept { return stream_; }

 private:
  const nc::write::WriteStreamRef stream_;
};

// Where a random read-write stream is registered: a clean close takes it out of its context's
// registry (only while it is still the registered stream), so closed streams do not pile up there.
// A rename moves the stream (and its registration) to another key; `key` is the one it was opened
// under, the stream's context holds the current one. `names` maps the core's internal keys of a
// rebind to the stream's namespace.
struct RandomStreamIdentity {
  std::weak_ptr<nc::rw::RandomWriteStreamContext> context;
  std::string bucket;
  std::string key;
  std::int64_t number = 0;
  NamespaceConfig names;
};

class NcRandomStream final : public RandomReadWriteStream {
 public:
  NcRandomStream(nc::rw::RandomReadWriteStreamRef stream, RandomStreamIdentity identity)
      : stream_(std::move(stream)), identity_(std::move(identity)) {}
  boost::asio::awaitable<StreamValue<std::size_t>> async_read_into(std::uint64_t offset,
                                                                   std::span<std::byte> dest) override;
  boost::asio::awaitable<StreamValue<std::uint64_t>> async_write(std::uint64_t offset,
                                                                 std::span<const std::byte> data) override;
  boost::asio::awaitable<StreamValue<void>> async_truncate(std::uint64_t size) override;
  std::uint64_t size() const override;
  boost::asio::awaitable<StreamValue<void>> async_update_attr(bool replace, UserMeta meta) override;
  std::optional<UserMeta> user_meta() const override;
  boost::asio::awaitable<StreamValue<void>> async_mark_pending_delete() override;
  boost::asio::awaitable<StreamValue<void>> async_clear_pending_delete() override;
  boost::asio::awaitable<FlushResult> async_flush() override;
  boost::asio::awaitable<StreamValue<void>> async_close() override;
  boost::asio::awaitable<StreamValue<void>> async_abort() override;
  // Rename and unlink (keys are internal keys, mapped through the identity's names). While the
  // stream is held, its rebind, pending-delete mark and abort go through the hold.
  boost::asio::awaitable<StreamValue<void>> async_hold_for_rebind() override;
  void release_rebind_hold() override;
  std::optional<MaterializedObject> materialized() const override;
  boost::asio::awaitable<StreamValue<void>> async_rebind_key(std::string new_key,
                                                             std::optional<RebindBase> base) override;
  const nc::rw::RandomReadWriteStreamRef& native() const noexcept { return stream_; }
  const RandomStreamIdentity& identity() const noexcept { return identity_; }

 private:
  void unregister();
  std::shared_ptr<nc::rw::PreRebindGuard> hold() const;

  const nc::rw::RandomReadWriteStreamRef stream_;
  const RandomStreamIdentity identity_;
  mutable std::mutex hold_mutex_;
  std::shared_ptr<nc::rw::PreRebindGuard> hold_;  // guarded by hold_mutex_
  std::shared_ptr<base::Mutex> holding_ = std::make_shared<base::Mutex>();  // one hold taken at a time
};

}  // namespace qoz::fs::bridge
