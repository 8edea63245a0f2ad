// QozUniClient: single and batch deletes.
#include "nativeclient/backend/qoz_frame.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"

namespace qoz::nc {

using namespace qoz_frame;

UniFuture<UniDeleteObjectOutput> QozUniClient::delete_object(std::string bucket, std::string key,
                                                             std::optional<std::string> version_id,
                                                             std::optional<std::string> if_match, bool recursive) {
  sdk::DeleteObjectInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.version_id = std::move(version_id).value_or("");
  in.if_match = std::move(if_match).value_or("");
  in.recursive = recursive;
  auto answer = co_await sdk::delete_object(*write_, in);
  if (!answer) co_return fail<UniDeleteObjectOutput>(std::move(answer.error()));
  co_return info_only<UniDeleteObjectOutput>(answer->request_info);
}

UniFuture<UniDeleteMultiObjectsOutput> QozUniClient::delete_multi_objects(std::string bucket,
                                                                          std::vector<std::string> keys) {
  sdk::DeleteMultiObjectsInput in;
  in.bucket = std::move(bucket);
  in.objects.reserve(keys.size());
  for (auto& k : keys) in.objects.push_back(sdk::ObjectToDelete{std::move(k), {}});
  auto answer = co_await sdk::delete_multi_objects(*write_, in);
  if (!answer) co_return fail<UniDeleteMultiObjectsOutput>(std::move(answer.error()));
  UniDeleteMultiObjectsOutput out;
  out.deleted.reserve(answer->deleted.size());
  for (auto& d : answer->deleted) out.deleted.push_back(UniDeleted{std::move(d.key), d.delete_marker});
  out.error.reserve(answer->errors.size());
  for (auto& e : answer->errors) {
    out.error.push_back(UniDeleteError{std::move(e.key), std::move(e.code), std::move(e.message)});
  }
  fill_info(out, answer->request_info);
  co_return out;
}

}  // namespace qoz::nc
