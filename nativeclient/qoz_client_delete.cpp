// Deletes: one object with the optional rebuild of its parent folders, batches of keys with bounded
// retries of the keys that failed with a retryable code; the bucket type, the rebuild of missing
// parent folder markers, and the bounds of the batch delete options.
#include <chrono>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "nativeclient/qoz_client.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc {

namespace {

constexpr std::string_view kModule = "qoznativeclient_core::qoz_client";

// ["a", "b\"c"]: each key quoted, a quote or backslash inside escaped.
std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    for (const char c : keys[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

std::set<std::string, std::less<>> copy_retry_codes(const std::set<std::string, std::less<>>& codes,
                                                    bool /*directory_service*/) {
  return codes;
}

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

UniFuture<void> QozClient::delete_object(std::string bucket, std::string key, std::optional<std::string> version_id,
                                         std::optional<std::string> if_match, std::optional<DeleteOptions> options,
                                         bool recursive) {
  auto done = co_await timed::delete_object(core_, bucket, key, std::move(version_id), std::move(if_match), recursive);
  if (!done) co_return std::unexpected(done.error());
  if (options && options->rebuild_parent) {
    co_await rebuild_parent_folder(std::move(bucket), std::move(key), options->acl, BucketType::undetermined);
  }
  co_return UniResult<void>{};
}

UniFuture<void> QozClient::delete_multi_objects(std::string bucket, std::vector<std::string> keys,
                                                BatchDeleteOptions options) {
  if (keys.empty()) co_return UniResult<void>{};
  // Bounded so that the count of attempts cannot overflow.
  std::int64_t attempts = options.max_retries > 0 ? options.bounded_max_retries() + 1 : 1;
  const auto retryable = copy_retry_codes(options.retry_codes, core_->backend->is_directory_service());
  while (attempts > 0) {
    auto reply = co_await timed::delete_multi_objects(core_, bucket, keys);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->error.empty()) co_return UniResult<void>{};
    std::vector<std::string> again;
    for (const auto& e : reply->error) {
      if (!retryable.contains(e.code)) {
        co_return std::unexpected(client_error_from_str(
            fmt::format("delete key failed, key: {}, code: {}, message: {}", e.key, e.code, e.message)));
      }
      again.push_back(e.key);
    }
    keys = std::move(again);
    --attempts;
    if (attempts > 0 && options.retry_interval > 0) {
      co_await base::sleep_for(std::chrono::milliseconds(options.retry_interval));
    }
  }
  co_return std::unexpected(client_error_from_str(fmt::format("delete keys failed, keys: {}", quoted_list(keys))));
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
