// Deletes of the directory adapter: one file, one folder with its contents, or a batch of files
// one after another.
#include "nativeclient/backend/jov_frame.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "sdk/records/jov_file_records.hpp"

namespace qoz::nc {
namespace frame = jov_frame;
namespace rec = sdk::records::jov;

UniFuture<UniDeleteObjectOutput> JovUniClient::delete_object(std::string bucket, std::string key,
                                                             std::optional<std::string> version_id,
                                                             std::optional<std::string> if_match, bool recursive) {
  if (version_id) co_return std::unexpected(frame::unsupported_args("delete_object", "version_id"));
  // The folder call takes no condition; sending it without one would delete a folder the caller
  // meant to delete only if it was unchanged.
  if (recursive && if_match) {
    co_return std::unexpected(frame::unsupported_args("delete_object", "if_match|recursive"));
  }
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  UniDeleteObjectOutput out;
  if (recursive) {
    jov::HeaderMap no_headers;
    auto answer = co_await jov::request_json<rec::DeleteFolderOutput>(
        write_client_, http::Method::del, frame::folder_path(ns->first, ns->second, key), std::nullopt,
        std::move(no_headers), std::nullopt, &rec::deserialize_delete_folder_output);
    if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
    frame::fill(out, answer->response_info);
    co_return out;
  }
  jov::JovRequest request;
  request.method = http::Method::del;
  request.path = frame::file_path(ns->first, ns->second, key);
  if (if_match) {
    if (!frame::header_value_ok(*if_match)) {
      co_return std::unexpected(frame::from_sdk(
          jov::JovSdkError::client("invalid if-match header: failed to parse header value")));
    }
    request.headers.set("If-Match", *if_match);
  }
  auto answer = co_await frame::request_no_content(write_client_, std::move(request));
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  frame::fill(out, *answer);
  co_return out;
}

UniFuture<UniDeleteMultiObjectsOutput> JovUniClient::delete_multi_objects(std::string bucket,
                                                                          std::vector<std::string> keys) {
  UniDeleteMultiObjectsOutput out;
  bool recorded = false;
  for (auto& key : keys) {
    auto op = delete_object(bucket, key, std::nullopt, std::nullopt, false);
    auto one = co_await std::move(op);
    if (one) {
      out.deleted.push_back(UniDeleted{std::move(key), false});
      if (!recorded) {
        static_cast<UniResponseInfo&>(out) = std::move(static_cast<UniResponseInfo&>(*one));
        recorded = true;
      }
      continue;
    }
    const auto& error = one.error();
    out.error.push_back(UniDeleteError{std::move(key), std::string(error.code()), error.message()});
  }
  co_return out;
}

}  // namespace qoz::nc
