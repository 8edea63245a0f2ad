// The partial writes: appends, modifications in place and multipart uploads.
#include <fstream>
#include <limits>

#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "sdk/qoz/asynchronous/operations.hpp"
#include "sdk/qoz/asynchronous/run_operation_call.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"
#include "sdk/qoz/logging.hpp"

namespace qoz::sdk {

using namespace calls;

// ---- append and modify ------------------------------------------------------------------------

namespace {

struct BodySums {
  std::uint64_t crc64 = 0;
  std::uint64_t length = 0;
};

// The CRC-64 and length of what an append sends: the declared length (or all) of its bytes.
std::optional<BodySums> sums_of(const AppendObjectFromBufferInput& input) {
  BodySums s;
  std::uint64_t left = input.http.content_length >= 0 ? static_cast<std::uint64_t>(input.http.content_length)
                                                      : std::numeric_limits<std::uint64_t>::max();
  if (input.content) {
    for (const auto& chunk : input.content->chunks) {
      const auto n = std::min<std::uint64_t>(left, chunk.bytes.size());
      s.crc64 = base::crc64_update(s.crc64, chunk.bytes.first(static_cast<std::size_t>(n)));
      s.length += n;
      left -= n;
    }
  }
  if (input.http.content_length >= 0 && s.length != static_cast<std::uint64_t>(input.http.content_length)) {
    return std::nullopt;
  }
  return s;
}

std::optional<BodySums> sums_of_file(const std::string& path, std::int64_t declared) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  BodySums s;
  std::uint64_t left = declared >= 0 ? static_cast<std::uint64_t>(declared) : std::numeric_limits<std::uint64_t>::max();
  std::vector<char> buffer(1 << 20);
  while (left > 0 && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size())));
    const auto n = static_cast<std::uint64_t>(in.gcount());
    if (n == 0) break;
    s.crc64 = base::crc64_update(s.crc64, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    s.length += n;
    left -= n;
  }
  if (declared >= 0 && s.length != static_cast<std::uint64_t>(declared)) return std::nullopt;
  return s;
}

// An append is retried after a transport failure. When the failed attempt did reach the service
// (only its answer was lost) the service refuses the retry, because the object already ends where
// this append would end. The append has then happened exactly when the object's CRC-64 is the one
// it was to produce: its answer is made from a HeadObject of the object. Anything else (a refusal
// of the first attempt, the prior CRC-64 unknown, another length or CRC-64) keeps the refusal.
Op<AppendObjectOutput> settle_refused_append(QozSdkClient& client, const AppendObjectBasicInput& input,
                                             QozError refused, std::optional<BodySums> body) {
  const auto* s = refused.server();
  if (s == nullptr || s->status_code != 409 || !body) co_return std::unexpected(std::move(refused));
  const bool prior_known = input.offset == 0 || input.pre_hash_crc64 != 0;
  const auto end = static_cast<std::uint64_t>(input.offset) + body->length;
  const auto next = s->header.find("x-qoz-next-append-offset");
  if (!prior_known || next == s->header.end() || parse_decimal_u64(next->second) != end) {
    co_return std::unexpected(std::move(refused));
  }
  auto head = lookup_on_behalf_of<HeadObjectInput>(input);
  head.key = input.key;
  auto lookup = head_object(client, head);
  auto answer = co_await std::move(lookup);
  const std::uint64_t expected = base::crc64_combine(input.pre_hash_crc64, body->crc64, body->length);
  if (!answer || answer->content_length != static_cast<std::int64_t>(end) || answer->hash_crc64ecma != expected) {
    co_return std::unexpected(std::move(refused));
  }
  QLOG(info, sdk_log_target(), "append found already applied after a lost answer", base::log::kv("module", kRunnerModule),
       base::log::kv("bucket", input.bucket), base::log::kv("key", input.key), base::log::kv("offset", input.offset));
  co_return AppendObjectOutput{std::move(answer->request_info), end, expected};
}

// Whether a refused append was a retry: only then may an earlier attempt have landed.
bool refused_retry(const QozResult<AppendObjectOutput>& sent, int attempts) {
  return !sent && attempts > 1 && sent.error().is_server() && sent.error().server()->status_code == 409;
}

}  // namespace

Op<AppendObjectOutput> append_object(QozSdkClient& client, const AppendObjectFromBufferInput& input) {
  int attempts = 0;
  auto counted = [&attempts](const AppendObjectFromBufferInput& in, const QozClientConfig& config) {
    ++attempts;
    return trans_append_object(in, config);
  };
  auto sent = co_await keyed<AppendObjectOutput>(client, "AppendObjectFromBuffer", input, counted,
                                                 read_append_object_output);
  if (!refused_retry(sent, attempts)) co_return sent;
  auto settle = settle_refused_append(client, input, std::move(sent.error()), sums_of(input));
  co_return co_await std::move(settle);
}

Op<AppendObjectOutput> append_object_from_file(QozSdkClient& client, const AppendObjectFromFileInput& input) {
  int attempts = 0;
  auto counted = [&attempts](const AppendObjectFromFileInput& in, const QozClientConfig& config) {
    ++attempts;
    return trans_append_object_from_file(in, config);
  };
  auto sent = co_await keyed<AppendObjectOutput>(client, "AppendObjectFromFile", input, counted,
                                                 read_append_object_output);
  if (!refused_retry(sent, attempts)) co_return sent;
  auto read = base::run_blocking(client.blocking_executor(),
                                 [path = input.file_path, n = input.http.content_length] { return sums_of_file(path, n); });
  const auto sums = co_await std::move(read);
  auto settle = settle_refused_append(client, input, std::move(sent.error()), sums);
  co_return co_await std::move(settle);
}

Op<ModifyObjectOutput> modify_object_from_buffer(QozSdkClient& client, const ModifyObjectFromBufferInput& input) {
  return keyed<ModifyObjectOutput>(client, "ModifyObjectFromBuffer", input,
                                   trans_modify_object_from_buffer, read_modify_object_output);
}

Op<ModifyObjectOutput> modify_object_from_file(QozSdkClient& client, const ModifyObjectFromFileInput& input) {
  return keyed<ModifyObjectOutput>(client, "ModifyObjectFromFile", input, trans_modify_object_from_file,
                                   read_modify_object_output);
}

// ---- multipart --------------------------------------------------------------------------------

Op<CreateMultipartUploadOutput> create_multipart_upload(QozSdkClient& client, const CreateMultipartUploadInput& input) {
  return keyed<CreateMultipartUploadOutput>(client, "CreateMultipartUpload", input,
                                            trans_create_multipart_upload,
                                            read_create_multipart_upload_output);
}

Op<UploadPartOutput> upload_part(QozSdkClient& client, const UploadPartInput& input) {
  return keyed<UploadPartOutput>(client, "UploadPart", input, trans_upload_part, read_upload_part_output);
}

Op<UploadPartOutput> upload_part_from_buffer(QozSdkClient& client, const UploadPartFromBufferInput& input) {
  return keyed<UploadPartOutput>(client, "UploadPartFromBuffer", input, trans_upload_part_from_buffer,
                                 read_upload_part_output);
}

Op<UploadPartOutput> upload_part_from_file(QozSdkClient& client, const UploadPartFromFileInput& input) {
  return keyed<UploadPartOutput>(client, "UploadPartFromFile", input, trans_upload_part_from_file,
                                 read_upload_part_output);
}

Op<UploadPartCopyOutput> upload_part_copy(QozSdkClient& client, const UploadPartCopyInput& input) {
  return keyed<UploadPartCopyOutput>(client, "UploadPartCopy", input, trans_upload_part_copy,
                                     read_upload_part_copy_output);
}

Op<CompleteMultipartUploadOutput> complete_multipart_upload(QozSdkClient& client,
                                                            const CompleteMultipartUploadInput& input) {
  return keyed<CompleteMultipartUploadOutput>(client, "CompleteMultipartUpload", input,
                                              trans_complete_multipart_upload,
                                              read_complete_multipart_upload_output);
}

Op<AbortMultipartUploadOutput> abort_multipart_upload(QozSdkClient& client, const AbortMultipartUploadInput& input) {
  return keyed<AbortMultipartUploadOutput>(client, "AbortMultipartUpload", input,
                                           trans_abort_multipart_upload, read_info_only_output);
}

Op<ListMultipartUploadsOutput> list_multipart_uploads(QozSdkClient& client, const ListMultipartUploadsInput& input) {
  return bucket_level<ListMultipartUploadsOutput>(client, "ListMultipartUploads", input,
                                                  trans_list_multipart_uploads,
                                                  read_list_multipart_uploads_output);
}

}  // namespace qoz::sdk
