// How the native client's answers become the core's values: errors as error numbers (Windows C
// run-time numbering, qoz::fs::err), the not-found test of a lookup, one-line error summaries for
// logs, the reason label of quota failures, and the file-or-directory decision for an object.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs_error.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::fs::bridge {

// The error number (or internal text) of a native-client error.
FsError nc_error_to_errno(const nc::UniError& error);
// A service 404 that means "no such key" (not the missing-bucket error number).
bool is_backend_not_found(const nc::UniError& error) noexcept;
std::string nc_error_summary(const nc::UniError& error);
// "timeout", "invalid_response", "nc_error", "dispatch_failed" or "unknown".
std::string_view quota_error_reason(std::string_view text) noexcept;

// The error of a bridge call that the core runs as a task of its own and waits for: the call's
// own error, or the task ended without an answer.
struct BridgeTaskError {
  enum class Kind : std::uint8_t { backend, task_dropped };
  Kind kind = Kind::task_dropped;
  std::optional<FsError> error;  // backend only

  static BridgeTaskError backend(FsError e) { return {Kind::backend, std::move(e)}; }
  static BridgeTaskError dropped() { return {Kind::task_dropped, std::nullopt}; }
  // "TaskDropped", or "Backend(" + the error's debug text + ")".
  std::string debug() const;
};

enum class ObjectKind : std::uint8_t { directory, file, undecided };
using MetaMap = std::map<std::string, std::string, std::less<>>;

// The verdict of the folder-marker metadata: true, false, or none.
std::optional<bool> is_directory_marker(const MetaMap& meta);
ObjectKind classify_object_kind(std::string_view key, std::optional<bool> marker, const MetaMap& meta,
                                std::string_view content_type);
// The user metadata of a file status: the "x-qoz-meta-" and "x-jov-meta-" headers without it.
MetaMap build_file_status(const MetaMap& headers);
// The same for a lookup, which names no metadata entry after a bare prefix: only headers longer
// than "x-qoz-meta-" or "x-jov-meta-" count.
MetaMap user_meta_from_headers(const MetaMap& headers);

}  // namespace qoz::fs::bridge
