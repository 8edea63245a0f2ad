// Construction of QozUniClient, its administrative operations (bucket type, close, credential
// refresh, the refused namespace operations) and the conversions of the call frame.
#include "nativeclient/backend/qoz_frame.hpp"

#include "nativeclient/backend/qoz_uni_client.hpp"
#include "sdk/qoz/client.hpp"
#include "sdk/qoz/dns_cache.hpp"

namespace qoz::nc {

namespace qoz_frame {

UniError to_uni_error(sdk::QozError error) {
  if (auto* c = error.client()) {
    std::optional<UniErrorCause> cause;
    if (c->cause) cause = UniErrorCause{static_cast<UniErrorCause::Kind>(c->cause->kind), std::move(c->cause->text)};
    return UniClientError{std::move(c->message), std::move(cause), std::move(c->request_url)};
  }
  auto& s = *error.server();
  UniServerError out;
  out.message = std::move(s.message);
  out.code = std::move(s.code);
  out.host_id = std::move(s.host_id);
  out.resource = std::move(s.resource);
  out.status_code = s.status_code;
  out.request_id = std::move(s.request_id);
  out.ec = std::move(s.ec);
  out.key = std::move(s.key);
  out.id2 = std::move(s.id2);
  out.header = std::move(s.header);
  out.request_url = std::move(s.request_url);
  return out;
}

void fill_info(UniResponseInfo& out, sdk::RequestInfo& info) {
  out.request_id = std::move(info.request_id);
  out.header = std::move(info.header);
  out.status_code = info.status_code < 0 ? 0 : static_cast<std::uint64_t>(info.status_code);
}

std::shared_ptr<sdk::QozRateLimiter> qoz_limiter(std::optional<UniRateLimiter> limiter) {
  if (!limiter) return nullptr;
  if (auto* q = std::get_if<std::shared_ptr<sdk::QozRateLimiter>>(&*limiter)) return std::move(*q);
  return nullptr;
}

void apply_customer_key(sdk::SsecFields& out, const std::optional<UniSse>& sse) {
  if (!sse) return;
  if (const auto* c = std::get_if<UniSseCustomerKey>(&*sse)) {
    out.algorithm = "AES256";
    out.key = c->key;
    out.key_md5 = c->key_md5;
  }
}

void apply_write_sse(sdk::SseFields& sse_out, sdk::SsecFields& ssec_out, const std::optional<UniSse>& sse) {
  if (!sse) return;
  if (const auto* kms = std::get_if<UniSseKms>(&*sse)) {
    sse_out.algorithm = "kms";
    sse_out.kms_key_id = kms->key_id;
  } else if (std::holds_alternative<UniSseServiceManaged>(*sse)) {
    sse_out.algorithm = "AES256";
  } else {
    apply_customer_key(ssec_out, sse);
  }
}

std::optional<sdk::StorageClass> storage_class_of(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const UniStorageClass code = parse_storage_class(*name);
  if (code == UniStorageClass::unset) return std::nullopt;
  return static_cast<sdk::StorageClass>(code);
}

std::optional<sdk::CannedAcl> canned_acl_of(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::uint8_t code = parse_acl(*name);
  if (code == kAclUnset) return std::nullopt;
  return static_cast<sdk::CannedAcl>(code);
}

std::optional<sdk::MetadataDirective> directive_of(UniMetadataDirective d) {
  switch (d) {
    case UniMetadataDirective::copy: return sdk::MetadataDirective::copy;
    case UniMetadataDirective::replace: return sdk::MetadataDirective::replace;
    case UniMetadataDirective::replace_new: return sdk::MetadataDirective::replace_new;
  }
  return std::nullopt;
}

void apply_meta_parameters(sdk::HttpMetaFields& http, sdk::UserMeta& meta, UniMetaParameters params) {
  if (http.content_type.empty()) http.content_type = std::move(params.content_type);
  http.cache_control = std::move(params.cache_control);
  http.content_disposition = std::move(params.content_disposition);
  http.content_encoding = std::move(params.content_encoding);
  http.content_language = std::move(params.content_language);
  meta = sdk::UserMeta(std::make_move_iterator(params.meta.begin()), std::make_move_iterator(params.meta.end()));
  if (params.expires) http.expires = *params.expires;
}

sdk::ContentBuffer collect_body_chunks(UniChunks chunks) {
  sdk::ContentBuffer buffer;
  buffer.chunks.reserve(chunks.size());
  for (auto& chunk : chunks) buffer.append(std::move(chunk));
  return buffer;
}

namespace {

// A caller's stream as a request body; its error's text fails the request.
class CallerBody final : public http::BodySource {
 public:
  explicit CallerBody(UniBody inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    auto item = co_await inner_->next();
    if (!item) co_return std::unexpected(item.error().to_string());
    co_return std::move(*item);
  }

 private:
  UniBody inner_;
};

class ObjectBody final : public UniByteStream {
 public:
  explicit ObjectBody(sdk::GetObjectBody body) : body_(std::move(body)) {}
  boost::asio::awaitable<UniResult<std::optional<UniChunk>>> next() override {
    auto item = co_await body_.next();
    if (!item) co_return std::unexpected(body_read_error(std::move(item.error().text)));
    co_return std::move(*item);
  }

 private:
  sdk::GetObjectBody body_;
};

}  // namespace

std::shared_ptr<sdk::StreamCell> stream_cell(UniBody body) {
  return std::make_shared<sdk::StreamCell>(std::make_unique<CallerBody>(std::move(body)));
}

UniBody object_body(sdk::GetObjectBody body) { return std::make_unique<ObjectBody>(std::move(body)); }

}  // namespace qoz_frame

using namespace qoz_frame;

// ---- construction -----------------------------------------------------------------------------

namespace {

sdk::QozClientOptions sdk_options(const QozUniClientSettings& s) {
  const QozHttpSettings http = s.http_settings.value_or(QozHttpSettings{});
  sdk::QozClientOptions o;
  sdk::QozClientConfig& c = o.config;
  if (http.connection_timeout_ms > 0) c.connect_timeout_ms = http.connection_timeout_ms;
  if (http.request_timeout_ms > 0) c.request_timeout_ms = http.request_timeout_ms;
  if (http.max_connections > 0) c.max_idle_per_host = http.max_connections;
  if (http.idle_connection_ms > 0) c.idle_timeout_ms = http.idle_connection_ms;
  c.max_retries = s.max_retry_count;
  o.access_key_id = s.access_key_id;
  o.secret_access_key = s.secret_access_key;
  o.region = s.region;
  c.auto_content_type = true;
  c.dns_cache_async_refresh = s.dns_cache_async_refresh;
  o.endpoint = s.endpoint;
  c.enable_crc64 = s.enable_crc;
  c.verify_certificates = s.enable_verify_ssl;
  c.is_custom_domain = s.is_custom_domain;
  c.application_name = "qoz";
  c.client_name = "nativeclient";
  c.client_version = "1.1.21";
  o.runtime = s.runtime;
  o.blocking = s.blocking;
  if (s.blocking_file_open) c.file_open_mode = *s.blocking_file_open;
  if (s.security_token) o.security_token = *s.security_token;
  if (s.user_agent_key_value) {
    c.user_agent_extras = std::map<std::string, std::string>{*s.user_agent_key_value};
  }
  return o;
}

sdk::QozResult<std::shared_ptr<sdk::QozSdkClient>> build_one(const QozUniClientSettings& s) {
  if (s.resolver) return sdk::build_qoz_sdk_client_with(sdk_options(s), s.resolver);
  return sdk::build_qoz_sdk_client(sdk_options(s));
}

}  // namespace

UniResult<std::shared_ptr<QozUniClient>> new_qoz_uni_client(QozUniClientSettings settings) {
  auto write = build_one(settings);
  if (!write) return fail<std::shared_ptr<QozUniClient>>(std::move(write.error()));
  auto read = build_one(settings);
  if (!read) return fail<std::shared_ptr<QozUniClient>>(std::move(read.error()));
  return std::make_shared<QozUniClient>(std::move(*read), std::move(*write));
}

QozUniClient::QozUniClient(std::shared_ptr<sdk::QozSdkClient> read_client,
                           std::shared_ptr<sdk::QozSdkClient> write_client)
    : read_(std::move(read_client)), write_(std::move(write_client)) {}

QozUniClient::~QozUniClient() = default;

// ---- administrative operations ----------------------------------------------------------------

UniFuture<UniGetBucketTypeOutput> QozUniClient::get_bucket_type(std::string bucket) {
  sdk::HeadBucketInput in;
  in.bucket = std::move(bucket);
  auto entry = co_await read_->head_bucket_cache().head_bucket_cached(*read_, in);
  if (!entry) co_return fail<UniGetBucketTypeOutput>(std::move(entry.error()));
  UniGetBucketTypeOutput out;
  out.is_hns = entry->output.bucket_type == sdk::BucketType::hns;
  fill_info(out, entry->output.request_info);
  co_return out;
}

boost::asio::awaitable<void> QozUniClient::close() {
  co_await read_->close();
  co_await write_->close();
}

boost::asio::awaitable<UniResult<void>> QozUniClient::refresh_credential(std::string access_key_id,
                                                                         std::string secret_access_key,
                                                                         std::optional<std::string> security_token) {
  const sdk::Credentials fresh{std::move(access_key_id), std::move(secret_access_key),
                               std::move(security_token).value_or("")};
  if (!write_->replace_credentials(fresh) || !read_->replace_credentials(fresh)) {
    co_return std::unexpected(client_error_from_str("refresh credentials failed"));
  }
  co_return UniResult<void>{};
}

UniFuture<UniGetBucketQuotaOutput> QozUniClient::get_bucket_quota(std::string) {
  co_return std::unexpected(client_error_from_str("get_bucket_quota not supported for qoz client"));
}

UniFuture<UniListNamespacesOutput> QozUniClient::list_namespaces(std::string, std::int64_t, std::string, std::string,
                                                                 std::string) {
  co_return std::unexpected(client_error_from_str("list_namespaces not supported for qoz client"));
}

UniFuture<UniGetNamespaceOutput> QozUniClient::get_namespace(std::string, std::string) {
  co_return std::unexpected(client_error_from_str("get_namespace not supported for qoz client"));
}

}  // namespace qoz::nc
