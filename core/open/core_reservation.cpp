#include "core/open/core_reservation.hpp"

#include "base/log.hpp"
#include "base/task.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/scheduler/sync_drive.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using PutAnswer = std::expected<std::optional<std::string>, bridge::PutFailure>;

awaitable<PutAnswer> put_task(std::shared_ptr<bridge::NCBridge> bridge, std::string key, ObjectMetadata metadata,
                              std::optional<std::string> if_match) {
  co_return co_await bridge->put_object(std::move(key), std::move(metadata), std::move(if_match));
}

awaitable<std::expected<std::optional<bridge::ObjectStatus>, FsError>> status_task(std::shared_ptr<bridge::NCBridge> bridge,
                                                                                  std::string key) {
  co_return co_await bridge->get_file_status(std::move(key));
}

awaitable<std::expected<void, FsError>> delete_task(std::shared_ptr<bridge::NCBridge> bridge, std::string key,
                                                   std::string etag) {
  co_return co_await bridge->delete_object(std::move(key), std::move(etag));
}

// One put as its own task; an ended task is an EIO failure.
awaitable<PutAnswer> run_put(const FuseDispatcher& d, const std::string& key, const ObjectMetadata& metadata,
                             std::optional<std::string> if_match) {
  auto joined = co_await spawn_awaited(d.bridge->runtime(), put_task(d.bridge, key, metadata, std::move(if_match))).join();
  if (!joined) co_return std::unexpected(bridge::PutFailure{bridge::PutFailure::Kind::other, FsError::errno_value(err::eio)});
  co_return std::move(*joined);
}

// The object under `key` is the empty one we put ourselves.
const bridge::ObjectStatus* own_reservation(const ProbeOutcome& probe, const std::string& key, const ObjectMetadata& metadata) {
  const auto* found = std::get_if<ProbeFound>(&probe);
  if (!found || found->status.key != key || found->status.size != 0 || found->status.user_metadata != metadata) {
    return nullptr;
  }
  return &found->status;
}

}  // namespace

awaitable<ProbeOutcome> probe_existing_object(FuseDispatcher d, std::string key) {
  auto joined = co_await spawn_awaited(d.bridge->runtime(), status_task(d.bridge, std::move(key))).join();
  if (!joined) co_return ProbeDropped{};
  if (!*joined) co_return ProbeFailed{joined->error()};
  if (!**joined) co_return ProbeNotFound{};
  co_return ProbeFound{std::move(***joined)};
}

awaitable<void> rollback_reserved_object(FuseDispatcher d, std::string key, std::string etag) {
  auto joined = co_await spawn_awaited(d.bridge->runtime(), delete_task(d.bridge, key, std::move(etag))).join();
  if (!joined) {
    QLOG(warn, kOpsFileLog, "create rollback: reserved object CAS delete task dropped", base::log::kv("key", key));
  } else if (!*joined && joined->error() != FsError::errno_value(err::enoent)) {  // gone already: fine
    QLOG(warn, kOpsFileLog, "create rollback: reserved object CAS delete failed", base::log::kv("key", key),
         base::log::kv("error", joined->error().display()));
  }
}

awaitable<ReservationOutcome> reserve_backend_object(FuseDispatcher d, std::string key, ObjectMetadata metadata,
                                                     std::optional<std::string> expected_etag) {
  if (expected_etag && !expected_etag->empty()) {
    // Replaces exactly the object the deferred delete would remove, and nothing newer.
    auto replaced = co_await run_put(d, key, metadata, expected_etag);
    if (replaced && *replaced) co_return Reserved{*replaced};
    if (!replaced && replaced.error().kind == bridge::PutFailure::Kind::other) {
      co_return ReservationFailed{replaced.error().error};
    }
  }
  auto put = co_await run_put(d, key, metadata, std::nullopt);
  if (put) co_return Reserved{*put};
  const auto& failure = put.error();
  if (failure.kind == bridge::PutFailure::Kind::not_found) co_return ReservationFailed{FsError::errno_value(err::enoent)};

  // Taken, or failed without a clear answer: either way an earlier attempt of this very put may
  // have stored the object.
  auto probe = co_await probe_existing_object(d, key);
  const auto* ours = own_reservation(probe, key, metadata);
  if (failure.kind == bridge::PutFailure::Kind::conflict) {
    if (ours) {
      QLOG(info, kOpsFileLog, "create reservation: found our own reserved object", base::log::kv("key", key));
      co_return Reserved{ours->etag};
    }
    co_return Exists{};
  }
  if (ours && ours->etag && !ours->etag->empty()) {
    QLOG(warn, kOpsFileLog, "create reservation: put failed but stored the object; removing it", base::log::kv("key", key),
         base::log::kv("error", failure.error.display()));
    co_await rollback_reserved_object(d, key, *ours->etag);
  }
  co_return ReservationFailed{failure.error};
}

}  // namespace qoz::fs
