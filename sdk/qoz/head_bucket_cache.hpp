// HeadBucket answers kept per bucket for 10 to 14 minutes, one cache per client; one refresh in
// flight at a time.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/rwlock.hpp"
#include "sdk/qoz/object/inputs.hpp"
#include "sdk/qoz/reader/outputs.hpp"

namespace qoz::sdk {

class QozSdkClient;

class HeadBucketCache {
 public:
  struct Entry {
    HeadBucketOutput output;
    UtcTime expiry;
  };

  boost::asio::awaitable<QozResult<Entry>> head_bucket_cached(QozSdkClient& client,
                                                              const HeadBucketInput& input);

 private:
  std::shared_ptr<base::RwLock> lock_ = std::make_shared<base::RwLock>();
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qoz::sdk
