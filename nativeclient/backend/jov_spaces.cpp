// Spaces of a directory-service instance and the quota of one space.
#include <fmt/format.h>

#include "base/log.hpp"
#include "nativeclient/backend/conversions.hpp"
#include "nativeclient/backend/jov_frame.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "nativeclient/services/common.hpp"
#include "sdk/jov/space.hpp"

namespace qoz::nc {
namespace frame = jov_frame;
namespace rec = sdk::records::jov;

namespace {

// A space of an instance mount is shown as a top-level folder, so its id must be one plain name.
std::optional<std::string_view> untrusted_space_id(std::string_view id) {
  if (id.empty()) return "empty name";
  if (id == "." || id == "..") return "dot name";
  if (id.find('/') != std::string_view::npos) return "name holds a slash";
  if (id.find('\0') != std::string_view::npos) return "name holds a NUL";
  return std::nullopt;
}

UniNamespace namespace_of(rec::SpaceInfo& space) {
  UniNamespace out;
  out.instance_id = std::move(space.instance_id);
  out.space_id = std::move(space.space_id);
  out.name = std::move(space.name);
  out.owner_type = std::move(space.owner_type);
  out.owner_id = std::move(space.owner_id);
  out.meta = UniTextMap(space.meta.begin(), space.meta.end());
  return out;
}

}  // namespace

UniFuture<UniGetNamespaceOutput> JovUniClient::get_namespace(std::string instance_id, std::string space_id) {
  jov::GetSpaceInput input{std::move(instance_id), std::move(space_id)};
  auto answer = co_await jov::get_space(read_client_, input);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  UniGetNamespaceOutput out;
  frame::fill(out, answer->response_info);
  out.namespace_info = namespace_of(answer->space);
  co_return out;
}

UniFuture<UniListNamespacesOutput> JovUniClient::list_namespaces(std::string instance_id, std::int64_t limit,
                                                                 std::string marker, std::string owner_type,
                                                                 std::string owner_id) {
  jov::ListSpacesQuery q;
  if (limit > 0) q.limit = frame::clamp_i32(limit);
  if (!marker.empty()) q.marker = std::move(marker);
  if (!owner_type.empty()) q.owner_type = std::move(owner_type);
  if (!owner_id.empty()) q.owner_id = std::move(owner_id);
  jov::HeaderMap no_headers;
  auto answer = co_await jov::request_json<rec::ListSpacesOutput>(
      read_client_, http::Method::get, frame::spaces_path(instance_id),
      jov::list_spaces_query(q), std::move(no_headers), std::nullopt,
      &rec::deserialize_list_spaces_output);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  UniListNamespacesOutput out;
  frame::fill(out, answer->response_info);
  out.namespaces.reserve(answer->spaces.size());
  for (auto& space : answer->spaces) {
    if (const auto reason = untrusted_space_id(space.space_id)) {
      QLOG(warn, common_log_target(), "space skipped", base::log::kv("instance", instance_id),
           base::log::kv("space", printable(space.space_id)), base::log::kv("reason", *reason),
           base::log::kv("module", frame::kModule));
      continue;
    }
    out.namespaces.push_back(namespace_of(space));
  }
  out.next_marker = std::move(answer->next_marker);
  out.is_truncated = answer->is_truncated;
  co_return out;
}

UniFuture<UniGetBucketQuotaOutput> JovUniClient::get_bucket_quota(std::string bucket) {
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  jov::GetSpaceInput input{std::move(ns->first), std::move(ns->second)};
  auto answer = co_await jov::get_space(read_client_, input);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  UniGetBucketQuotaOutput out;
  frame::fill(out, answer->response_info);
  auto& space = answer->space;
  if (space.quota) {
    out.quota = UniBucketQuota{std::move(space.quota->quota), std::move(space.quota->storage_size_quota)};
  }
  if (space.usage) out.storage_size_used = std::move(space.usage->storage_size_used);
  co_return out;
}

}  // namespace qoz::nc
