// QozUniClient: server-side renames. A folder moves by the same single request as an object; the
// caller forms both keys.
#include "nativeclient/backend/qoz_frame.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"

namespace qoz::nc {

using namespace qoz_frame;

UniFuture<UniRenameObjectOutput> QozUniClient::rename_object(std::string bucket, std::string key, std::string new_key,
                                                             bool recursive_mkdir, bool forbid_overwrite) {
  sdk::RenameObjectInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.new_key = std::move(new_key);
  in.recursive_mkdir = recursive_mkdir;
  in.forbid_overwrite = forbid_overwrite;
  auto answer = co_await sdk::rename_object(*write_, in);
  if (!answer) co_return fail<UniRenameObjectOutput>(std::move(answer.error()));
  co_return info_only<UniRenameObjectOutput>(answer->request_info);
}

UniFuture<UniRenameFolderOutput> QozUniClient::rename_folder(std::string bucket, std::string key, std::string new_key,
                                                             bool recursive_mkdir, bool forbid_overwrite) {
  auto rename = rename_object(std::move(bucket), std::move(key), std::move(new_key), recursive_mkdir, forbid_overwrite);
  auto renamed = co_await std::move(rename);
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  UniRenameFolderOutput out;
  static_cast<UniResponseInfo&>(out) = std::move(static_cast<UniResponseInfo&>(*renamed));
  co_return out;
}

}  // namespace qoz::nc
