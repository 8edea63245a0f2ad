// The service's front: a request passes the control endpoints, routing, faults and
// authentication before it reaches its operation; set-up and the shared receive helpers.
#include "emulator/jov/jov_service.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "emulator/jov/jov_signature.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator::jov {
namespace json = boost::json;

namespace {

constexpr std::string_view kJovLog = "qoz_emulator::jov";
constexpr std::size_t kMaxJsonBody = 1 << 20;

bool loopback(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Service

JovService::JovService(JovEmulatorOptions options) : options_(std::move(options)) {}

Response JovService::handle(Request& req, BodyReader& body) {
  const auto request_id = fmt::format("jov-{}", new_request_id(++request_counter_));
  Response resp;
  if (options_.enable_control_api && req.path.starts_with("/__emulator/") && loopback(req.host)) {
    resp = control(req, body, request_id);
    resp.set("x-jov-request-id", request_id);
    return resp;
  }
  auto target = route(req);
  if (!target) {
    resp = error_response(req, target.error(), request_id);
  } else {
    auto fault = faults_.take(req);
    HttpServer* server = server_.load(std::memory_order_acquire);
    if (fault && fault->delay.count() > 0 && server != nullptr) server->pause(fault->delay.count());
    if (fault && fault->drop_connection) {
      resp.drop = true;
      return resp;
    }
    if (fault && fault->status != 0) {
      resp = fault_response(req, *fault, request_id);
    } else if (auto authed = req.operation == "OAuthToken" ? std::expected<void, JovError>{} : authenticate(req);
               !authed) {
      QLOG(info, kJovLog, "request refused", base::log::kv("operation", req.operation),
           base::log::kv("code", authed.error().code), base::log::kv("message", authed.error().message));
      resp = error_response(req, authed.error(), request_id);
    } else {
      auto result = dispatch(req, *target, body);
      resp = result ? std::move(*result) : error_response(req, result.error(), request_id);
    }
    if (fault) damage(resp, *fault);
  }
  resp.set("x-jov-request-id", request_id);
  return resp;
}

JovService::Result JovService::dispatch(Request& req, const Target& t, BodyReader& body) {
  const auto& op = req.operation;
  if (op == "OAuthToken") return oauth_token(req, body);
  if (op == "ListSpaces") return list_spaces(req, t);
  if (op == "GetSpace") return get_space(t);
  if (op == "ListFiles") return list_files(req, t);
  if (op == "GetFile") return get_file(req, t, false);
  if (op == "HeadFile") return get_file(req, t, true);
  if (op == "PutFile") return put_file(req, t, body);
  if (op == "DeleteFile") return delete_file(req, t);
  if (op == "DeleteFolder") return delete_folder(t);
  if (op == "RenameFolder") return post_folder(req, t, body);
  if (op == "CopyFile") return copy_file(req, t, body);
  if (op == "RenameFile") return rename_file(req, t, body);
  if (op == "SetFileMeta") return set_meta(req, t, body);
  if (op == "InitiateMultipartUpload") return initiate_multipart(req, t, body);
  if (op == "UploadPart") return upload_part(req, t, body);
  if (op == "UploadPartCopy") return upload_part_copy(req, t, body);
  if (op == "CompleteMultipartUpload") return complete_multipart(req, t, body);
  if (op == "AbortMultipartUpload") return abort_multipart(req, t);
  return std::unexpected(err::internal(op + " is not implemented"));
}

void JovService::completed(const Request& req, const Response& resp, const ExchangeSummary& summary) {
  QLOG(debug, kJovLog, "request", base::log::kv("method", req.method), base::log::kv("target", req.target),
       base::log::kv("operation", req.operation), base::log::kv("status", resp.status));
  if (options_.record_requests) log_.record(req, resp, summary);
}

// ---------------------------------------------------------------------------------------------
// Set-up

bool JovService::create_space(const JovSpaceSettings& settings) {
  std::lock_guard lock(mutex_);
  auto& spaces = instances_[settings.instance];
  if (settings.space.empty() || spaces.contains(settings.space)) return false;
  auto& rec = spaces[settings.space];
  rec.settings = settings;
  if (rec.settings.name.empty()) rec.settings.name = settings.space;
  rec.created_at = rec.updated_at = now_ms();
  return true;
}

bool JovService::put_file(const std::string& instance, const std::string& space, const std::string& path,
                          std::string data) {
  auto writer = blobs_.writer(data.size());
  if (!writer->write(data)) return false;
  FileRecord rec;
  rec.sums = writer->checksums();
  auto blob = finish_blob(*writer);
  if (!blob) return false;
  rec.blob = *blob;
  rec.etag = file_etag(rec.sums);
  rec.created_at = rec.updated_at = now_ms();
  rec.version_id = next_version_id();
  std::lock_guard lock(mutex_);
  auto sp = find_space(instance, space);
  if (!sp || path_conflict_for_file(**sp, path)) return false;
  auto& files = (*sp)->files;
  if (auto it = files.find(path); it != files.end()) (*sp)->usage -= it->second.sums.size;
  (*sp)->usage += rec.sums.size;
  make_parents(**sp, path, rec.created_at);
  files[path] = std::move(rec);
  return true;
}

std::optional<std::string> JovService::file_data(const std::string& instance, const std::string& space,
                                                 const std::string& path) const {
  BlobPtr blob;
  {
    std::lock_guard lock(mutex_);
    const auto i = instances_.find(instance);
    if (i == instances_.end()) return std::nullopt;
    const auto s = i->second.find(space);
    if (s == i->second.end()) return std::nullopt;
    const auto f = s->second.files.find(path);
    if (f == s->second.files.end()) return std::nullopt;
    blob = f->second.blob;
  }
  std::string out(blob->size(), '\0');
  if (!blob->read(0, std::span<char>(out.data(), out.size()))) return std::nullopt;
  return out;
}

bool JovService::folder_exists(const std::string& instance, const std::string& space, const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto i = instances_.find(instance);
  if (i == instances_.end()) return false;
  const auto s = i->second.find(space);
  return s != i->second.end() && s->second.folders.contains(folder_key(path));
}

std::uint64_t JovService::space_usage(const std::string& instance, const std::string& space) const {
  std::lock_guard lock(mutex_);
  const auto i = instances_.find(instance);
  if (i == instances_.end()) return 0;
  const auto s = i->second.find(space);
  return s == i->second.end() ? 0 : s->second.usage;
}

std::size_t JovService::open_uploads(const std::string& instance, const std::string& space) const {
  std::lock_guard lock(mutex_);
  const auto i = instances_.find(instance);
  if (i == instances_.end()) return 0;
  const auto s = i->second.find(space);
  return s == i->second.end() ? 0 : s->second.uploads.size();
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::expected<SpaceRecord*, JovError> JovService::find_space(const std::string& instance, const std::string& space) {
  const auto i = instances_.find(instance);
  if (i == instances_.end()) return std::unexpected(err::no_such_instance(instance));
  const auto s = i->second.find(space);
  if (s == i->second.end()) return std::unexpected(err::no_such_space(space));
  return &s->second;
}

std::expected<BlobPtr, JovError> JovService::receive(const Request& req, BodyReader& body, Checksums& sums) const {
  constexpr std::size_t kChunk = 1 << 20;
  auto writer = blobs_.writer(req.content_length.value_or(0));
  for (;;) {
    const auto room = writer->prepare(kChunk);
    auto n = body.read(room);
    if (!n) return std::unexpected(err::incomplete_body("the request body broke off: " + n.error()));
    if (*n == 0) break;
    if (!writer->commit(*n)) return std::unexpected(err::internal("cannot store the data"));
  }
  if (req.content_length && writer->checksums().size != *req.content_length) {
    return std::unexpected(err::incomplete_body("the body is shorter than its Content-Length"));
  }
  sums = writer->checksums();
  auto blob = finish_blob(*writer);
  if (!blob) return std::unexpected(err::internal(blob.error()));
  return *blob;
}

std::expected<json::object, JovError> JovService::receive_json(const Request& req, BodyReader& body) const {
  if (req.content_length && *req.content_length > kMaxJsonBody) {
    return std::unexpected(err::invalid_argument("the request body is too large"));
  }
  std::string text;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto n = body.read(chunk);
    if (!n) return std::unexpected(err::incomplete_body("the request body broke off: " + n.error()));
    if (*n == 0) break;
    text.append(chunk.data(), *n);
    if (text.size() > kMaxJsonBody) return std::unexpected(err::invalid_argument("the request body is too large"));
  }
  if (base::trim_ascii_space(text).empty()) return json::object{};
  boost::system::error_code ec;
  auto doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return std::unexpected(JovError{400, "MalformedJson", "the body is not a JSON object"});
  return std::move(doc.as_object());
}

std::string JovService::next_version_id() { return fmt::format("v{:012}", ++id_counter_); }

std::string JovService::next_upload_id() {
  return fmt::format("up-{:x}-{}", static_cast<std::uint64_t>(now_ms()), ++id_counter_);
}

}  // namespace qoz::emulator::jov
