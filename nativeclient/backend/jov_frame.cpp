#include "nativeclient/backend/jov_frame.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "nativeclient/backend/conversions.hpp"
#include "base/text.hpp"

namespace qoz::nc::jov_frame {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kCrc32cHeader = "x-jov-file-hash-crc32c";

// The interface's stream handed to the SDK as an upload body.
class StreamSource final : public http::BodySource {
 public:
  explicit StreamSource(UniBody stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    if (!stream_) co_return std::optional<http::Chunk>{};
    auto item = co_await stream_->next();
    if (!item) co_return std::unexpected(item.error().message());
    co_return std::move(*item);
  }

 private:
  UniBody stream_;
};

// A download's body as the interface's stream.
class DownloadStream final : public UniByteStream {
 public:
  explicit DownloadStream(jov::GetFileOutput output) : output_(std::move(output)) {}

  asio::awaitable<UniResult<std::optional<UniChunk>>> next() override {
    auto item = co_await output_.next_body_chunk();
    if (!item) co_return std::unexpected(body_read_error(std::move(item.error().message)));
    co_return std::move(*item);
  }

 private:
  jov::GetFileOutput output_;
};

}  // namespace

UniError refusal(std::string_view text) { return client_error_from_str(text); }

UniError unsupported_args(std::string_view operation, std::string_view args) {
  return refusal(fmt::format("{}::{} is not supported for jov client", operation, args));
}

UniError unsupported_operation(std::string_view operation) {
  return refusal(fmt::format("{} not supported for jov client", operation));
}

UniError from_sdk(const jov::JovSdkError& error) {
  const jov::JovError* server = error.server();
  if (server == nullptr) return client_error_from_str(error.display());
  const auto& e = *server;
  UniServerError out;
  out.message = e.message;
  out.code = e.code;
  out.request_id = e.request_id.value_or(std::string{});
  out.status_code = e.status.value_or(0);
  if (e.headers) out.header = UniHeaderMap(e.headers->begin(), e.headers->end());
  return out;
}

void fill(UniResponseInfo& out, const jov::JovResponseInfo& info) {
  out.request_id = info.request_id;
  out.header = UniHeaderMap(info.headers.begin(), info.headers.end());
  out.status_code = info.status;
}

std::optional<UniTime> time_from_millis(std::int64_t millis) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (millis > kLimit || millis < -kLimit) return std::nullopt;
  return UniTime(std::chrono::milliseconds(millis));
}

std::shared_ptr<jov::JovRateLimiter> jov_limiter(const std::optional<UniRateLimiter>& limiter) {
  if (!limiter) return nullptr;
  const auto* jov = std::get_if<std::shared_ptr<jov::JovRateLimiter>>(&*limiter);
  return jov ? *jov : nullptr;
}

std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::uint64_t> given_length(std::int64_t content_length) {
  if (content_length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(content_length);
}

jov::JovRequestBody chunks_body(std::optional<UniChunks> chunks) {
  if (!chunks) return jov::BytesBody{http::Chunk::from_string({})};
  return jov::ChunksBody{std::move(*chunks)};
}

jov::JovRequestBody stream_body(UniBody stream) {
  if (!stream) return jov::BytesBody{http::Chunk::from_string({})};
  return jov::StreamBody{std::make_unique<StreamSource>(std::move(stream))};
}

UniBody download_stream(jov::GetFileOutput output) { return std::make_unique<DownloadStream>(std::move(output)); }

bool header_value_ok(std::string_view value) { return base::is_header_value(value); }

std::string spaces_path(std::string_view instance) {
  return fmt::format("/v1/instances/{}/spaces", jov::path_piece(instance));
}

std::string space_path(std::string_view instance, std::string_view space) {
  return fmt::format("{}/{}", spaces_path(instance), jov::path_piece(space));
}

std::string folder_path(std::string_view instance, std::string_view space, std::string_view path) {
  return fmt::format("{}/folders/{}", space_path(instance, space), jov::path_piece(path));
}

std::string file_path(std::string_view instance, std::string_view space, std::string_view key,
                      std::string_view suffix) {
  return fmt::format("{}/files/{}{}", space_path(instance, space), jov::path_piece(key), suffix);
}

asio::awaitable<std::expected<jov::JovResponseInfo, jov::JovSdkError>> request_no_content(
    const jov::JovClient& client, jov::JovRequest request) {
  auto response = co_await jov::send_with_retry(client, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  const auto status = static_cast<std::uint16_t>(response->status);
  auto headers = jov::response_headers(*response);
  if (status >= 400) {
    auto body = co_await jov::read_jov_response_body(std::move(*response));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto parsed = jov::parse_jov_error_response(status, headers, *body);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  }
  co_return jov::response_info_from_headers(status, headers);
}

UniResult<std::optional<std::uint32_t>> answer_crc32c(const jov::JovResponseInfo& info) {
  return crc32c_from_headers(UniHeaderMap(info.headers.begin(), info.headers.end()), kCrc32cHeader);
}

}  // namespace qoz::nc::jov_frame
