// The bucket type, the rebuild of missing parent folder markers, and the bounds of the batch
// delete options.
#include <fmt/format.h>

#include "base/log.hpp"
#include "nativeclient/qoz_client.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc {

namespace {

constexpr std::string_view kModule = "qoznativeclient_core::qoz_client";

}  // namespace

std::set<std::string, std::less<>> BatchDeleteOptions::default_retry_codes() {
  return {"ExceedAccountQPSLimit", "ExceedAccountRateLimit", "ExceedBucketQPSLimit", "ExceedBucketRateLimit",
          "InternalError",         "ServiceUnavailable",     "SlowDown",             "TooManyRequests"};
}

std::int64_t BatchDeleteOptions::bounded_batch_size() const noexcept {
  if (batch_size <= 0) return 100;
  return std::min<std::int64_t>(batch_size, 1000);
}

std::int64_t BatchDeleteOptions::bounded_page_size() const noexcept {
  return page_size >= 1 && page_size <= 1000 ? page_size : 1000;
}

std::int64_t BatchDeleteOptions::bounded_max_retries() const noexcept {
  return std::min<std::int64_t>(max_retries, std::numeric_limits<std::int64_t>::max() - 1);
}

UniFuture<BucketType> QozClient::bucket_type(std::string bucket) {
  auto head = co_await timed::head_bucket(core_, std::move(bucket));
  if (!head) co_return std::unexpected(head.error());
  if (head->is_hns) co_return BucketType::hierarchical;
  // Flat only when the service says so; a bucket whose answer names no type stays undetermined.
  const auto named = head->header.find("x-qoz-bucket-type");
  co_return named != head->header.end() && named->second == "fns" ? BucketType::flat : BucketType::undetermined;
}

boost::asio::awaitable<void> QozClient::rebuild_parent_folder(std::string bucket, std::string key,
                                                              std::optional<std::string> acl, BucketType type) {
  if (type == BucketType::undetermined) {
    auto found = co_await bucket_type(bucket);
    if (!found) {
      QLOG(warn, kCommonTarget,
           fmt::format("try to get bucket type to rebuild parent folder failed, bucket: {}, {}", bucket,
                       found.error().to_string()),
           base::log::kv("module", kModule));
      co_return;
    }
    type = *found;
  }
  // Markers are only ever written where the service said the bucket is flat.
  if (type != BucketType::flat || key.empty()) co_return;

  std::string prefix;
  std::size_t from = 0;
  for (;;) {
    const auto slash = key.find('/', from);
    prefix.append(key, from, slash == std::string::npos ? std::string::npos : slash - from);
    if (prefix == key || slash == std::string::npos) co_return;
    prefix += '/';
    if (prefix == key) co_return;
    from = slash + 1;

    auto status = co_await get_object_status(bucket, prefix, true);
    if (!status) {
      QLOG(warn, kCommonTarget,
           fmt::format("try to lookup parent folder failed, bucket: {}, folder: {}, {}", bucket, prefix,
                       status.error().to_string()),
           base::log::kv("module", kModule));
      co_return;
    }
    if (*status) continue;
    UniWriteOptions options;
    options.content_type = "application/x-directory";
    options.canned_acl = acl;
    auto put = co_await timed::put_object(core_, bucket, prefix, UniChunks{}, 0, std::move(options), std::nullopt);
    if (!put) {
      QLOG(warn, kCommonTarget,
           fmt::format("rebuild parent folder failed, bucket: {}, folder: {}, {}", bucket, prefix,
                       put.error().to_string()),
           base::log::kv("module", kModule));
      co_return;
    }
  }
}

}  // namespace qoz::nc
