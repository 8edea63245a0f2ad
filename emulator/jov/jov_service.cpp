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

constexpr std::string_view kLog = "qoz_emulator::jov";
constexpr std::string_view kTokenPath = "/v2/oauth/token";
constexpr std::size_t kMaxJsonBody = 1 << 20;

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The action suffix of "files/{path}:{action}" and the methods it answers.
struct ActionInfo {
  std::string_view name;
  std::string_view method;
  std::string_view operation;
};
constexpr ActionInfo kActions[] = {
    {"copy", "POST", "CopyFile"},
    {"rename", "POST", "RenameFile"},
    {"meta", "PUT", "SetFileMeta"},
    {"initiateMultipart", "POST", "InitiateMultipartUpload"},
    {"uploadPart", "PUT", "UploadPart"},
    {"uploadPartCopy", "PUT", "UploadPartCopy"},
    {"completeMultipart", "POST", "CompleteMultipartUpload"},
    {"abortMultipart", "DELETE", "AbortMultipartUpload"},
};

const ActionInfo* find_action(std::string_view name) {
  for (const auto& a : kActions) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::optional<std::chrono::system_clock::time_point> parse_x_date(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  return sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
}

bool loopback(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

JovError auth_error(int status, std::string code, std::string message) {
  return JovError{status, std::move(code), std::move(message)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::system_now().time_since_epoch())
      .count();
}

std::string file_etag(const Checksums& sums, std::size_t parts) {
  auto tag = fmt::format("{:016x}{:016x}", sums.crc64, sums.size);
  if (parts > 0) tag += fmt::format("-{}", parts);
  return tag;
}

bool etag_matches(std::string_view condition, const std::string& etag) {
  auto strip = [](std::string_view v) {
    v = trim_ows(v);
    if (v.starts_with("W/")) v.remove_prefix(2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  };
  const auto want = strip(etag);
  while (!condition.empty()) {
    const auto comma = condition.find(',');
    const auto item = trim_ows(condition.substr(0, comma));
    condition = comma == std::string_view::npos ? std::string_view{} : condition.substr(comma + 1);
    if (item == "*" || strip(item) == want) return true;
  }
  return false;
}

std::string folder_key(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

std::string lowest_parent(std::string_view path) {
  path = std::string_view(path.data(), folder_key(path).size());
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string{} : std::string(path.substr(0, slash));
}

void make_parents(SpaceRecord& space, std::string_view path, std::int64_t now) {
  for (auto parent = lowest_parent(path); !parent.empty(); parent = lowest_parent(parent)) {
    if (space.folders.contains(parent)) break;
    space.folders[parent] = FolderRecord{now, now};
  }
}

std::optional<JovError> path_conflict_for_file(const SpaceRecord& space, const std::string& path) {
  if (space.folders.contains(folder_key(path))) return err::path_conflict("a folder exists at " + path);
  for (auto parent = lowest_parent(path); !parent.empty(); parent = lowest_parent(parent)) {
    if (space.files.contains(parent)) return err::path_conflict("the parent " + parent + " is a file");
  }
  return std::nullopt;
}

void file_headers(Response& resp, const FileRecord& rec) {
  resp.set("Content-Type", rec.content_type.empty() ? "application/octet-stream" : rec.content_type);
  resp.set("ETag", rec.etag);
  resp.set("x-jov-file-etag", rec.etag);
  resp.set("x-jov-file-size", std::to_string(rec.sums.size));
  resp.set("x-jov-file-hash-crc64-ecma", std::to_string(rec.sums.crc64));
  resp.set("x-jov-file-hash-crc32c", std::to_string(rec.sums.crc32c));
  resp.set("x-jov-file-created-at", std::to_string(rec.created_at));
  resp.set("x-jov-file-updated-at", std::to_string(rec.updated_at));
  resp.set("x-jov-file-type", "file");
  resp.set("x-jov-file-storage-class", "STANDARD");
  resp.set("x-jov-is-folder", "false");
  resp.set("x-jov-file-is-folder", "false");
  if (!rec.version_id.empty()) resp.set("x-jov-version-id", rec.version_id);
  for (const auto& [k, v] : rec.meta) resp.headers.emplace_back("x-jov-meta-" + k, v);
}

void folder_headers(Response& resp, const FolderRecord& rec) {
  resp.set("Content-Type", "application/x-directory");
  resp.set("x-jov-file-size", "0");
  resp.set("x-jov-file-hash-crc64-ecma", "0");
  resp.set("x-jov-file-created-at", std::to_string(rec.created_at));
  resp.set("x-jov-file-updated-at", std::to_string(rec.updated_at));
  resp.set("x-jov-file-type", "folder");
  resp.set("x-jov-file-storage-class", "STANDARD");
  resp.set("x-jov-is-folder", "true");
  resp.set("x-jov-file-is-folder", "true");
}

Response json_response(int status, const json::object& body) {
  Response resp;
  resp.status = status;
  resp.set("Content-Type", "application/json");
  resp.body = json::serialize(body);
  return resp;
}

namespace err {
JovError no_such_instance(const std::string& i) { return {404, "NoSuchInstance", "instance not found: " + i}; }
JovError no_such_space(const std::string& s) { return {404, "NoSuchSpace", "space not found: " + s}; }
JovError no_such_file(const std::string& p) { return {404, "NoSuchFile", "file not found: " + p}; }
JovError no_such_folder(const std::string& p) { return {404, "NoSuchFolder", "folder not found: " + p}; }
JovError no_such_upload(const std::string& u) { return {404, "NoSuchUpload", "multipart upload not found: " + u}; }
JovError invalid_argument(const std::string& m) { return {400, "InvalidArgument", m}; }
JovError precondition_failed(const std::string& m) { return {412, "PreconditionFailed", m}; }
JovError file_exists(const std::string& p) { return {409, "FileAlreadyExists", "file already exists: " + p}; }
JovError folder_exists(const std::string& p) { return {409, "FolderAlreadyExists", "folder already exists: " + p}; }
JovError folder_not_empty(const std::string& p) { return {409, "FolderNotEmpty", "folder is not empty: " + p}; }
JovError path_conflict(const std::string& m) { return {409, "PathConflict", m}; }
JovError quota_exceeded(std::uint64_t quota) {
  return {403, "QuotaExceeded", fmt::format("the space quota of {} bytes would be exceeded", quota)};
}
JovError invalid_range(const std::string& m) { return {416, "InvalidRange", m}; }
JovError invalid_part(const std::string& m) { return {400, "InvalidPart", m}; }
JovError incomplete_body(const std::string& m) { return {400, "IncompleteBody", m}; }
JovError method_not_allowed(const std::string& m) { return {405, "MethodNotAllowed", m}; }
JovError internal(const std::string& m) { return {500, "InternalError", m}; }
}  // namespace err

// ---------------------------------------------------------------------------------------------
// Service

JovService::JovService(JovEmulatorOptions options) : options_(std::move(options)) {}

std::expected<Target, JovError> JovService::route(Request& req) const {
  const auto& m = req.method;
  if (req.path == kTokenPath) {
    if (m != "POST") return std::unexpected(err::method_not_allowed("the token endpoint takes POST"));
    req.operation = "OAuthToken";
    return Target{};
  }
  // "", "v1", "instances", I, "spaces"[, S[, "files"|"folders"[, path…]]]
  const auto parts = split_path(req.path);
  if (parts.size() < 5 || !parts[0].empty() || parts[1] != "v1" || parts[2] != "instances" || parts[4] != "spaces") {
    return std::unexpected(JovError{404, "NoSuchResource", "no resource at " + req.path});
  }
  Target t;
  t.instance = path_decode(parts[3]);
  if (parts.size() == 5) {
    if (m != "GET") return std::unexpected(err::method_not_allowed(m + " on the space list"));
    req.operation = "ListSpaces";
    req.bucket = t.instance;
    return t;
  }
  t.space = path_decode(parts[5]);
  req.bucket = t.instance + "#" + t.space;
  if (parts.size() == 6) {
    if (m != "GET") return std::unexpected(err::method_not_allowed(m + " on a space"));
    req.operation = "GetSpace";
    return t;
  }
  const auto kind = parts[6];
  // Everything after "files/" or "folders/" is the path, slashes included; it is decoded once.
  const auto prefix_len = static_cast<std::size_t>(kind.data() - req.path.data()) + kind.size();
  std::string_view raw_rest = std::string_view(req.path).substr(prefix_len);
  const bool has_rest = raw_rest.starts_with('/');
  if (has_rest) raw_rest.remove_prefix(1);
  if (kind == "files" && !has_rest) {
    if (m != "GET") return std::unexpected(err::method_not_allowed(m + " on the file list"));
    req.operation = "ListFiles";
    return t;
  }
  if (!has_rest || (kind != "files" && kind != "folders")) {
    return std::unexpected(JovError{404, "NoSuchResource", "no resource at " + req.path});
  }
  t.path = path_decode(raw_rest);
  if (!valid_utf8(t.path)) return std::unexpected(err::invalid_argument("the path is not UTF-8"));
  if (kind == "folders") {
    if (m == "DELETE") req.operation = "DeleteFolder";
    else if (m == "POST") req.operation = "RenameFolder";  // or CreateFolder, decided by the body
    else return std::unexpected(err::method_not_allowed(m + " on a folder"));
    req.key = t.path;
    return t;
  }
  // A ":action" suffix of the last segment, when the method fits it; otherwise it is part of the name.
  const auto colon = t.path.rfind(':');
  const auto slash = t.path.rfind('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    if (const auto* a = find_action(std::string_view(t.path).substr(colon + 1)); a && a->method == m) {
      t.action = std::string(a->name);
      t.path.resize(colon);
      req.operation = std::string(a->operation);
    }
  }
  if (req.operation.empty()) {
    if (m == "GET") req.operation = "GetFile";
    else if (m == "HEAD") req.operation = "HeadFile";
    else if (m == "POST" || m == "PUT") req.operation = "PutFile";
    else if (m == "DELETE") req.operation = "DeleteFile";
    else return std::unexpected(err::method_not_allowed(m + " on a file"));
  }
  if (t.path.empty()) return std::unexpected(err::invalid_argument("empty file path"));
  req.key = t.path;
  return t;
}

std::expected<void, JovError> JovService::authenticate(const Request& req) const {
  const bool signatures = !options_.secret_access_key.empty();
  const bool bearer = !options_.refresh_token.empty();
  if (!signatures && !bearer) return {};
  const auto* auth = req.header("Authorization");
  if (auth == nullptr) return std::unexpected(auth_error(401, "AccessDenied", "the request is not authenticated"));
  const std::string_view value = *auth;
  if (const auto blank = value.find(' '); blank != std::string_view::npos && iequals(value.substr(0, blank), "Bearer")) {
    if (!bearer) return std::unexpected(auth_error(401, "InvalidToken", "bearer tokens are not accepted"));
    const auto token = std::string(trim_ows(value.substr(blank + 1)));
    std::lock_guard lock(mutex_);
    const auto it = access_tokens_.find(token);
    if (it == access_tokens_.end()) return std::unexpected(auth_error(401, "InvalidToken", "unknown access token"));
    if (it->second <= base::steady_now()) {
      return std::unexpected(auth_error(401, "TokenExpired", "the access token has expired"));
    }
    return {};
  }
  if (!signatures) return std::unexpected(auth_error(401, "AccessDenied", "signed requests are not accepted"));
  AuthorizationHeader parsed;
  if (!parse_authorization(value, parsed)) {
    return std::unexpected(auth_error(403, "AuthorizationHeaderMalformed", "cannot read the Authorization header"));
  }
  if (parsed.access_key_id != options_.access_key_id) {
    return std::unexpected(auth_error(403, "InvalidAccessKeyId", "unknown access key id " + parsed.access_key_id));
  }
  if (parsed.service != kServiceWord || (!options_.region.empty() && parsed.region != options_.region)) {
    return std::unexpected(auth_error(403, "AuthorizationHeaderMalformed",
                                      "unexpected credential scope " + parsed.region + "/" + parsed.service));
  }
  const auto* x_date = req.header("x-date");
  if (x_date == nullptr) return std::unexpected(auth_error(403, "AccessDenied", "the x-date header is missing"));
  if (!x_date->starts_with(parsed.date) || parsed.date.size() != 8) {
    return std::unexpected(auth_error(403, "AuthorizationHeaderMalformed", "the scope date is not the x-date's"));
  }
  const auto when = parse_x_date(*x_date);
  if (!when) return std::unexpected(auth_error(403, "AccessDenied", "unreadable x-date " + *x_date));
  if (options_.max_clock_skew.count() > 0) {
    const auto skew = std::chrono::abs(base::system_now() - *when);
    if (skew > options_.max_clock_skew) {
      return std::unexpected(auth_error(403, "RequestTimeTooSkewed", "x-date is too far from the server time"));
    }
  }
  if (!options_.security_token.empty() && req.header_or("x-security-token") != options_.security_token) {
    return std::unexpected(auth_error(403, "InvalidSecurityToken", "the security token is missing or wrong"));
  }
  // The path decoded once is what the client signed; the canonical form encodes it again.
  const auto decoded_path = path_decode(req.path);
  const auto canonical = canonical_request(req.method, decoded_path, req.raw_query, req.headers,
                                           unsigned_payload_hash());
  if (canonical.signed_headers != parsed.signed_headers) {
    return std::unexpected(auth_error(403, "SignatureDoesNotMatch",
                                      "signed headers differ: expected " + canonical.signed_headers + ", got " +
                                          parsed.signed_headers + "; canonical request:\n" + canonical.text));
  }
  const auto to_sign = string_to_sign(*x_date, parsed.region, canonical.text);
  if (signature(options_.secret_access_key, *x_date, parsed.region, to_sign) != parsed.signature) {
    return std::unexpected(auth_error(403, "SignatureDoesNotMatch",
                                      "the signature does not match; canonical request:\n" + canonical.text));
  }
  return {};
}

Response JovService::error_response(const Request& req, const JovError& e, const std::string& request_id) const {
  Response resp;
  resp.status = e.status;
  if (req.method == "HEAD") {
    resp.head = true;
    resp.declared_length = 0;
    resp.set("x-jov-error-code", e.code);
    return resp;
  }
  json::object inner{{"Code", e.code}, {"Message", e.message}, {"RequestId", request_id}};
  resp = json_response(e.status, json::object{{"Error", std::move(inner)}});
  return resp;
}

Response JovService::fault_response(const Request& req, const FaultRule& rule, const std::string& request_id) const {
  if (rule.status >= 300 && !rule.body) {
    return error_response(req, JovError{rule.status, rule.error_code.empty() ? "InjectedFault" : rule.error_code,
                                        "injected fault"},
                          request_id);
  }
  Response resp;
  resp.status = rule.status;
  if (rule.body) resp.body = *rule.body;
  if (req.method == "HEAD") {
    resp.head = true;
    resp.declared_length = resp.body.size();
    resp.body.clear();
  }
  return resp;
}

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
    if (fault && fault->delay.count() > 0 && server_ != nullptr) server_->pause(fault->delay.count());
    if (fault && fault->drop_connection) {
      resp.drop = true;
      return resp;
    }
    if (fault && fault->status != 0) {
      resp = fault_response(req, *fault, request_id);
    } else if (auto authed = req.operation == "OAuthToken" ? std::expected<void, JovError>{} : authenticate(req);
               !authed) {
      QLOG(info, kLog, "request refused", base::log::kv("operation", req.operation),
           base::log::kv("code", authed.error().code), base::log::kv("message", authed.error().message));
      resp = error_response(req, authed.error(), request_id);
    } else {
      auto result = dispatch(req, *target, body);
      resp = result ? std::move(*result) : error_response(req, result.error(), request_id);
    }
    if (fault) {
      damage_answer(resp, *fault, "x-jov-file-hash-crc64-ecma");
      if (fault->wrong_crc64 && !resp.blob && !resp.body.empty()) {
        boost::system::error_code ec;
        auto doc = json::parse(resp.body, ec);
        if (!ec && doc.is_object()) {
          if (auto* crc = doc.as_object().if_contains("HashCrc64Ecma"); crc && crc->is_uint64()) {
            *crc = crc->as_uint64() ^ 0x1;
          } else if (crc && crc->is_int64()) {
            *crc = static_cast<std::uint64_t>(crc->as_int64()) ^ 0x1;
          }
          resp.body = json::serialize(doc);
        }
      }
    }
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
  QLOG(debug, kLog, "request", base::log::kv("method", req.method), base::log::kv("target", req.target),
       base::log::kv("operation", req.operation), base::log::kv("status", resp.status));
  if (options_.record_requests) log_.record(req, resp, summary);
}

// ---------------------------------------------------------------------------------------------
// Token endpoint

JovService::Result JovService::oauth_token(const Request& req, BodyReader& body) {
  auto doc = receive_json(req, body);
  if (!doc) return std::unexpected(doc.error());
  auto text = [&](std::string_view key) -> std::string {
    const auto* v = doc->if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string{};
  };
  if (text("grant_type") != "refresh_token") {
    return json_response(400, json::object{{"error", "unsupported_grant_type"},
                                           {"error_description", "only refresh_token is supported"}});
  }
  if (options_.refresh_token.empty() || text("refresh_token") != options_.refresh_token) {
    return json_response(400, json::object{{"error", "invalid_grant"},
                                           {"error_description", "the refresh token is not valid"}});
  }
  const auto lifetime = options_.access_token_lifetime;
  json::object answer{{"access_token", issue_access_token(lifetime)}, {"refresh_token", options_.refresh_token}};
  if (!options_.omit_expires_in) answer["expires_in"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, lifetime.count()));
  answer["token_type"] = "Bearer";
  ++tokens_issued_;
  return json_response(200, answer);
}

std::string JovService::issue_access_token(std::chrono::seconds lifetime) {
  auto token = fmt::format("at-{:016x}-{}", static_cast<std::uint64_t>(now_ms()), ++id_counter_);
  const auto now = base::steady_now();
  std::lock_guard lock(mutex_);
  std::erase_if(access_tokens_, [&](const auto& entry) { return entry.second + std::chrono::hours(1) < now; });
  access_tokens_[token] = now + lifetime;
  return token;
}

void JovService::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  const auto now = base::steady_now();
  for (auto& [token, expiry] : access_tokens_) expiry = std::min(expiry, now);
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
  if (trim_ows(text).empty()) return json::object{};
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
