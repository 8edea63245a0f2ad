#include "sdk/jov/file.hpp"

#include <charconv>

#include "sdk/jov/content_type.hpp"
#include "base/text.hpp"
#include "sdk/jov/throttled_body.hpp"

namespace qoz::jov {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMetaPrefix = "x-jov-meta-";

bool is_range_value(std::string_view value) noexcept {
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b != '\t' && (b < 0x20 || b == 0x7F)) return false;
  }
  return true;
}

// The first readable value of a header, if any.
std::optional<std::string> readable(const ResponseHeaders& headers, std::string_view name) {
  for (const auto& [header, value] : headers) {
    if (header != name) continue;
    if (base::is_header_text(value)) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

struct CommonAttributes {
  std::int64_t size = 0;
  std::string content_type;
  std::string etag;
  std::uint64_t hash = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string file_type;
  std::string storage_class;
  std::map<std::string, std::string> meta;
};

CommonAttributes read_attributes(const ResponseHeaders& headers) {
  CommonAttributes a;
  bool size_header_present = false;
  for (const auto& [name, value] : headers) {
    if (name == "x-jov-file-size") size_header_present = true;
  }
  if (size_header_present) {
    if (auto v = readable(headers, "x-jov-file-size")) a.size = parse_header_i64(*v).value_or(0);
  } else if (auto v = readable(headers, "content-length")) {
    a.size = parse_header_i64(*v).value_or(0);
  }
  a.content_type = readable(headers, "content-type").value_or("");
  a.etag = readable(headers, "x-jov-file-etag").value_or("");
  if (auto v = readable(headers, "x-jov-file-hash-crc64-ecma")) a.hash = parse_header_u64(*v).value_or(0);
  if (auto v = readable(headers, "x-jov-file-created-at")) a.created_at = parse_header_i64(*v).value_or(0);
  if (auto v = readable(headers, "x-jov-file-updated-at")) a.updated_at = parse_header_i64(*v).value_or(0);
  a.file_type = readable(headers, "x-jov-file-type").value_or("");
  a.storage_class = readable(headers, "x-jov-file-storage-class").value_or("");
  for (const auto& [name, value] : headers) {
    if (name.size() < kMetaPrefix.size() || !name.starts_with(kMetaPrefix)) continue;
    if (!base::is_header_text(value)) continue;
    a.meta.insert_or_assign(name.substr(kMetaPrefix.size()), value);
  }
  return a;
}

// The attributes every file answer carries, into a get or head output.
template <class Output>
void move_attributes(CommonAttributes a, Output& out) {
  out.size = a.size;
  out.content_type = std::move(a.content_type);
  out.etag = std::move(a.etag);
  out.meta = std::move(a.meta);
  out.hash_crc64ecma = a.hash;
  out.created_at = a.created_at;
  out.updated_at = a.updated_at;
  out.file_type = std::move(a.file_type);
  out.storage_class = std::move(a.storage_class);
}

bool header_is_true(const ResponseHeaders& headers, std::string_view name) {
  auto v = readable(headers, name);
  return v && *v == "true";
}

}  // namespace

std::optional<std::int64_t> parse_header_i64(std::string_view text) noexcept {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_header_u64(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('-')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string file_resource_path(std::string_view instance_id, std::string_view space_id, std::string_view file_path) {
  return fmt::format("/v1/instances/{}/spaces/{}/files/{}", path_piece(instance_id), path_piece(space_id),
                     path_piece(file_path));
}

asio::awaitable<std::expected<std::optional<http::Chunk>, BodyReadError>> GetFileOutput::next_body_chunk() {
  if (!body) co_return std::optional<http::Chunk>{};
  auto item = co_await body->next();
  if (!item) co_return std::unexpected(BodyReadError{BodyReadError::Kind::other, std::move(item.error())});
  if (*item) {
    if (running_crc) running_crc->update((*item)->bytes);
    co_return std::move(*item);
  }
  if (running_crc) {
    const std::uint64_t actual = running_crc->value();
    running_crc.reset();
    if (hash_crc64ecma != 0 && hash_crc64ecma != actual) {
      co_return std::unexpected(BodyReadError{
          BodyReadError::Kind::invalid_data,
          fmt::format("CRC64 checksum mismatch: expected {}, got {}", hash_crc64ecma, actual)});
    }
  }
  body.reset();
  co_return std::optional<http::Chunk>{};
}

asio::awaitable<std::expected<GetFileOutput, JovSdkError>> get_file(const JovClient& client,
                                                                    const GetFileInput& input) {
  HeaderMap headers;
  if (input.range) {
    if (is_range_value(*input.range)) headers.set("range", *input.range);
  } else if (input.range_start || input.range_end) {
    headers.set("range", fmt::format("bytes={}-{}", input.range_start ? std::to_string(*input.range_start) : "",
                                     input.range_end ? std::to_string(*input.range_end) : ""));
  }
  const bool ranged = input.range || input.range_start || input.range_end;
  if (input.if_match) {
    if (!is_range_value(*input.if_match)) {
      co_return std::unexpected(JovSdkError::client("invalid if-match header: failed to parse header value"));
    }
    headers.set("if-match", *input.if_match);
  }
  QueryList query;
  if (input.upload_id) query.emplace_back("uploadId", *input.upload_id);
  if (input.part_number) query.emplace_back("partNumber", std::to_string(*input.part_number));

  auto response = co_await send_for_streaming(client, http::Method::get,
                                              file_resource_path(input.instance_id, input.space_id, input.file_path),
                                              std::move(query), std::move(headers));
  if (!response) co_return std::unexpected(std::move(response.error()));
  const ResponseHeaders reply = response_headers(*response);

  GetFileOutput out;
  move_attributes(read_attributes(reply), out);
  out.content_range = readable(reply, "content-range");
  out.is_folder = header_is_true(reply, "x-jov-file-is-folder");
  out.response_info = response_info_from_headers(static_cast<std::uint16_t>(response->status), reply);
  if (client.config().verify_crc64 && !ranged && out.hash_crc64ecma != 0 && !out.content_range) {
    out.running_crc.emplace();
  }
  out.body = std::make_unique<ThrottledBody>(response_body_source(std::move(response->body)), input.rate_limiter);
  co_return out;
}

asio::awaitable<std::expected<HeadFileOutput, JovSdkError>> head_file(const JovClient& client,
                                                                      const HeadFileInput& input) {
  auto response = co_await send_for_streaming(client, http::Method::head,
                                              file_resource_path(input.instance_id, input.space_id, input.file_path),
                                              std::nullopt, HeaderMap{});
  if (!response) co_return std::unexpected(std::move(response.error()));
  const ResponseHeaders reply = response_headers(*response);
  HeadFileOutput out;
  move_attributes(read_attributes(reply), out);
  out.is_folder = header_is_true(reply, "x-jov-is-folder") || header_is_true(reply, "x-jov-file-is-folder");
  out.response_info = response_info_from_headers(static_cast<std::uint16_t>(response->status), reply);
  co_return out;
}

asio::awaitable<std::expected<PutFileOutput, JovSdkError>> put_file(const JovClient& client, PutFileInput input) {
  const JovConfig& config = client.config();
  std::optional<std::uint64_t> content_length = input.content_length;
  if (!content_length) content_length = co_await body_content_length(input.body, client.blocking_executor());

  std::optional<std::string> content_type = input.content_type;
  if (!content_type && config.detect_content_type) content_type = content_type_by_extension(input.file_path);

  std::optional<Crc64Cell> cell;
  if (config.verify_crc64) cell.emplace();

  std::optional<QueryList> query;
  if (input.auto_index) query = QueryList{{"autoIndex", *input.auto_index ? "true" : "false"}};

  HeaderMap headers;
  if (input.meta) {
    for (const auto& [key, value] : *input.meta) {
      std::string name = base::ascii_lower(key).starts_with(kMetaPrefix) ? key : std::string(kMetaPrefix) + key;
      name = base::ascii_lower(name);
      if (!base::is_http_token(name) || !is_range_value(value)) continue;
      headers.set(std::move(name), value);
    }
  }
  if (auto pre = apply_if_match_header(headers, input.forbid_overwrite, input.if_match); !pre) {
    co_return std::unexpected(JovSdkError::client(std::move(pre.error())));
  }

  JovRequest request;
  request.method = http::Method::post;
  request.path = file_resource_path(input.instance_id, input.space_id, input.file_path);
  request.query = std::move(query);
  request.content_type = std::move(content_type);
  request.headers = std::move(headers);
  request.body = std::move(input.body);
  request.content_length = content_length;
  request.crc_cell = cell;
  request.rate_limiter = input.rate_limiter;
  auto answer = co_await request_json_answer(client, std::move(request), false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto decoded = sdk::records::jov::deserialize_put_file_output(answer->body);
  if (!decoded) co_return std::unexpected(JovSdkError::json(decoded.error().to_string()));
  PutFileOutput out = std::move(*decoded);
  out.response_info = response_info_from_headers(answer->status, answer->headers);
  if (out.instance_id.empty()) out.instance_id = input.instance_id;
  if (out.space_id.empty()) out.space_id = input.space_id;
  if (out.file_path.empty()) out.file_path = input.file_path;
  if (cell && config.verify_crc64 && cell->load() != out.hash_crc64_ecma) {
    co_return std::unexpected(JovSdkError::client(
        fmt::format("CRC64 checksum mismatch: expected {}, got {}", cell->load(), out.hash_crc64_ecma)));
  }
  if (auto version = response_header(out.response_info, "x-jov-version-id")) out.version_id = std::move(*version);
  co_return out;
}

std::expected<void, JovSdkError> check_status(const CopyFileOutput& output) {
  return check_copy_file_status(output.status);
}

PutFileInput put_request_with_text(PutFileInput input, std::string_view if_match) {
  input.if_match = std::string(if_match);
  return input;
}

PutFileInput put_request_with_shared(PutFileInput input, std::shared_ptr<JovRateLimiter> limiter) {
  input.rate_limiter = std::move(limiter);
  return input;
}

std::optional<std::string> response_header(const JovResponseInfo& info, std::string_view name) {
  if (info.headers.empty()) return std::nullopt;
  const auto it = info.headers.find(std::string(name));
  if (it == info.headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace qoz::jov
