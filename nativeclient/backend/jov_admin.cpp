// Administrative operations of the directory adapter: the bucket type, new credentials, close.
#include "nativeclient/backend/jov_uni_client.hpp"

namespace qoz::nc {

UniFuture<UniGetBucketTypeOutput> JovUniClient::get_bucket_type(std::string) {
  // Every space of the directory service is hierarchical; nothing is asked.
  UniGetBucketTypeOutput out;
  out.is_hns = true;
  co_return out;
}

boost::asio::awaitable<UniResult<void>> JovUniClient::refresh_credential(std::string access_key_id,
                                                                         std::string secret_access_key,
                                                                         std::optional<std::string> security_token) {
  // Each client swaps its credentials cell as a whole: a request signs with the old or the new
  // keys, never a mixture.
  write_client_.update_credentials(jov::AccessKeyCredentials{access_key_id, secret_access_key, security_token});
  read_client_.update_credentials(
      jov::AccessKeyCredentials{std::move(access_key_id), std::move(secret_access_key), std::move(security_token)});
  co_return UniResult<void>{};
}

boost::asio::awaitable<void> JovUniClient::close() {
  // Nothing runs in the background that the adapter owns; the SDK clients go with the last holder.
  co_return;
}

}  // namespace qoz::nc
