#include "core/bridge/nc_errors.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "nativeclient/qoz_client.hpp"

namespace qoz::fs::bridge {

namespace {

constexpr std::string_view kBucketMissingEc = "0006-00000001";

bool contains(std::string_view text, std::string_view part) noexcept {
  return text.find(part) != std::string_view::npos;
}

std::optional<bool> verdict(const MetaMap& meta, std::string_view name) {
  const auto it = meta.find(name);
  if (it == meta.end()) return std::nullopt;
  if (base::iequals_ascii(it->second, "true")) return true;
  if (base::iequals_ascii(it->second, "false")) return false;
  return std::nullopt;
}

}  // namespace

FsError nc_error_to_errno(const nc::UniError& error) {
  if (const auto* client = error.client()) {
    if (contains(client->message, "not supported") || contains(client->message, "unimplemented")) {
      return FsError::errno_value(err::enosys);
    }
    return FsError::internal(fmt::format("NC client error: {}", client->message));
  }
  const auto ec = error.ec();
  if (ec == "0017-00000002") return FsError::errno_value(err::enametoolong);
  if (ec == "0005-00000013") return FsError::errno_value(err::e2big);
  switch (error.status_code()) {
    case 400: return FsError::errno_value(err::einval);
    case 403: return FsError::errno_value(err::eacces);
    case 404: return FsError::errno_value(err::enoent);
    case 409: return FsError::errno_value(err::eexist);
    case 412: return FsError::errno_value(err::estale);
    case 416: return FsError::errno_value(err::erange);
    case 429: return FsError::errno_value(err::eagain);
    case 431: return FsError::errno_value(err::e2big);
    default: return FsError::errno_value(err::eio);
  }
}

bool is_backend_not_found(const nc::UniError& error) noexcept {
  return error.is_server() && error.status_code() == 404 && error.ec() != kBucketMissingEc;
}

std::string nc_error_summary(const nc::UniError& error) {
  if (const auto* client = error.client()) return fmt::format("variant=client message={}", client->message);
  const auto& s = *error.server();
  return fmt::format("variant=server status_code={} code={} request_id={} ec={} message={}", s.status_code, s.code,
                     s.request_id, s.ec, s.message);
}

std::string BridgeTaskError::debug() const {
  if (kind == Kind::task_dropped || !error) return "TaskDropped";
  return fmt::format("Backend({})", error->debug());
}

std::string_view quota_error_reason(std::string_view text) noexcept {
  if (contains(text, "timeout") || contains(text, "timed out") || contains(text, "exceeded")) return "timeout";
  if (contains(text, "invalid quota response")) return "invalid_response";
  if (contains(text, "quota query error")) return "nc_error";
  if (contains(text, "dispatch failed")) return "dispatch_failed";
  return "unknown";
}

std::optional<bool> is_directory_marker(const MetaMap& meta) {
  if (auto v = verdict(meta, "x-qoz-directory")) return v;
  return verdict(meta, "x-jov-is-folder");
}

ObjectKind classify_object_kind(std::string_view key, std::optional<bool> marker, const MetaMap& meta,
                                std::string_view content_type) {
  if (marker) return *marker ? ObjectKind::directory : ObjectKind::file;
  if (!key.empty() && key.ends_with('/')) return ObjectKind::directory;
  const UserMetaMap plain(meta.begin(), meta.end());
  if (const auto mode = parse_posix_meta(plain).mode) {
    switch (*mode & 0170000U) {
      case 0040000U: return ObjectKind::directory;
      case 0010000U: case 0020000U: case 0060000U: case 0100000U: case 0120000U: case 0140000U:
        return ObjectKind::file;
      default: break;
    }
  }
  auto type = base::trim_unicode_space(content_type);
  if (type.empty()) return ObjectKind::undecided;
  type = base::trim_unicode_space(type.substr(0, type.find(';')));
  if (base::iequals_ascii(type, "httpd/unix-directory") || base::iequals_ascii(type, "application/x-directory")) {
    return ObjectKind::directory;
  }
  return ObjectKind::file;
}

MetaMap build_file_status(const MetaMap& headers) {
  MetaMap out;
  for (const auto& [name, value] : headers) {
    if (name.size() >= 11 && (name.starts_with("x-qoz-meta-") || name.starts_with("x-jov-meta-"))) {
      out.emplace(name.substr(11), value);
    }
  }
  return out;
}

MetaMap user_meta_from_headers(const MetaMap& headers) {
  MetaMap out;
  for (const auto& [name, value] : headers) {
    if (name.size() > 11 && (name.starts_with("x-qoz-meta-") || name.starts_with("x-jov-meta-"))) {
      out.emplace(name.substr(11), value);
    }
  }
  return out;
}

}  // namespace qoz::fs::bridge
