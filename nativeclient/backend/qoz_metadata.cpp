// QozUniClient: metadata updates in place, tags and pre-signed URLs.
#include "nativeclient/backend/qoz_frame.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"

namespace qoz::nc {

using namespace qoz_frame;

namespace {

sdk::HttpMethod presign_method(std::string method) {
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (method == "PUT") return sdk::HttpMethod::put;
  if (method == "POST") return sdk::HttpMethod::post;
  if (method == "DELETE") return sdk::HttpMethod::del;
  if (method == "HEAD") return sdk::HttpMethod::head;
  return sdk::HttpMethod::get;
}

sdk::ParamMap param_map(UniTextMap m) {
  return sdk::ParamMap(std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
}

}  // namespace

UniFuture<UniSetObjectMetaOutput> QozUniClient::set_object_meta(std::string bucket, std::string key,
                                                                std::optional<std::string> version_id,
                                                                UniMetaParameters meta_parameters) {
  sdk::SetObjectMetaInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  if (version_id) in.version_id = std::move(*version_id);
  in.http.cache_control = std::move(meta_parameters.cache_control);
  in.http.content_disposition = std::move(meta_parameters.content_disposition);
  in.http.content_encoding = std::move(meta_parameters.content_encoding);
  in.http.content_language = std::move(meta_parameters.content_language);
  in.http.content_type = std::move(meta_parameters.content_type);
  in.meta = sdk::UserMeta(std::make_move_iterator(meta_parameters.meta.begin()),
                          std::make_move_iterator(meta_parameters.meta.end()));
  if (meta_parameters.expires) in.http.expires = *meta_parameters.expires;
  in.metadata_directive =
      directive_of(meta_parameters.metadata_directive.value_or(UniMetadataDirective::replace_new));
  auto answer = co_await sdk::set_object_meta(*write_, in);
  if (!answer) co_return fail<UniSetObjectMetaOutput>(std::move(answer.error()));
  co_return info_only<UniSetObjectMetaOutput>(answer->request_info);
}

UniFuture<UniPutObjectTagsOutput> QozUniClient::put_object_tags(std::string bucket, std::string key,
                                                                UniTextMap tags) {
  sdk::PutObjectTaggingInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.tags.reserve(tags.size());
  for (auto& [k, v] : tags) in.tags.push_back(sdk::InputTag{k, std::move(v)});
  auto answer = co_await sdk::put_object_tagging(*write_, in);
  if (!answer) co_return fail<UniPutObjectTagsOutput>(std::move(answer.error()));
  co_return info_only<UniPutObjectTagsOutput>(answer->request_info);
}

UniFuture<UniGetObjectTagsOutput> QozUniClient::get_object_tags(std::string bucket, std::string key) {
  sdk::GetObjectTaggingInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  auto answer = co_await sdk::get_object_tagging(*read_, in);
  if (!answer) co_return fail<UniGetObjectTagsOutput>(std::move(answer.error()));
  UniGetObjectTagsOutput out;
  for (auto& t : answer->tag_set) out.tags.insert_or_assign(std::move(t.key), std::move(t.value));
  fill_info(out, answer->request_info);
  co_return out;
}

UniFuture<UniDeleteObjectTagsOutput> QozUniClient::delete_object_tags(std::string bucket, std::string key) {
  sdk::DeleteObjectTaggingInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  auto answer = co_await sdk::delete_object_tagging(*write_, in);
  if (!answer) co_return fail<UniDeleteObjectTagsOutput>(std::move(answer.error()));
  co_return info_only<UniDeleteObjectTagsOutput>(answer->request_info);
}

UniFuture<UniPreSignedUrlOutput> QozUniClient::pre_signed_url(std::string method, std::string bucket,
                                                              std::string key, std::int64_t expires,
                                                              UniTextMap header, UniTextMap query,
                                                              std::string alternative_endpoint,
                                                              std::optional<bool> is_custom_domain,
                                                              bool sign_all_headers) {
  sdk::PresignUrlInput in;
  in.method = presign_method(std::move(method));
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.alternative_endpoint = std::move(alternative_endpoint);
  in.headers = param_map(std::move(header));
  in.query = param_map(std::move(query));
  in.expires = expires;
  in.sign_all_headers = sign_all_headers;
  in.is_custom_domain = is_custom_domain;
  auto answer = co_await sdk::pre_signed_url(*read_, in);
  if (!answer) co_return fail<UniPreSignedUrlOutput>(std::move(answer.error()));
  co_return UniPreSignedUrlOutput{std::move(answer->url),
                                  UniTextMap(std::make_move_iterator(answer->headers.begin()),
                                             std::make_move_iterator(answer->headers.end()))};
}

}  // namespace qoz::nc
