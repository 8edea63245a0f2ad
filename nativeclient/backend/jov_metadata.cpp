// Metadata of the directory adapter: a file's content type and user metadata are rewritten in
// place; a folder's (the service's metadata route serves files only) by writing the existing
// folder again with them; tags and pre-signed URLs do not exist on the service and are refused.
#include "nativeclient/backend/jov_frame.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "sdk/records/jov_file_outputs.hpp"

namespace qoz::nc {
namespace frame = jov_frame;
namespace rec = sdk::records::jov;
using frame::kOnce;

UniFuture<UniSetObjectMetaOutput> JovUniClient::set_object_meta(std::string bucket, std::string key,
                                                                std::optional<std::string> version_id,
                                                                UniMetaParameters meta_parameters) {
  if (version_id) co_return std::unexpected(frame::unsupported_args("set_object_meta", "version_id"));
  const auto& m = meta_parameters;
  if (!m.cache_control.empty() || !m.content_disposition.empty() || !m.content_encoding.empty() ||
      !m.content_language.empty() || m.expires || m.metadata_directive) {
    co_return std::unexpected(frame::unsupported_args(
        "set_object_meta",
        "cache_control|content_disposition|content_encoding|content_language|expires|metadata_directive"));
  }
  if (key.ends_with('/')) {
    // A folder: written again, only where it exists ("If-Match: *"), with the new metadata.
    UniWriteOptions options;
    options.if_match = "*";
    auto put = co_await put_object_from_buffer(std::move(bucket), std::move(key), std::nullopt, 0,
                                               std::move(options), std::move(meta_parameters), std::nullopt);
    if (!put) co_return std::unexpected(std::move(put.error()));
    UniSetObjectMetaOutput out;
    static_cast<UniResponseInfo&>(out) = std::move(static_cast<UniResponseInfo&>(*put));
    co_return out;
  }
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  jov::SetFileMetaRequest request;
  request.content_type = std::move(meta_parameters.content_type);
  request.meta = jov::MetaMap(meta_parameters.meta.begin(), meta_parameters.meta.end());
  jov::HeaderMap no_headers;
  auto answer = co_await jov::request_json<rec::SetMetaOutput>(
      write_client_, http::Method::put, frame::file_path(ns->first, ns->second, key, ":meta"), std::nullopt,
      std::move(no_headers), jov::to_json(request), &rec::deserialize_set_meta_output, kOnce);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  UniSetObjectMetaOutput out;
  frame::fill(out, answer->response_info);
  co_return out;
}

UniFuture<UniPutObjectTagsOutput> JovUniClient::put_object_tags(std::string, std::string, UniTextMap) {
  co_return std::unexpected(frame::unsupported_operation("put_object_tags"));
}

UniFuture<UniGetObjectTagsOutput> JovUniClient::get_object_tags(std::string, std::string) {
  co_return std::unexpected(frame::unsupported_operation("get_object_tags"));
}

UniFuture<UniDeleteObjectTagsOutput> JovUniClient::delete_object_tags(std::string, std::string) {
  co_return std::unexpected(frame::unsupported_operation("delete_object_tags"));
}

UniFuture<UniPreSignedUrlOutput> JovUniClient::pre_signed_url(std::string, std::string, std::string, std::int64_t,
                                                              UniTextMap, UniTextMap, std::string,
                                                              std::optional<bool>, bool) {
  co_return std::unexpected(frame::unsupported_operation("pre_signed_url"));
}

}  // namespace qoz::nc
