#include "emulator/service.hpp"

#include <arpa/inet.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {
namespace json = boost::json;

namespace {

constexpr std::string_view kServiceLog = "qoz_emulator::service";

}  // namespace

bool ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string new_request_id(std::uint64_t counter) {
  return fmt::format("{:016x}{:08x}", std::chrono::duration_cast<std::chrono::microseconds>(
                                          base::system_now().time_since_epoch())
                                          .count(),
                     static_cast<std::uint32_t>(counter));
}

std::string format_rfc3339_ms(SystemTime t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// ---------------------------------------------------------------------------------------------
// Faults

void FaultTable::add(FaultRule rule) {
  Entry e;
  if (!rule.key_regex.empty()) e.key_regex.emplace(rule.key_regex);
  e.rule = std::move(rule);
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(e));
}

void FaultTable::script(std::vector<FaultRule> answers) {
  std::lock_guard lock(mutex_);
  for (auto& a : answers) script_.push_back(std::move(a));
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  script_.clear();
}

std::size_t FaultTable::pending() const {
  std::lock_guard lock(mutex_);
  return rules_.size() + script_.size();
}

std::optional<FaultRule> FaultTable::take(const Request& req) {
  std::lock_guard lock(mutex_);
  if (!script_.empty()) {
    auto rule = std::move(script_.front());
    script_.pop_front();
    return rule;
  }
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    const auto& r = it->rule;
    if (!r.method.empty() && r.method != req.method) continue;
    if (!r.operation.empty() && r.operation != req.operation) continue;
    if (!r.bucket.empty() && r.bucket != req.bucket) continue;
    if (it->key_regex && !std::regex_search(req.key, *it->key_regex)) continue;
    FaultRule out = r;
    if (it->rule.count > 0 && --it->rule.count == 0) rules_.erase(it);
    return out;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Service

Service::Service(EmulatorOptions options, std::unique_ptr<Store> store)
    : options_(std::move(options)), store_(std::move(store)) {
  auth_.credentials = options_.credentials;
  auth_.region = options_.region;
  auth_.max_clock_skew = options_.max_clock_skew;
}

std::expected<void, ServiceError> Service::route(Request& req) const {
  std::string_view path = req.path;
  if (path.empty() || path.front() != '/') return std::unexpected(errors::invalid_argument("bad request target"));
  path.remove_prefix(1);
  std::string bucket;
  bool path_style = false;
  const auto& endpoint = options_.endpoint_host;
  for (const auto& [domain, b] : options_.custom_domains) {
    if (base::iequals_ascii(domain, req.host)) bucket = b;
  }
  if (bucket.empty()) {
    if (ip_literal(req.host) || req.host.empty()) {
      path_style = true;
    } else if (!endpoint.empty() && req.host.size() > endpoint.size() + 1 && req.host.ends_with(endpoint) &&
               req.host[req.host.size() - endpoint.size() - 1] == '.') {
      bucket = req.host.substr(0, req.host.size() - endpoint.size() - 1);
      if (!valid_bucket_name(bucket)) return std::unexpected(errors::invalid_bucket_name(bucket));
    } else if (req.host != endpoint) {
      return std::unexpected(errors::invalid_argument("unknown host " + req.host));
    }
  }
  if (path_style) {
    const auto slash = path.find('/');
    bucket = percent_decode(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (!bucket.empty() && !valid_bucket_name(bucket)) return std::unexpected(errors::invalid_bucket_name(bucket));
  }
  req.bucket = std::move(bucket);
  req.key = percent_decode(path);
  if (req.key.size() > 1024) return std::unexpected(errors::key_too_long(req.key.substr(0, 64) + "…"));
  if (!base::is_valid_utf8(req.key)) return std::unexpected(errors::invalid_argument("the object key is not UTF-8"));

  const auto& m = req.method;
  auto q = [&](std::string_view n) { return req.has_query(n); };
  std::string op;
  if (req.bucket.empty()) {
    op = m == "GET" && req.key.empty() ? "ListBuckets" : "";
  } else if (req.key.empty()) {
    if (m == "HEAD") op = "HeadBucket";
    else if (m == "PUT") op = "CreateBucket";
    else if (m == "DELETE") op = "DeleteBucket";
    else if (m == "POST" && q("delete")) op = "DeleteMultiObjects";
    else if (m == "GET") op = q("versions") ? "ListObjectVersions" : q("uploads") ? "ListMultipartUploads" : "ListObjectsType2";
  } else if (m == "GET") {
    op = q("symlink") ? "GetSymlink" : q("stat") ? "GetFileStatus" : q("tagging") ? "GetObjectTagging" : "GetObject";
  } else if (m == "HEAD") {
    op = "HeadObject";
  } else if (m == "PUT") {
    if (q("symlink")) op = "PutSymlink";
    else if (q("tagging")) op = "PutObjectTagging";
    else if (q("rename")) op = "RenameObject";
    else if (q("uploadId")) op = req.header("x-qoz-copy-source") ? "UploadPartCopy" : "UploadPart";
    else if (req.header("x-qoz-copy-source")) op = "CopyObject";
    else op = "PutObject";
  } else if (m == "POST") {
    if (q("uploads")) op = "CreateMultipartUpload";
    else if (q("uploadId")) op = "CompleteMultipartUpload";
    else if (q("append")) op = "AppendObject";
    else if (q("modify")) op = "ModifyObject";
    else if (q("metadata")) op = "SetObjectMeta";
  } else if (m == "DELETE") {
    op = q("tagging") ? "DeleteObjectTagging" : q("uploadId") ? "AbortMultipartUpload" : "DeleteObject";
  }
  if (op.empty()) return std::unexpected(errors::method_not_allowed("no operation for " + m + " " + req.path));
  req.operation = std::move(op);
  return {};
}

Response Service::error_response(const Request& req, const ServiceError& e) const {
  Response resp;
  resp.status = e.status;
  resp.set("x-qoz-ec", e.ec);
  for (const auto& [n, v] : e.headers) resp.set(n, v);
  if (req.method == "HEAD" || e.status == 304) {
    resp.head = req.method == "HEAD";
    resp.declared_length = 0;
    return resp;
  }
  json::object body{{"Code", e.code},         {"Message", e.message},
                    {"HostId", options_.endpoint_host}, {"Resource", req.path},
                    {"EC", e.ec},             {"Key", e.key.empty() ? req.key : e.key}};
  if (!e.canonical_request.empty()) {
    body["canonical_request"] = e.canonical_request;
    body["StringToSign"] = e.string_to_sign;
    body["SignatureProvided"] = e.signature_provided;
  }
  resp.set("Content-Type", "application/json");
  resp.body = json::serialize(body);
  return resp;
}

void damage_answer(Response& resp, const FaultRule& rule, std::string_view crc64_header) {
  for (const auto& [n, v] : rule.headers) {
    if (rule.repeat_headers) {
      resp.headers.emplace_back(n, v);
    } else {
      resp.set(n, v);
    }
  }
  if (rule.drop_after_run) resp.drop = true;
  resp.truncate_at = rule.truncate_body_at;
  resp.corrupt = rule.corrupt_body;
  if (rule.wrong_crc64) {
    for (auto& [n, v] : resp.headers) {
      if (base::iequals_ascii(n, crc64_header)) v = std::to_string(parse_u64(v).value_or(0) ^ 0x1);
    }
  }
}

Response Service::fault_response(const Request& req, const FaultRule& rule) const {
  Response resp;
  if (rule.status >= 300 && !rule.body) {
    ServiceError e;
    e.status = rule.status;
    e.code = rule.error_code.empty() ? "InjectedFault" : rule.error_code;
    e.ec = rule.error_ec.empty() ? "0001-00000099" : rule.error_ec;
    e.message = "injected fault";
    resp = error_response(req, e);
  } else {
    resp.status = rule.status;
    if (rule.body) resp.body = *rule.body;
    if (req.method == "HEAD") {
      resp.head = true;
      resp.declared_length = resp.body.size();
      resp.body.clear();
    }
    if (!rule.error_ec.empty()) resp.set("x-qoz-ec", rule.error_ec);
  }
  return resp;
}

Response Service::handle(Request& req, BodyReader& body) {
  const auto request_id = new_request_id(++request_counter_);
  Response resp;
  if (options_.enable_control_api && req.path.starts_with("/__emulator/") && ip_literal(req.host)) {
    resp = control(req, body);
  } else if (auto routed = route(req); !routed) {
    resp = error_response(req, routed.error());
  } else {
    auto fault = faults_.take(req);
    HttpServer* server = server_.load(std::memory_order_acquire);
    if (fault && fault->delay.count() > 0 && server != nullptr) server->pause(fault->delay.count());
    if (fault && fault->drop_connection) {
      resp.drop = true;
      return resp;
    }
    if (fault && fault->status != 0) {
      resp = fault_response(req, *fault);
    } else if (auto authed = authenticate(req, req.key, auth_, base::system_now()); !authed) {
      QLOG(info, kServiceLog, "request refused", base::log::kv("operation", req.operation),
           base::log::kv("code", authed.error().code), base::log::kv("message", authed.error().message));
      resp = error_response(req, authed.error());
    } else {
      auto result = dispatch(req, body);
      resp = result ? std::move(*result) : error_response(req, result.error());
    }
    if (fault) damage_answer(resp, *fault, "x-qoz-hash-crc64ecma");
  }
  // A small body left unread (a refusal before the upload was looked at) is read and dropped, so
  // the connection stays usable; a large one, or one the client holds back for "100 Continue",
  // ends the connection instead.
  if (!body.finished() && !req.expect_continue && req.content_length && *req.content_length <= kDrainLimit) {
    std::vector<char> sink(64 * 1024);
    for (;;) {
      auto n = body.read(sink);
      if (!n || *n == 0) break;
    }
  }
  resp.set("x-qoz-request-id", request_id);
  resp.set("x-qoz-id-2", "emu-" + request_id);
  return resp;
}

Service::Result Service::dispatch(Request& req, BodyReader& body) {
  const auto& op = req.operation;
  if (op == "ListBuckets") return list_buckets(req);
  if (op == "CreateBucket") return create_bucket(req);
  if (op == "HeadBucket") return head_bucket(req);
  if (op == "DeleteBucket") return delete_bucket(req);
  if (op == "GetObject") return get_object(req, false);
  if (op == "HeadObject") return get_object(req, true);
  if (op == "PutObject") return put_object(req, body);
  if (op == "DeleteObject") return delete_object(req);
  if (op == "CopyObject") return copy_object(req);
  if (op == "AppendObject") return append_object(req, body, false);
  if (op == "ModifyObject") return append_object(req, body, true);
  if (op == "RenameObject") return rename_object(req);
  if (op == "SetObjectMeta") return set_object_meta(req);
  if (op == "GetFileStatus") return get_file_status(req);
  if (op == "PutSymlink") return put_symlink(req);
  if (op == "GetSymlink") return get_symlink(req);
  if (op == "GetObjectTagging") return get_tagging(req);
  if (op == "PutObjectTagging") return put_tagging(req, body);
  if (op == "DeleteObjectTagging") return delete_tagging(req);
  if (op == "ListObjectsType2") return list_objects_v2(req);
  if (op == "ListObjectVersions") return list_object_versions(req);
  if (op == "DeleteMultiObjects") return delete_multi_objects(req, body);
  if (op == "CreateMultipartUpload") return create_multipart(req);
  if (op == "UploadPart") return upload_part(req, body);
  if (op == "UploadPartCopy") return upload_part_copy(req);
  if (op == "CompleteMultipartUpload") return complete_multipart(req, body);
  if (op == "AbortMultipartUpload") return abort_multipart(req);
  if (op == "ListMultipartUploads") return list_multipart_uploads(req);
  return std::unexpected(errors::not_implemented(op + " is not implemented"));
}

void Service::completed(const Request& req, const Response& resp, const ExchangeSummary& summary) {
  QLOG(debug, kServiceLog, "request", base::log::kv("method", req.method), base::log::kv("target", req.target),
       base::log::kv("operation", req.operation), base::log::kv("status", resp.status));
  if (options_.record_requests) log_.record(req, resp, summary);
}

}  // namespace qoz::emulator
