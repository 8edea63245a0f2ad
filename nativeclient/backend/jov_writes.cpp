// Whole-file uploads of the directory adapter from chunks, a stream or a local file; appends,
// which the directory service does not offer, are refused.
#include <fmt/format.h>

#include "base/log.hpp"
#include "nativeclient/backend/jov_frame.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "nativeclient/services/common.hpp"

namespace qoz::nc {
namespace frame = jov_frame;
using base::log::kv;

namespace {

// What the three put variants share once the body is chosen.
struct PutCall {
  std::string_view operation;
  std::string bucket;
  std::string key;
  jov::JovRequestBody body;
  std::int64_t content_length = -1;
  UniWriteOptions write_options;
  std::optional<UniMetaParameters> meta_parameters;
  std::optional<UniRateLimiter> rate_limiter;
  std::optional<std::string> content_md5;  // file variant only
};

UniFuture<UniPutObjectOutput> put(const jov::JovClient& client, PutCall call) {
  const auto& options = call.write_options;
  if (options.storage_class && *options.storage_class != "STANDARD") {
    co_return std::unexpected(frame::unsupported_args(call.operation, "storage_class"));
  }
  if (options.sse || options.canned_acl) {
    co_return std::unexpected(frame::unsupported_args(call.operation, "sse|canned_acl"));
  }
  if (call.content_md5) {
    QLOG(warn, common_log_target(),
         fmt::format("{}::content_md5 is ignored for jov client, bucket: {}, key: {}", call.operation, call.bucket,
                     call.key),
         base::log::kv("module", frame::kModule));
  }
  auto ns = split_namespace(call.bucket);
  if (!ns) co_return std::unexpected(std::move(ns.error()));

  jov::PutFileInput input;
  input.content_length = frame::given_length(call.content_length);
  input.body = std::move(call.body);
  input.instance_id = std::move(ns->first);
  input.space_id = std::move(ns->second);
  input.file_path = std::move(call.key);
  input.content_type = options.content_type;
  input.if_match = options.if_match;
  input.forbid_overwrite = options.forbid_overwrite;
  if (auto& m = call.meta_parameters) {
    if (!m->cache_control.empty() || !m->content_disposition.empty() || !m->content_encoding.empty() ||
        !m->content_language.empty() || m->expires) {
      co_return std::unexpected(frame::unsupported_args(
          call.operation, "cache_control|content_disposition|content_encoding|content_language|expires"));
    }
    if (!options.content_type || options.content_type->empty()) input.content_type = std::move(m->content_type);
    if (!m->meta.empty()) input.meta = jov::MetaMap(m->meta.begin(), m->meta.end());
  }
  input.rate_limiter = frame::jov_limiter(call.rate_limiter);

  auto answer = co_await jov::put_file(client, std::move(input));
  if (!answer) co_return std::unexpected(frame::from_sdk(answer.error()));
  auto crc32c = frame::answer_crc32c(answer->response_info);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  UniPutObjectOutput out;
  frame::fill(out, answer->response_info);
  out.etag = std::move(answer->etag);
  out.hash_crc32c = *crc32c;
  out.hash_crc64ecma = answer->hash_crc64_ecma;
  co_return out;
}

}  // namespace

UniFuture<UniPutObjectOutput> JovUniClient::put_object_from_buffer(std::string bucket, std::string key,
                                                                   std::optional<UniChunks> content,
                                                                   std::int64_t content_length,
                                                                   UniWriteOptions write_options,
                                                                   std::optional<UniMetaParameters> meta_parameters,
                                                                   std::optional<UniRateLimiter> rate_limiter) {
  PutCall call{"put_object_from_buffer", std::move(bucket), std::move(key),
               frame::chunks_body(std::move(content)), content_length,
               std::move(write_options), std::move(meta_parameters),
               std::move(rate_limiter), std::nullopt};
  // A named record: GCC 12 destroys a braced temporary handed to a coroutine twice.
  co_return co_await put(write_client_, std::move(call));
}

UniFuture<UniPutObjectOutput> JovUniClient::put_object_from_stream(std::string bucket, std::string key,
                                                                   UniBody content, std::int64_t content_length,
                                                                   UniWriteOptions write_options,
                                                                   std::optional<UniMetaParameters> meta_parameters,
                                                                   std::optional<UniRateLimiter> rate_limiter) {
  PutCall call{"put_object_from_stream", std::move(bucket), std::move(key),
               frame::stream_body(std::move(content)), content_length,
               std::move(write_options), std::move(meta_parameters),
               std::move(rate_limiter), std::nullopt};
  // A named record: GCC 12 destroys a braced temporary handed to a coroutine twice.
  co_return co_await put(write_client_, std::move(call));
}

UniFuture<UniPutObjectOutput> JovUniClient::put_object_from_file(std::string bucket, std::string key,
                                                                 std::string file_path, std::int64_t content_length,
                                                                 std::optional<std::string> content_md5,
                                                                 UniWriteOptions write_options,
                                                                 std::optional<UniMetaParameters> meta_parameters,
                                                                 std::optional<UniRateLimiter> rate_limiter) {
  PutCall call{"put_object_from_file", std::move(bucket), std::move(key),
               jov::FileBody{std::move(file_path)}, content_length,
               std::move(write_options), std::move(meta_parameters),
               std::move(rate_limiter), std::move(content_md5)};
  // A named record: GCC 12 destroys a braced temporary handed to a coroutine twice.
  co_return co_await put(write_client_, std::move(call));
}

UniFuture<UniAppendObjectOutput> JovUniClient::append_object_from_file(std::string bucket, std::string,
                                                                       std::string, std::int64_t,
                                                                       std::optional<std::int64_t>,
                                                                       std::optional<std::uint64_t>, UniWriteOptions,
                                                                       std::optional<UniRateLimiter>) {
  // The namespace is checked first, so a malformed one is reported as such.
  if (auto ns = split_namespace(std::move(bucket)); !ns) co_return std::unexpected(std::move(ns.error()));
  co_return std::unexpected(frame::unsupported_operation("append_object_from_file"));
}

UniFuture<UniAppendObjectOutput> JovUniClient::append_object_from_buffer(std::string bucket, std::string,
                                                                         std::optional<UniChunks>, std::int64_t,
                                                                         std::optional<std::int64_t>,
                                                                         std::optional<std::uint64_t>,
                                                                         UniWriteOptions,
                                                                         std::optional<UniRateLimiter>) {
  if (auto ns = split_namespace(std::move(bucket)); !ns) co_return std::unexpected(std::move(ns.error()));
  co_return std::unexpected(frame::unsupported_operation("append_object_from_buffer"));
}

}  // namespace qoz::nc
