#include "sdk/qoz/object/object_meta.hpp"

#include <fmt/format.h>

namespace qoz::sdk {

namespace {

QozResult<std::optional<UtcTime>> header_date(std::span<const http::Header> headers, std::string_view name) {
  return parse_http_date(get_header_str(headers, name));
}

bool header_flag(std::span<const http::Header> headers, std::string_view name) {
  return get_header_str(headers, name) == "true";
}

std::optional<ReplicationStatus> replication_status_from_header(std::string_view text) {
  if (text == "PENDING") return ReplicationStatus::pending;
  if (text == "COMPLETE") return ReplicationStatus::complete;
  if (text == "FAILED") return ReplicationStatus::failed;
  if (text == "REPLICA") return ReplicationStatus::replica;
  return std::nullopt;
}

QozResult<std::optional<RestoreInfo>> restore_info(std::span<const http::Header> headers) {
  constexpr std::string_view kOngoing = R"(ongoing-request="true")";
  constexpr std::string_view kDone = R"(ongoing-request="false", expiry-date=")";
  const std::string_view text = base::trim_unicode_space(get_header_str(headers, "x-qoz-restore"));
  if (text.empty()) return std::optional<RestoreInfo>{};
  if (text == kOngoing) {
    RestoreParam param;
    auto date = header_date(headers, "x-qoz-restore-request-date");
    if (!date) return std::unexpected(std::move(date.error()));
    param.request_date = *date;
    auto days = get_header_i64(headers, "x-qoz-restore-expiry-days", 0);
    if (!days) return std::unexpected(std::move(days.error()));
    param.expiry_days = *days;
    param.tier = restore_tier_from_header(get_header_str(headers, "x-qoz-restore-tier"));
    return std::optional<RestoreInfo>{RestoreInfo{true, std::nullopt, param}};
  }
  const auto at = text.find(kDone);
  if (at == std::string_view::npos) return std::optional<RestoreInfo>{};
  std::string_view rest = text.substr(at + kDone.size());
  if (rest.ends_with('"')) rest.remove_suffix(1);
  auto date = parse_http_date(rest);
  if (!date) return std::unexpected(std::move(date.error()));
  return std::optional<RestoreInfo>{RestoreInfo{false, *date, std::nullopt}};
}

}  // namespace

QozResult<HeadObjectOutput> parse_object_meta_headers(std::span<const http::Header> headers, RequestInfo info,
                                                      UserMeta meta) {
  HeadObjectOutput out;
  out.etag = get_header_string(headers, "ETag");
  auto last_modified = header_date(headers, "Last-Modified");
  if (!last_modified) return std::unexpected(std::move(last_modified.error()));
  out.last_modified = *last_modified;
  auto ns = get_header_u64(headers, "x-qoz-last-modified-ns", 0);
  if (!ns) return std::unexpected(std::move(ns.error()));
  if (*ns != 0 && out.last_modified) {
    // A date at the end of the time type's range stays there instead of wrapping.
    const __int128 sum = __int128(out.last_modified->time_since_epoch().count()) + __int128(*ns);
    const auto latest = UtcTime::max().time_since_epoch().count();
    out.last_modified_ns = UtcTime{UtcTime::duration{sum > latest ? latest : std::int64_t(sum)}};
  }
  out.delete_marker = header_flag(headers, "x-qoz-delete-marker");
  out.ssec_algorithm = get_header_string(headers, "x-qoz-server-side-encryption-customer-algorithm");
  out.ssec_key_md5 = get_header_string(headers, "x-qoz-server-side-encryption-customer-key-md5");
  out.version_id = get_header_string(headers, "x-qoz-version-id");
  out.website_redirect_location = get_header_string(headers, "x-qoz-website-redirect-location");
  out.object_type = get_header_string(headers, "x-qoz-object-type");
  auto crc = get_header_u64(headers, "x-qoz-hash-crc64ecma", 0);
  if (!crc) return std::unexpected(std::move(crc.error()));
  out.hash_crc64ecma = *crc;
  auto length = get_header_i64(headers, "Content-Length", -1);
  if (!length) return std::unexpected(std::move(length.error()));
  out.content_length = *length;
  out.cache_control = get_header_string(headers, "Cache-Control");
  out.content_disposition = get_header_decoded(headers, "Content-Disposition");
  out.content_encoding = get_header_string(headers, "Content-Encoding");
  out.content_language = get_header_string(headers, "Content-Language");
  out.content_type = get_header_string(headers, "Content-Type");
  auto expires = parse_http_date_seconds(get_header_str(headers, "Expires"));
  if (!expires) return std::unexpected(std::move(expires.error()));
  out.expires = *expires;
  auto restore = restore_info(headers);
  if (!restore) return std::unexpected(std::move(restore.error()));
  out.restore_info = std::move(*restore);
  out.server_side_encryption = get_header_string(headers, "x-qoz-server-side-encryption");
  out.server_side_encryption_key_id = get_header_string(headers, "x-qoz-server-side-encryption-kms-key-id");
  out.storage_class = storage_class_from_header(get_header_str(headers, "x-qoz-storage-class"));
  out.replication_status = replication_status_from_header(get_header_str(headers, "x-qoz-replication-status"));
  auto tagging = get_header_i64(headers, "x-qoz-tagging-count", 0);
  if (!tagging) return std::unexpected(std::move(tagging.error()));
  out.tagging_count = *tagging;
  auto target_size = get_header_i64(headers, "x-qoz-symlink-target-size", -1);
  if (!target_size) return std::unexpected(std::move(target_size.error()));
  out.symlink_target_size = *target_size;
  out.expiration = get_header_string(headers, "x-qoz-expiration");
  out.is_directory = header_flag(headers, "x-qoz-directory");
  out.request_info = std::move(info);
  out.meta = std::move(meta);
  return out;
}

}  // namespace qoz::sdk
