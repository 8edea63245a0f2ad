// Renames of the directory adapter: one request moves a file, or a folder with everything in it.
#include "nativeclient/backend/jov_frame.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "sdk/records/jov_file_outputs.hpp"
#include "sdk/records/jov_file_records.hpp"

namespace qoz::nc {
namespace frame = jov_frame;
namespace rec = sdk::records::jov;
using frame::kOnce;

UniFuture<UniRenameObjectOutput> JovUniClient::rename_object(std::string bucket, std::string key,
                                                             std::string new_key, bool recursive_mkdir,
                                                             bool forbid_overwrite) {
  if (recursive_mkdir) co_return std::unexpected(frame::unsupported_args("rename_object", "recursive_mkdir"));
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  auto body = jov::to_json(jov::RenameFileRequest{std::move(new_key), forbid_overwrite});
  jov::HeaderMap no_headers;
  auto answer = co_await jov::request_json<rec::RenameFileOutput>(
      write_client_, http::Method::post, frame::file_path(ns->first, ns->second, key, ":rename"), std::nullopt,
      std::move(no_headers), std::move(body), &rec::deserialize_rename_file_output, kOnce);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  UniRenameObjectOutput out;
  frame::fill(out, answer->response_info);
  co_return out;
}

UniFuture<UniRenameFolderOutput> JovUniClient::rename_folder(std::string bucket, std::string key,
                                                             std::string new_key, bool recursive_mkdir,
                                                             bool forbid_overwrite) {
  if (recursive_mkdir) co_return std::unexpected(frame::unsupported_args("rename_folder", "recursive_mkdir"));
  auto ns = split_namespace(std::move(bucket));
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  auto body = jov::to_json(jov::RenameFolderRequest{std::move(new_key), forbid_overwrite});
  jov::HeaderMap no_headers;
  auto answer = co_await jov::request_json<rec::RenameFolderOutput>(
      write_client_, http::Method::post, frame::folder_path(ns->first, ns->second, key), std::nullopt,
      std::move(no_headers), std::move(body), &rec::deserialize_rename_folder_output, kOnce);
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  UniRenameFolderOutput out;
  frame::fill(out, answer->response_info);
  co_return out;
}

}  // namespace qoz::nc
