#include <fmt/format.h>

#include "base/crc.hpp"
#include "base/text.hpp"
#include "sdk/qoz/header_writers.hpp"
#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/reader/outputs.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;

namespace {

QozError json_error(const records::DecodeError& e) {
  return client_error_with_cause("parse json error", QozErrorCause::json(e.to_string()));
}

std::string_view as_text(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The body as one text for the decoder: a body in one chunk is read where it lies; a longer one
// is joined in this thread's join buffer. The decoders copy out what they keep and nothing waits
// between joining and decoding, so the buffer is free again when `decode` returns; it is kept
// for the next body (a listing page is some hundreds of KiB) unless it grew past kKeptJoinBuffer,
// so a thread keeps at most that much. Reusing it spares every page a fresh allocation that the
// allocator would hand back to the system and fault in again.
template <class Decode>
auto decode_joined(const std::vector<http::Chunk>& chunks, Decode& decode) {
  if (chunks.size() == 1) return decode(chunks.front().as_string_view());
  constexpr std::size_t kKeptJoinBuffer = 2 << 20;
  thread_local std::string joined;
  std::size_t size = 0;
  for (const auto& c : chunks) size += c.bytes.size();
  joined.clear();
  joined.reserve(size);
  for (const auto& c : chunks) joined.append(c.as_string_view());
  auto decoded = decode(std::string_view(joined));
  if (joined.capacity() > kKeptJoinBuffer) std::string().swap(joined);
  return decoded;
}

// Reads the whole body and decodes it with `decode` (string_view -> Decoded<R>).
template <class R, class Decode>
asio::awaitable<QozResult<R>> read_json(http::Response response, Decode decode) {
  auto read = read_response_chunks(std::move(response));
  auto chunks = co_await std::move(read);
  if (!chunks) co_return std::unexpected(std::move(chunks.error()));
  auto decoded = decode_joined(*chunks, decode);
  if (!decoded) co_return std::unexpected(json_error(decoded.error()));
  co_return std::move(*decoded);
}

// Moves the text out and parses it as RFC 3339; an empty or absent text gives no time.
QozResult<std::optional<UtcTime>> take_rfc3339(std::optional<std::string>& text) {
  std::optional<std::string> taken = std::exchange(text, std::nullopt);
  if (!taken) return std::optional<UtcTime>{};
  return parse_rfc3339_date(*taken);
}

// take_rfc3339 of `text` into `time`; without a text the time stays as it is (a decoder may have
// converted the text already).
QozResult<void> take_rfc3339_into(std::optional<std::string>& text, std::optional<UtcTime>& time) {
  if (!text) return {};
  auto parsed = take_rfc3339(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  time = *parsed;
  return {};
}

// The encryption the service applied, as its answer headers tell it.
struct EncryptionAnswer {
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string sse_kms_key_id;

  template <class Output>
  void move_into(Output& out) {
    out.ssec_algorithm = std::move(ssec_algorithm);
    out.ssec_key_md5 = std::move(ssec_key_md5);
    out.server_side_encryption = std::move(server_side_encryption);
    out.sse_kms_key_id = std::move(sse_kms_key_id);
  }
};

EncryptionAnswer encryption_answer(std::span<const http::Header> headers) {
  return EncryptionAnswer{get_header_string(headers, "x-qoz-server-side-encryption-customer-algorithm"),
                          get_header_string(headers, "x-qoz-server-side-encryption-customer-key-md5"),
                          get_header_string(headers, "x-qoz-server-side-encryption"),
                          get_header_string(headers, "x-qoz-server-side-encryption-kms-key-id")};
}

std::optional<std::uint64_t> computed_crc64(const QozRequest& request) {
  if (!request.check_crc64 || !request.transfer) return std::nullopt;
  return request.transfer->crc64;
}

QozResult<std::uint64_t> checked_upload_crc64(const QozRequest& request, std::span<const http::Header> headers) {
  auto server = parse_crc64_header(headers);
  if (!server) return std::unexpected(std::move(server.error()));
  if (auto computed = computed_crc64(request); computed && *computed != *server) {
    return std::unexpected(client_error(fmt::format("expect crc64 {}, actual crc64 {}", *server, *computed)));
  }
  return *server;
}

QozServerError server_error_from_fields(const RequestInfo& info, std::string message, std::string code,
                                        std::string host_id, std::string resource, std::string ec, std::string key) {
  QozServerError e;
  e.message = std::move(message);
  e.code = std::move(code);
  e.host_id = std::move(host_id);
  e.resource = std::move(resource);
  e.ec = std::move(ec);
  e.key = std::move(key);
  e.status_code = info.status_code;
  e.request_id = info.request_id;
  e.id2 = info.id2;
  e.header = info.header;
  return e;
}

asio::awaitable<QozResult<records::TempCopyResult>> read_copy_result(http::Response response) {
  co_return co_await read_json<records::TempCopyResult>(
      std::move(response), [](std::string_view b) { return records::deserialize_temp_copy_result(b); });
}

void complete_listed_meta(std::optional<std::vector<records::MetaItem>>& items, records::TextMap& meta) {
  auto taken = std::exchange(items, std::nullopt);
  if (taken) meta = records::meta_items_to_map(*taken);
}

// The last-modified time and user metadata of one listed object.
template <class Listed>
QozResult<void> complete_listed_object(Listed& object) {
  if (auto s = take_rfc3339_into(object.last_modified_text, object.last_modified); !s) return s;
  complete_listed_meta(object.user_meta, object.meta);
  return {};
}

}  // namespace

QozResult<void> check_copy_result(const records::TempCopyResult& result, const RequestInfo& info) {
  if (!result.etag.empty()) return {};
  return std::unexpected(QozError(server_error_from_fields(info, result.message, result.code, result.host_id,
                                                           result.resource, result.ec, result.key)));
}

// ---- GetObject body ---------------------------------------------------------------------------

namespace {

class ResponseBodySource final : public http::BodySource {
 public:
  explicit ResponseBodySource(http::ResponseBody body) : body_(std::move(body)) {}
  asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    auto chunk = co_await body_.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().message);
    co_return std::move(*chunk);
  }

 private:
  http::ResponseBody body_;
};

}  // namespace

GetObjectBody::GetObjectBody(http::ResponseBody body, const QozRequest& request, std::int64_t expected_length,
                             std::optional<std::uint64_t> expected_crc64)
    : reader_(std::make_unique<QozBodyReader>(std::make_unique<ResponseBodySource>(std::move(body)), expected_length)),
      expected_crc64_(expected_crc64) {
  if (expected_crc64_) {
    crc_ = std::make_shared<Crc64Cell>();
    reader_->set_crc(crc_, std::nullopt);
  }
  if (request.transfer) {
    if (request.transfer->rate_limiter) reader_->attach_rate_limiter(request.transfer->rate_limiter);
    if (request.transfer->listener) reader_->set_listener(request.transfer->listener, request);
  }
}

asio::awaitable<std::expected<std::optional<http::Chunk>, QozErrorCause>> GetObjectBody::next() {
  if (finished_ || !reader_) co_return std::optional<http::Chunk>{};
  auto chunk = co_await reader_->next();
  if (!chunk) {
    finished_ = true;
    co_return std::unexpected(QozErrorCause::io(std::move(chunk.error())));
  }
  if (*chunk) co_return std::move(*chunk);
  finished_ = true;
  if (expected_crc64_ && *expected_crc64_ != crc_->value.load()) {
    co_return std::unexpected(
        QozErrorCause::io(fmt::format("expect crc64 {}, actual crc64 {}", *expected_crc64_, crc_->value.load())));
  }
  co_return std::optional<http::Chunk>{};
}

asio::awaitable<std::expected<std::size_t, std::string>> read_body_limited(http::BodySource& body, std::string& sink,
                                                                           std::size_t limit) {
  std::size_t taken = 0;
  while (taken < limit) {
    auto chunk = co_await body.next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    const auto part = (*chunk)->as_string_view().substr(0, limit - taken);
    sink.append(part);
    taken += part.size();
  }
  co_return taken;
}

// ---- buckets ----------------------------------------------------------------------------------

OutputAwaitable<HeadBucketOutput> read_head_bucket_output(QozRequest, http::Response response, RequestInfo info,
                                                          UserMeta) {
  HeadBucketOutput out;
  const auto& h = response.headers;
  out.region = get_header_string(h, "x-qoz-bucket-region");
  out.storage_class = storage_class_from_header(get_header_str(h, "x-qoz-storage-class"));
  const auto az = get_header_str(h, "x-qoz-az-redundancy");
  if (az == "single-az") out.az_redundancy = AzRedundancy::single_az;
  if (az == "multi-az") out.az_redundancy = AzRedundancy::multi_az;
  out.project_name = get_header_string(h, "x-qoz-project-name");
  const auto type = get_header_str(h, "x-qoz-bucket-type");
  if (type == "fns") out.bucket_type = BucketType::fns;
  if (type == "hns") out.bucket_type = BucketType::hns;
  out.request_info = std::move(info);
  co_return out;
}

OutputAwaitable<ListBucketsOutput> read_list_buckets_output(QozRequest, http::Response response, RequestInfo info,
                                                            UserMeta) {
  auto decoded = co_await read_json<records::ListBucketsOutput>(
      std::move(response), [](std::string_view b) { return records::deserialize_list_buckets_output(b); });
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  ListBucketsOutput out{std::move(*decoded), std::move(info)};
  co_return out;
}

OutputAwaitable<CreateBucketOutput> read_create_bucket_output(QozRequest, http::Response response,
                                                              RequestInfo info, UserMeta) {
  co_return CreateBucketOutput{std::move(info), get_header_string(response.headers, "Location")};
}

OutputAwaitable<InfoOnlyOutput> read_info_only_output(QozRequest, http::Response, RequestInfo info, UserMeta) {
  co_return InfoOnlyOutput{std::move(info)};
}

// ---- object reads -----------------------------------------------------------------------------

OutputAwaitable<GetObjectOutput> read_get_object_output(QozRequest request, http::Response response,
                                                        RequestInfo info, UserMeta meta) {
  auto head = parse_object_meta_headers(response.headers, std::move(info), std::move(meta));
  if (!head) co_return std::unexpected(std::move(head.error()));
  GetObjectOutput out;
  static_cast<HeadObjectOutput&>(out) = std::move(*head);
  out.content_range = get_header_string(response.headers, "Content-Range");
  const bool process = request.query && request.query->contains("x-qoz-process");
  const bool verify = request.check_crc64 && !request.header.contains("Range") && !process &&
                      get_header_str(response.headers, "Transfer-Encoding") != "chunked";
  std::optional<std::uint64_t> expected_crc;
  if (verify) expected_crc = out.hash_crc64ecma;
  out.content = GetObjectBody(std::move(response.body), request, out.content_length, expected_crc);
  co_return out;
}

OutputAwaitable<HeadObjectOutput> read_head_object_output(QozRequest, http::Response response, RequestInfo info,
                                                          UserMeta meta) {
  co_return parse_object_meta_headers(response.headers, std::move(info), std::move(meta));
}

OutputAwaitable<GetSymlinkOutput> read_get_symlink_output(QozRequest, http::Response response, RequestInfo info,
                                                          UserMeta) {
  GetSymlinkOutput out;
  const auto& h = response.headers;
  out.symlink_target_key = get_header_string(h, "x-qoz-symlink-target");
  out.symlink_target_bucket = get_header_string(h, "x-qoz-symlink-bucket");
  out.version_id = get_header_string(h, "x-qoz-version-id");
  out.etag = get_header_string(h, "ETag");
  auto modified = parse_http_date(get_header_str(h, "Last-Modified"));
  if (!modified) co_return std::unexpected(std::move(modified.error()));
  out.last_modified = *modified;
  out.request_info = std::move(info);
  co_return out;
}

OutputAwaitable<GetFileStatusOutput> read_get_file_status_output(QozRequest, http::Response response,
                                                                 RequestInfo info, UserMeta) {
  auto decoded = co_await read_json<records::GetFileStatusOutput>(
      std::move(response), [](std::string_view b) { return records::deserialize_get_file_status_output(b); });
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  if (auto s = take_rfc3339_into(decoded->last_modified_text, decoded->last_modified); !s) {
    co_return std::unexpected(std::move(s.error()));
  }
  co_return GetFileStatusOutput{std::move(*decoded), std::move(info)};
}

OutputAwaitable<GetObjectTaggingOutput> read_get_object_tagging_output(QozRequest, http::Response response,
                                                                       RequestInfo info, UserMeta) {
  std::string version_id = get_header_string(response.headers, "x-qoz-version-id");
  auto decoded = co_await read_json<records::GetObjectTaggingOutput>(
      std::move(response), [](std::string_view b) { return records::deserialize_get_object_tagging_output(b); });
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  decoded->version_id = std::move(version_id);
  co_return GetObjectTaggingOutput{std::move(*decoded), std::move(info)};
}

// ---- object writes ----------------------------------------------------------------------------

namespace {

// The body of an upload that asked for a server callback: a 203 whose body is the service's error
// record fails the upload with that error; any other body is the callback's answer, as UTF-8 text.
QozResult<std::string> callback_answer(int status, std::vector<std::byte> body, const RequestInfo& info) {
  if (status == 203) {
    if (auto failed = records::decode_error_response(as_text(body))) {
      return std::unexpected(QozError(server_error_from_fields(info, failed->message, failed->code, failed->host_id,
                                                               failed->resource, failed->ec, failed->key)));
    }
  }
  return to_utf8_string(std::move(body));
}

}  // namespace

OutputAwaitable<PutObjectOutput> read_put_object_output(QozRequest request, http::Response response,
                                                        RequestInfo info, UserMeta) {
  const auto& h = response.headers;
  auto crc = checked_upload_crc64(request, h);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  PutObjectOutput out;
  out.etag = get_header_string(h, "ETag");
  out.version_id = get_header_string(h, "x-qoz-version-id");
  encryption_answer(h).move_into(out);
  out.hash_crc64ecma = *crc;
  if (auto it = request.header.find("x-qoz-callback"); it != request.header.end() && !it->second.empty()) {
    const auto status = response.status;
    auto body = co_await read_response_body(std::move(response));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto answer = callback_answer(status, std::move(*body), info);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    out.callback_result = std::move(*answer);
  }
  out.request_info = std::move(info);
  co_return out;
}

namespace {

struct OffsetWrite {
  std::uint64_t next_offset = 0;
  std::uint64_t hash_crc64ecma = 0;
};

// Appends and modifies answer the same way, each under its own offset header: the offset after
// the write and the CRC-64 of the whole object.
QozResult<OffsetWrite> read_offset_write(QozRequest& request, std::span<const http::Header> h,
                                         std::string_view offset_header) {
  auto next = parse_i64_header(h, offset_header);
  if (!next) return std::unexpected(std::move(next.error()));
  // An offset is a length: a negative one would become the object's size and the next write's
  // position, so it is refused as any other text that is not an offset.
  if (*next < 0) {
    return std::unexpected(client_error(
        fmt::format("parse value error with input {}", base::trim_ascii_space(get_header_str(h, offset_header)))));
  }
  // The service answers the CRC-64 of the whole object. The running CRC-64 of the body covers it
  // only when it started from the CRC-64 of what precedes the offset (given, or nothing at 0) and
  // the write reached the end of the object; otherwise the answer cannot be checked.
  std::optional<std::int64_t> offset;
  if (request.query) {
    if (auto it = request.query->find("offset"); it != request.query->end()) offset = parse_decimal_i64(it->second);
  }
  std::optional<std::int64_t> length;
  if (auto it = request.header.find("Content-Length"); it != request.header.end()) length = parse_decimal_i64(it->second);
  const bool prior_known = (request.transfer && request.transfer->init_crc64) || offset == 0;
  const bool reached_end = offset && length && *offset >= 0 && *offset <= *next && *next - *offset == *length;
  if ((!prior_known || !reached_end) && request.transfer) request.transfer->crc64.reset();
  auto crc = checked_upload_crc64(request, h);
  if (!crc) return std::unexpected(std::move(crc.error()));
  return OffsetWrite{static_cast<std::uint64_t>(*next), *crc};
}

}  // namespace

OutputAwaitable<AppendObjectOutput> read_append_object_output(QozRequest request, http::Response response,
                                                              RequestInfo info, UserMeta) {
  auto written = read_offset_write(request, response.headers, "x-qoz-next-append-offset");
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return AppendObjectOutput{std::move(info), written->next_offset, written->hash_crc64ecma};
}

OutputAwaitable<ModifyObjectOutput> read_modify_object_output(QozRequest request, http::Response response,
                                                              RequestInfo info, UserMeta) {
  auto written = read_offset_write(request, response.headers, "x-qoz-next-modify-offset");
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return ModifyObjectOutput{std::move(info), written->next_offset, written->hash_crc64ecma};
}

OutputAwaitable<CopyObjectOutput> read_copy_object_output(QozRequest, http::Response response, RequestInfo info,
                                                          UserMeta) {
  CopyObjectOutput out;
  const auto& h = response.headers;
  out.copy_source_version_id = get_header_string(h, "x-qoz-copy-source-version-id");
  out.version_id = get_header_string(h, "x-qoz-version-id");
  encryption_answer(h).move_into(out);
  auto result = co_await read_copy_result(std::move(response));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (auto ok = check_copy_result(*result, info); !ok) co_return std::unexpected(std::move(ok.error()));
  auto modified = parse_rfc3339_date(result->last_modified);
  if (!modified) co_return std::unexpected(std::move(modified.error()));
  out.etag = std::move(result->etag);
  out.last_modified = *modified;
  out.request_info = std::move(info);
  co_return out;
}

OutputAwaitable<VersionOutput> read_version_output(QozRequest, http::Response response, RequestInfo info, UserMeta) {
  co_return VersionOutput{std::move(info), get_header_string(response.headers, "x-qoz-version-id")};
}

OutputAwaitable<DeleteObjectOutput> read_delete_object_output(QozRequest, http::Response response,
                                                              RequestInfo info, UserMeta) {
  const auto& h = response.headers;
  co_return DeleteObjectOutput{std::move(info), get_header_string(h, "x-qoz-version-id"),
                               get_header_str(h, "x-qoz-delete-marker") == "true"};
}

OutputAwaitable<DeleteMultiObjectsOutput> read_delete_multi_objects_output(QozRequest, http::Response response,
                                                                           RequestInfo info, UserMeta) {
  auto decoded = co_await read_json<records::DeleteMultiObjectsOutput>(
      std::move(response), [](std::string_view b) { return records::deserialize_delete_multi_objects_output(b); });
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return DeleteMultiObjectsOutput{std::move(*decoded), std::move(info)};
}

// ---- listings ---------------------------------------------------------------------------------

OutputAwaitable<ListObjectVersionsOutput> read_list_object_versions_output(QozRequest, http::Response response,
                                                                           RequestInfo info, UserMeta) {
  auto decoded = co_await read_json<records::ListObjectVersionsOutput>(
      std::move(response), [](std::string_view b) { return records::deserialize_list_object_versions_output(b); });
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  for (auto& version : decoded->versions) {
    if (auto s = complete_listed_object(version); !s) co_return std::unexpected(std::move(s.error()));
  }
  for (auto& marker : decoded->delete_markers) {
    if (auto s = take_rfc3339_into(marker.last_modified_text, marker.last_modified); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
  }
  co_return ListObjectVersionsOutput{std::move(*decoded), std::move(info)};
}

OutputAwaitable<ListObjectsType2Output> read_list_objects_type2_output(QozRequest, http::Response response,
                                                                       RequestInfo info, UserMeta) {
  auto decoded = co_await read_json<records::ListObjectsType2Output>(
      std::move(response), [](std::string_view b) { return records::deserialize_list_objects_type2_output(b); });
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  for (auto& object : decoded->contents) {
    if (auto s = complete_listed_object(object); !s) co_return std::unexpected(std::move(s.error()));
  }
  for (auto& prefix : decoded->common_prefixes) {
    if (auto s = take_rfc3339_into(prefix.last_modified_text, prefix.last_modified); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
    if (prefix.content) complete_listed_meta(prefix.content->user_meta, prefix.content->meta);
  }
  co_return ListObjectsType2Output{std::move(*decoded), std::move(info)};
}

// ---- multipart --------------------------------------------------------------------------------

OutputAwaitable<CreateMultipartUploadOutput> read_create_multipart_upload_output(QozRequest, http::Response response,
                                                                                 RequestInfo info, UserMeta) {
  const auto& h = response.headers;
  EncryptionAnswer encryption = encryption_answer(h);
  auto decoded = co_await read_json<records::CreateMultipartUploadOutput>(
      std::move(response), [](std::string_view b) { return records::deserialize_create_multipart_upload_output(b); });
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  encryption.move_into(*decoded);
  co_return CreateMultipartUploadOutput{std::move(*decoded), std::move(info)};
}

OutputAwaitable<UploadPartOutput> read_upload_part_output(QozRequest request, http::Response response,
                                                          RequestInfo info, UserMeta) {
  const auto& h = response.headers;
  auto crc = checked_upload_crc64(request, h);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  auto part = read_part_number(request.query);
  if (!part) co_return std::unexpected(std::move(part.error()));
  UploadPartOutput out;
  out.etag = get_header_string(h, "ETag");
  encryption_answer(h).move_into(out);
  out.part_number = *part;
  out.hash_crc64ecma = *crc;
  out.request_info = std::move(info);
  co_return out;
}

OutputAwaitable<UploadPartCopyOutput> read_upload_part_copy_output(QozRequest request, http::Response response,
                                                                   RequestInfo info, UserMeta) {
  UploadPartCopyOutput out;
  const auto& h = response.headers;
  out.copy_source_version_id = get_header_string(h, "x-qoz-copy-source-version-id");
  encryption_answer(h).move_into(out);
  auto result = co_await read_copy_result(std::move(response));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (auto ok = check_copy_result(*result, info); !ok) co_return std::unexpected(std::move(ok.error()));
  auto part = read_part_number(request.query);
  if (!part) co_return std::unexpected(std::move(part.error()));
  auto modified = parse_rfc3339_date(result->last_modified);
  if (!modified) co_return std::unexpected(std::move(modified.error()));
  out.etag = std::move(result->etag);
  out.part_number = *part;
  out.last_modified = *modified;
  out.request_info = std::move(info);
  co_return out;
}

OutputAwaitable<CompleteMultipartUploadOutput> read_complete_multipart_upload_output(QozRequest request,
                                                                                     http::Response response,
                                                                                     RequestInfo info, UserMeta) {
  const auto& h = response.headers;
  std::string version_id = get_header_string(h, "x-qoz-version-id");
  auto crc = parse_crc64_header(h);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  std::string sse = get_header_string(h, "x-qoz-server-side-encryption");
  std::string kms = get_header_string(h, "x-qoz-server-side-encryption-kms-key-id");
  const auto callback = request.header.find("x-qoz-callback");
  CompleteMultipartUploadOutput out;
  if (callback == request.header.end() || callback->second.empty()) {
    auto decoded = co_await read_json<records::CompleteMultipartUploadOutput>(
        std::move(response),
        [](std::string_view b) { return records::deserialize_complete_multipart_upload_output(b); });
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    static_cast<records::CompleteMultipartUploadOutput&>(out) = std::move(*decoded);
  } else {
    out.bucket = request.bucket;
    out.key = request.key;
    out.etag = get_header_string(h, "ETag");
    out.location = get_header_string(h, "Location");
    const auto status = response.status;
    auto body = co_await read_response_body(std::move(response));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto answer = callback_answer(status, std::move(*body), info);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    out.callback_result = std::move(*answer);
  }
  out.version_id = std::move(version_id);
  out.hash_crc64ecma = *crc;
  out.server_side_encryption = std::move(sse);
  out.sse_kms_key_id = std::move(kms);
  out.request_info = std::move(info);
  co_return out;
}

OutputAwaitable<ListMultipartUploadsOutput> read_list_multipart_uploads_output(QozRequest, http::Response response,
                                                                               RequestInfo info, UserMeta) {
  auto decoded = co_await read_json<records::ListMultipartUploadsOutput>(
      std::move(response), [](std::string_view b) { return records::deserialize_list_multipart_uploads_output(b); });
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  for (auto& upload : decoded->uploads) {
    if (auto s = take_rfc3339_into(upload.initiated, upload.initiated_time); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
  }
  co_return ListMultipartUploadsOutput{std::move(*decoded), std::move(info)};
}

}  // namespace qoz::sdk
