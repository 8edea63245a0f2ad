// Reserving a new name on the service, probing a name found taken, and rolling a reservation back.
//
// A file or directory made on the mount first appears on the service as an empty object (for a
// directory, the marker whose key ends in "/") put with a precondition, so that an object another
// client wrote under the key is never overwritten: if-match on the etag of the object a deferred
// delete would remove (the caller passes it), else forbid-overwrite.
//
// A put whose answer is lost may still have stored the object. Two consequences are handled here:
//   - a forbid-overwrite put refused as taken (409/412) probes the key; an empty object carrying
//     exactly the metadata we put (which includes the creation time to the nanosecond, uid, gid and
//     mode) is our own reservation from the lost attempt, and the outcome is Reserved, not Exists;
//   - a put that failed otherwise probes the key as well; when it finds our own reservation, it
//     deletes it on the condition of its etag, so a failed create leaves no empty object behind.
// Every request runs as its own task on the native-client runtime; a task that ends without an
// answer counts as EIO (put) or Dropped (probe). No lock of its own: callers hold the parent's
// namespace lock and the per-name create guard.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/nc_bridge.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;

using ObjectMetadata = std::map<std::string, std::string>;

struct Reserved {
  std::optional<std::string> etag;
};
struct Exists {};
struct ReservationFailed {
  FsError error;
};
using ReservationOutcome = std::variant<Reserved, Exists, ReservationFailed>;

struct ProbeFound {
  bridge::ObjectStatus status;
};
struct ProbeNotFound {};
struct ProbeFailed {
  FsError error;
};
struct ProbeDropped {};
using ProbeOutcome = std::variant<ProbeFound, ProbeNotFound, ProbeFailed, ProbeDropped>;

// `expected_etag`: the etag of the object under `key` that a deferred delete will remove, when
// there is one (a non-empty text).
boost::asio::awaitable<ReservationOutcome> reserve_backend_object(FuseDispatcher d, std::string key,
                                                                  ObjectMetadata metadata,
                                                                  std::optional<std::string> expected_etag);

boost::asio::awaitable<ProbeOutcome> probe_existing_object(FuseDispatcher d, std::string key);

// Deletes `key` if it still has `etag`; failures are only logged.
boost::asio::awaitable<void> rollback_reserved_object(FuseDispatcher d, std::string key, std::string etag);

}  // namespace qoz::fs
