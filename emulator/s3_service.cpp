// Routing, signatures, error bodies and the operations of the S3 dialect.
#include "emulator/s3_service.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "emulator/request_body.hpp"
#include "emulator/service.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {
namespace {

constexpr std::string_view kS3Log = "qoz_emulator::s3";
constexpr std::size_t kReceiveChunk = 4 << 20;
constexpr std::size_t kSmallBodyLimit = 4 << 20;
constexpr std::size_t kMaxUserMetaBytes = 8 * 1024;

const SignatureDialect& s3_dialect() {
  static const SignatureDialect dialect{.algorithm = "AWS4-HMAC-SHA256",
                                        .service = "s3",
                                        .terminator = "aws4_request",
                                        .key_prefix = "AWS4",
                                        .header_prefix = "x-amz-",
                                        .query_prefix = "X-Amz-",
                                        .header_payload_hash = true,
                                        .sort_query_values = true};
  return dialect;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> xml_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const auto semi = text.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    const auto entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity.starts_with('#')) {
      const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
      const auto digits = std::string(entity.substr(hex ? 2 : 1));
      if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos ||
          digits.size() > 6) {
        return std::nullopt;
      }
      const auto cp = static_cast<std::uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
      if (cp == 0 || cp > 0x10FFFF) return std::nullopt;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      return std::nullopt;
    }
    i = semi;
  }
  return out;
}

// The inner texts of every <tag>…</tag> in `xml`, in order (the request bodies here are flat
// enough for this: Delete/Object/Key and CompleteMultipartUpload/Part/{PartNumber,ETag}).
std::vector<std::string_view> xml_elements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> out;
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  for (auto pos = xml.find(open); pos != std::string_view::npos; pos = xml.find(open, pos)) {
    const auto begin = pos + open.size();
    const auto end = xml.find(close, begin);
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(begin, end - begin));
    pos = end + close.size();
  }
  return out;
}

std::string iso8601_ms(SystemTime t) { return format_rfc3339_ms(t); }

std::string query_or(const Request& req, std::string_view name, std::string fallback = {}) {
  const auto* v = req.query_value(name);
  return v ? *v : fallback;
}

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kXmlns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

Response xml_response(std::string body) {
  Response resp;
  resp.set("Content-Type", "application/xml");
  resp.body = std::string(kXmlHead) + body;
  return resp;
}

ServiceError precondition() {
  return errors::precondition_failed("At least one of the pre-conditions you specified did not hold");
}

}  // namespace

S3Service::S3Service(S3Settings settings, Store& store) : settings_(std::move(settings)), store_(store) {}

// ---------------------------------------------------------------------------------------------
// Routing

std::expected<void, ServiceError> S3Service::route(Request& req, std::string& canonical_uri) const {
  std::string_view path = req.path;
  if (path.empty() || path.front() != '/') return std::unexpected(errors::invalid_argument("bad request target"));
  // The signature covers the whole path as the client sent it, each segment encoded once.
  canonical_uri = uri_encode(percent_decode(path), "/");
  path.remove_prefix(1);
  std::string bucket;
  const auto& endpoint = settings_.endpoint_host;
  bool path_style = false;
  if (ip_literal(req.host) || req.host.empty() || req.host == endpoint) {
    path_style = true;
  } else if (!endpoint.empty() && req.host.size() > endpoint.size() + 1 && req.host.ends_with(endpoint) &&
             req.host[req.host.size() - endpoint.size() - 1] == '.') {
    bucket = req.host.substr(0, req.host.size() - endpoint.size() - 1);
    if (!valid_bucket_name(bucket)) return std::unexpected(errors::invalid_bucket_name(bucket));
  } else {
    return std::unexpected(errors::invalid_argument("unknown host " + req.host));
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
  const bool copy = req.header("x-amz-copy-source") != nullptr;
  std::string op;
  if (req.bucket.empty()) {
    op = m == "GET" && req.key.empty() ? "ListBuckets" : "";
  } else if (req.key.empty()) {
    if (m == "HEAD") op = "HeadBucket";
    else if (m == "PUT" && req.query.empty()) op = "CreateBucket";
    else if (m == "POST" && q("delete")) op = "DeleteObjects";
    else if (m == "GET" && !q("versions") && !q("uploads") && !q("acl") && !q("policy") && !q("location") &&
             !q("versioning") && !q("tagging") && !q("lifecycle") && !q("cors")) {
      op = query_or(req, "list-type") == "2" ? "ListObjectsV2" : "ListObjects";
    }
  } else if (m == "GET") {
    if (q("uploadId")) op = "ListParts";
    else if (!q("acl") && !q("tagging") && !q("torrent") && !q("attributes") && !q("retention")) op = "GetObject";
  } else if (m == "HEAD") {
    op = "HeadObject";
  } else if (m == "PUT") {
    if (q("uploadId")) op = copy ? "UploadPartCopy" : "UploadPart";
    else if (q("acl") || q("tagging") || q("retention") || q("legal-hold")) op = "";
    else op = copy ? "CopyObject" : "PutObject";
  } else if (m == "POST") {
    if (q("uploads")) op = "CreateMultipartUpload";
    else if (q("uploadId")) op = "CompleteMultipartUpload";
  } else if (m == "DELETE") {
    op = q("uploadId") ? "AbortMultipartUpload" : q("tagging") ? "" : "DeleteObject";
  }
  if (op.empty()) return std::unexpected(errors::not_implemented(m + " " + req.target + " is not served by the S3 dialect"));
  req.operation = std::move(op);
  return {};
}

Response S3Service::error_response(const Request& req, const ServiceError& e, const std::string& request_id) const {
  Response resp;
  resp.status = e.status;
  for (const auto& [n, v] : e.headers) {
    if (!base::ascii_lower(n).starts_with("x-qoz-")) resp.set(n, v);
  }
  if (req.method == "HEAD" || e.status == 304) {
    resp.head = req.method == "HEAD";
    resp.declared_length = 0;
    return resp;
  }
  std::string body = fmt::format("<Error><Code>{}</Code><Message>{}</Message>", xml_escape(e.code), xml_escape(e.message));
  if (!req.bucket.empty()) body += fmt::format("<BucketName>{}</BucketName>", xml_escape(req.bucket));
  const auto& key = e.key.empty() ? req.key : e.key;
  if (!key.empty()) body += fmt::format("<Key>{}</Key>", xml_escape(key));
  if (!e.canonical_request.empty()) {
    body += fmt::format("<CanonicalRequest>{}</CanonicalRequest><StringToSign>{}</StringToSign>"
                        "<SignatureProvided>{}</SignatureProvided>",
                        xml_escape(e.canonical_request), xml_escape(e.string_to_sign), xml_escape(e.signature_provided));
  }
  body += fmt::format("<Resource>{}</Resource><RequestId>{}</RequestId></Error>", xml_escape(req.path), request_id);
  auto out = xml_response(std::move(body));
  out.status = resp.status;
  out.headers.insert(out.headers.end(), resp.headers.begin(), resp.headers.end());
  return out;
}

Response S3Service::handle(Request& req, BodyReader& body) {
  const auto request_id = new_request_id(++request_counter_);
  Response resp;
  std::string canonical_uri;
  if (auto routed = route(req, canonical_uri); !routed) {
    resp = error_response(req, routed.error(), request_id);
  } else if (auto authed = authenticate_as(req, canonical_uri, settings_.auth, base::system_now(), s3_dialect());
             !authed) {
    QLOG(info, kS3Log, "request refused", base::log::kv("operation", req.operation),
         base::log::kv("code", authed.error().code), base::log::kv("message", authed.error().message));
    resp = error_response(req, authed.error(), request_id);
  } else {
    auto result = dispatch(req, body, *authed);
    resp = result ? std::move(*result) : error_response(req, result.error(), request_id);
  }
  // As on the qoz side: a small unread body is drained so the connection stays usable.
  if (!body.finished() && !req.expect_continue && req.content_length && *req.content_length <= kDrainLimit) {
    std::vector<char> sink(64 * 1024);
    for (;;) {
      auto n = body.read(sink);
      if (!n || *n == 0) break;
    }
  }
  resp.set("x-amz-request-id", request_id);
  resp.set("x-amz-id-2", "emu-" + request_id);
  return resp;
}

void S3Service::completed(const Request& req, const Response& resp, const ExchangeSummary&) {
  QLOG(debug, kS3Log, "request", base::log::kv("method", req.method), base::log::kv("target", req.target),
       base::log::kv("operation", req.operation), base::log::kv("status", resp.status));
}

S3Service::Result S3Service::dispatch(Request& req, BodyReader& body, const std::string& payload_hash) {
  const auto& op = req.operation;
  if (op == "CreateBucket") return create_bucket(req, body, payload_hash);
  if (op != "ListBuckets" && !store_.bucket(req.bucket)) return std::unexpected(errors::no_such_bucket(req.bucket));
  if (op == "ListBuckets") return list_buckets();
  if (op == "HeadBucket") return head_bucket(req);
  if (op == "ListObjectsV2") return list_objects(req, true);
  if (op == "ListObjects") return list_objects(req, false);
  if (op == "GetObject") return get_object(req, false);
  if (op == "HeadObject") return get_object(req, true);
  if (op == "PutObject") return put_object(req, body, payload_hash);
  if (op == "CopyObject") return copy_object(req);
  if (op == "DeleteObject") return delete_object(req);
  if (op == "DeleteObjects") return delete_objects(req, body, payload_hash);
  if (op == "CreateMultipartUpload") return create_multipart(req);
  if (op == "UploadPart") return upload_part(req, body, payload_hash);
  if (op == "UploadPartCopy") return upload_part_copy(req);
  if (op == "CompleteMultipartUpload") return complete_multipart(req, body, payload_hash);
  if (op == "AbortMultipartUpload") return abort_multipart(req);
  if (op == "ListParts") return list_parts(req);
  return std::unexpected(errors::not_implemented(op + " is not implemented"));
}

// ---------------------------------------------------------------------------------------------
// Bodies

std::expected<BlobPtr, ServiceError> S3Service::receive(const Request& req, BodyReader& body,
                                                        const std::string& payload_hash, Checksums& sums,
                                                        std::string& md5_hex) {
  // The MD5 is always taken: S3 clients compare a single-part ETag with the MD5 of what they
  // sent, so this dialect's ETags are MD5s as theirs are.
  const auto* md5_header = req.header("Content-MD5");
  std::optional<base::Md5> md5;
  md5.emplace();
  std::optional<base::Sha256> sha;
  if (payload_hash != "UNSIGNED-PAYLOAD") sha.emplace();
  auto writer = store_.blobs().writer(req.content_length.value_or(0));
  for (;;) {
    const auto room = writer->prepare(kReceiveChunk);
    auto n = body.read(room);
    if (!n) return std::unexpected(errors::incomplete_body("the request body broke off: " + n.error()));
    if (*n == 0) break;
    const std::string_view got(room.data(), *n);
    if (md5) md5->update(got);
    if (sha) sha->update(got);
    if (!writer->commit(*n)) return std::unexpected(errors::internal("cannot store the object data"));
  }
  if (req.content_length && writer->checksums().size != *req.content_length) {
    return std::unexpected(errors::incomplete_body("the body is shorter than its Content-Length"));
  }
  const auto digest = md5->finish();
  md5_hex = base::hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
  if (md5_header) {
    if (base::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) !=
        base::trim_ascii_space(*md5_header)) {
      return std::unexpected(errors::bad_digest("The Content-MD5 you specified did not match what we received."));
    }
  }
  if (sha && base::hex_lower(sha->finish()) != payload_hash) {
    auto e = errors::bad_digest("The provided 'x-amz-content-sha256' header does not match what was computed.");
    e.code = "XAmzContentSHA256Mismatch";
    return std::unexpected(e);
  }
  sums = writer->checksums();
  auto blob = finish_blob(*writer);
  if (!blob) return std::unexpected(errors::internal(blob.error()));
  return *blob;
}

std::expected<std::string, ServiceError> S3Service::receive_small(const Request& req, BodyReader& body,
                                                                  const std::string& payload_hash) {
  auto received = emulator::receive_small(req, body, kSmallBodyLimit);
  if (!received) return received;
  std::string text = std::move(*received);
  if (payload_hash != "UNSIGNED-PAYLOAD" && base::hex_lower(base::sha256(text)) != payload_hash) {
    auto e = errors::bad_digest("The provided 'x-amz-content-sha256' header does not match what was computed.");
    e.code = "XAmzContentSHA256Mismatch";
    return std::unexpected(e);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Buckets and listings

S3Service::Result S3Service::list_buckets() {
  std::string body = fmt::format("<ListAllMyBucketsResult{}><Owner><ID>emulator</ID><DisplayName>emulator</DisplayName>"
                                 "</Owner><Buckets>",
                                 kXmlns);
  for (const auto& b : store_.buckets()) {
    body += fmt::format("<Bucket><Name>{}</Name><CreationDate>{}</CreationDate></Bucket>", xml_escape(b.name),
                        iso8601_ms(b.created));
  }
  body += "</Buckets></ListAllMyBucketsResult>";
  return xml_response(std::move(body));
}

// Clients that mount a bucket often "create" it first and take "already yours" as success; a
// new name makes a flat bucket. The location constraint in the body is read and not checked.
S3Service::Result S3Service::create_bucket(const Request& req, BodyReader& body, const std::string& payload_hash) {
  if (auto text = receive_small(req, body, payload_hash); !text) return std::unexpected(text.error());
  if (store_.bucket(req.bucket)) {
    auto e = errors::bucket_exists(req.bucket);
    e.code = "BucketAlreadyOwnedByYou";
    e.message = "Your previous request to create the named bucket succeeded and you already own it.";
    return std::unexpected(e);
  }
  BucketInfo info;
  info.name = req.bucket;
  info.created = base::system_now();
  if (auto made = store_.create_bucket(std::move(info)); !made) return std::unexpected(made.error());
  Response resp;
  resp.set("Location", "/" + req.bucket);
  return resp;
}

S3Service::Result S3Service::head_bucket(const Request&) {
  Response resp;
  resp.head = true;
  resp.declared_length = 0;
  return resp;
}

S3Service::Result S3Service::list_objects(const Request& req, bool v2) {
  const std::string prefix = query_or(req, "prefix"), delimiter = query_or(req, "delimiter");
  const bool url_encoding = query_or(req, "encoding-type") == "url";
  if (req.has_query("encoding-type") && !url_encoding) {
    return std::unexpected(errors::invalid_argument("encoding-type must be url"));
  }
  std::int64_t max_keys = 1000;
  if (req.has_query("max-keys")) {
    const auto n = parse_i64(query_or(req, "max-keys"));
    if (!n || *n < 0) return std::unexpected(errors::invalid_argument("max-keys must be a number from 0"));
    max_keys = std::min<std::int64_t>(*n, 1000);
  }
  // Where the page starts: after this key or common prefix.
  std::string after;
  const std::string token = query_or(req, "continuation-token");
  if (v2 && req.has_query("continuation-token")) {
    const auto decoded = base::base64_decode(token);
    if (!decoded || decoded->empty()) return std::unexpected(errors::invalid_argument("The continuation token provided is incorrect"));
    after = *decoded;
  } else if (v2) {
    after = query_or(req, "start-after");
  } else {
    after = query_or(req, "marker");
  }
  auto enc = [&](std::string_view text) { return xml_escape(url_encoding ? uri_encode(text, "/") : std::string(text)); };

  std::string contents, prefixes, last_emitted;
  std::int64_t count = 0;
  bool truncated = false;
  auto scanned = store_.scan(req.bucket, [&](const Store::Objects& objects) {
    auto it = objects.lower_bound(std::max(prefix, after));
    std::string last_prefix;
    // A marker that is a common prefix of this listing skips every key under it.
    const bool after_is_prefix = !delimiter.empty() && after.size() > prefix.size() && after.starts_with(prefix) &&
                                 after.ends_with(delimiter) &&
                                 after.find(delimiter, prefix.size()) == after.size() - delimiter.size();
    for (; it != objects.end() && it->first.starts_with(prefix); ++it) {
      const auto& key = it->first;
      if (!after.empty() && key <= after) continue;
      if (after_is_prefix && key.starts_with(after)) continue;
      std::string common;
      if (!delimiter.empty()) {
        const auto d = key.find(delimiter, prefix.size());
        if (d != std::string::npos) common = key.substr(0, d + delimiter.size());
      }
      if (!common.empty() && common == last_prefix) continue;
      if (count == max_keys) {
        truncated = true;
        break;
      }
      ++count;
      if (!common.empty()) {
        last_prefix = common;
        last_emitted = common;
        prefixes += fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", enc(common));
      } else {
        last_emitted = key;
        const auto& rec = *it->second;
        contents += fmt::format("<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>{}</ETag>"
                                "<Size>{}</Size><StorageClass>{}</StorageClass>{}</Contents>",
                                enc(key), iso8601_ms(rec.last_modified), xml_escape(rec.etag), rec.sums.size,
                                xml_escape(rec.meta.storage_class.empty() ? "STANDARD" : rec.meta.storage_class),
                                v2 ? "" : "<Owner><ID>emulator</ID><DisplayName>emulator</DisplayName></Owner>");
      }
    }
  });
  if (!scanned) return std::unexpected(scanned.error());

  std::string body = fmt::format("<ListBucketResult{}><Name>{}</Name><Prefix>{}</Prefix>", kXmlns,
                                 xml_escape(req.bucket), enc(prefix));
  if (!delimiter.empty()) body += fmt::format("<Delimiter>{}</Delimiter>", enc(delimiter));
  body += fmt::format("<MaxKeys>{}</MaxKeys>", max_keys);
  if (url_encoding) body += "<EncodingType>url</EncodingType>";
  body += fmt::format("<IsTruncated>{}</IsTruncated>", truncated ? "true" : "false");
  if (v2) {
    body += fmt::format("<KeyCount>{}</KeyCount>", count);
    if (req.has_query("continuation-token")) body += fmt::format("<ContinuationToken>{}</ContinuationToken>", xml_escape(token));
    if (req.has_query("start-after")) body += fmt::format("<StartAfter>{}</StartAfter>", enc(query_or(req, "start-after")));
    if (truncated) body += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", base::base64_encode(last_emitted));
  } else {
    body += fmt::format("<Marker>{}</Marker>", enc(after));
    if (truncated && !delimiter.empty()) body += fmt::format("<NextMarker>{}</NextMarker>", enc(last_emitted));
  }
  body += contents + prefixes + "</ListBucketResult>";
  return xml_response(std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Objects

void S3Service::object_headers(Response& resp, const ObjectRecord& rec) const {
  resp.set("ETag", rec.etag);
  resp.set("Last-Modified", base::format_http_date(rec.last_modified));
  resp.set("Content-Type", rec.meta.content_type.empty() ? "application/octet-stream" : rec.meta.content_type);
  auto opt = [&](const char* name, const std::string& value) {
    if (!value.empty()) resp.set(name, value);
  };
  opt("Cache-Control", rec.meta.cache_control);
  opt("Content-Disposition", rec.meta.content_disposition);
  opt("Content-Encoding", rec.meta.content_encoding);
  opt("Content-Language", rec.meta.content_language);
  opt("Expires", rec.meta.expires);
  if (!rec.meta.storage_class.empty() && rec.meta.storage_class != "STANDARD") {
    resp.set("x-amz-storage-class", rec.meta.storage_class);
  }
  for (const auto& [n, v] : rec.meta.user_meta) resp.headers.emplace_back("x-amz-meta-" + n, v);
}

S3Service::Result S3Service::get_object(const Request& req, bool head) {
  auto found = store_.get(req.bucket, req.key);
  if (!found) return std::unexpected(found.error());
  const ObjectPtr rec = *found;
  if (rec->object_type == "Symlink") {
    return std::unexpected(errors::not_implemented("symbolic links are not served by the S3 dialect"));
  }
  if (const auto* im = req.header("If-Match"); im && !etag_matches(*im, rec->etag)) return std::unexpected(precondition());
  if (const auto* ius = req.header("If-Unmodified-Since")) {
    const auto t = base::parse_http_date(*ius);
    if (t && std::chrono::floor<std::chrono::seconds>(rec->last_modified) > *t) return std::unexpected(precondition());
  }
  if (const auto* inm = req.header("If-None-Match"); inm && etag_matches(*inm, rec->etag)) {
    return std::unexpected(errors::not_modified());
  }
  if (const auto* ims = req.header("If-Modified-Since"); ims && !req.header("If-None-Match")) {
    const auto t = base::parse_http_date(*ims);
    if (t && std::chrono::floor<std::chrono::seconds>(rec->last_modified) <= *t) {
      return std::unexpected(errors::not_modified());
    }
  }
  Response resp;
  object_headers(resp, *rec);
  const auto size = rec->sums.size;
  const auto range = parse_byte_range(req.header("Range"), size);
  if (!range) return std::unexpected(errors::invalid_range("The requested range is not satisfiable"));
  const auto [first, length] = answer_range(resp, *range, size);
  static constexpr std::pair<std::string_view, std::string_view> kOverrides[] = {
      {"response-content-type", "Content-Type"},         {"response-content-language", "Content-Language"},
      {"response-expires", "Expires"},                   {"response-cache-control", "Cache-Control"},
      {"response-content-disposition", "Content-Disposition"}, {"response-content-encoding", "Content-Encoding"}};
  for (const auto& [param, header] : kOverrides) {
    if (const auto* v = req.query_value(param)) resp.set(std::string(header), *v);
  }
  if (head) {
    resp.head = true;
    resp.declared_length = length;
  } else {
    resp.blob = rec->blob;
    resp.offset = first;
    resp.length = length;
  }
  return resp;
}

namespace {

std::expected<HttpMeta, ServiceError> meta_from_s3_headers(const Request& req) {
  HttpMeta m;
  m.content_type = req.header_or("Content-Type");
  m.cache_control = req.header_or("Cache-Control");
  m.content_disposition = req.header_or("Content-Disposition");
  m.content_encoding = req.header_or("Content-Encoding");
  m.content_language = req.header_or("Content-Language");
  m.expires = req.header_or("Expires");
  if (const auto* sc = req.header("x-amz-storage-class")) m.storage_class = *sc;
  std::size_t total = 0;
  for (const auto& [n, v] : req.headers) {
    const auto lower = base::ascii_lower(n);
    if (!lower.starts_with("x-amz-meta-")) continue;
    auto name = lower.substr(11);
    if (name.empty()) return std::unexpected(errors::invalid_argument("empty user metadata name"));
    total += name.size() + v.size();
    m.user_meta.emplace_back(std::move(name), v);
  }
  if (total > kMaxUserMetaBytes) return std::unexpected(errors::metadata_too_large());
  return m;
}

}  // namespace

S3Service::Result S3Service::put_object(const Request& req, BodyReader& body, const std::string& payload_hash) {
  auto meta = meta_from_s3_headers(req);
  if (!meta) return std::unexpected(meta.error());
  Checksums sums;
  std::string md5_hex;
  auto blob = receive(req, body, payload_hash, sums, md5_hex);
  if (!blob) return std::unexpected(blob.error());
  auto rec = std::make_shared<ObjectRecord>();
  rec->key = req.key;
  rec->blob = *blob;
  rec->sums = sums;
  rec->etag = "\"" + md5_hex + "\"";
  rec->last_modified = base::system_now();
  rec->meta = std::move(*meta);
  auto stored = store_.update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
    if (auto ok = check_write_conditions(req, current); !ok) return std::unexpected(ok.error());
    return rec;
  });
  if (!stored) {
    rec->blob->discard_when_unused();
    return std::unexpected(stored.error());
  }
  Response resp;
  resp.set("ETag", rec->etag);
  return resp;
}

std::expected<ObjectPtr, ServiceError> S3Service::copy_source(const Request& req) const {
  std::string_view source = *req.header("x-amz-copy-source");
  if (source.find("?versionId=") != std::string_view::npos) {
    return std::unexpected(errors::not_implemented("object versions are not kept"));
  }
  const auto decoded = percent_decode(source);
  std::string_view s = decoded;
  if (s.starts_with('/')) s.remove_prefix(1);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) {
    return std::unexpected(errors::invalid_argument("x-amz-copy-source must be BUCKET/KEY"));
  }
  auto src = store_.get(std::string(s.substr(0, slash)), std::string(s.substr(slash + 1)));
  if (!src) return std::unexpected(src.error());
  const ObjectPtr& rec = *src;
  if (const auto* v = req.header("x-amz-copy-source-if-match"); v && !etag_matches(*v, rec->etag)) {
    return std::unexpected(precondition());
  }
  if (const auto* v = req.header("x-amz-copy-source-if-none-match"); v && etag_matches(*v, rec->etag)) {
    return std::unexpected(precondition());
  }
  return rec;
}

S3Service::Result S3Service::copy_object(const Request& req) {
  auto src = copy_source(req);
  if (!src) return std::unexpected(src.error());
  const ObjectPtr s = *src;
  const auto directive = req.header_or("x-amz-metadata-directive", "COPY");
  if (directive != "COPY" && directive != "REPLACE") {
    return std::unexpected(errors::invalid_argument("x-amz-metadata-directive must be COPY or REPLACE"));
  }
  auto rec = std::make_shared<ObjectRecord>();
  if (directive == "REPLACE") {
    auto meta = meta_from_s3_headers(req);
    if (!meta) return std::unexpected(meta.error());
    rec->meta = std::move(*meta);
  } else {
    rec->meta = s->meta;
  }
  auto blob = store_.blobs().duplicate(s->blob);
  if (!blob) return std::unexpected(errors::internal(blob.error()));
  rec->key = req.key;
  rec->blob = *blob;
  rec->sums = s->sums;
  rec->etag = s->etag;
  rec->last_modified = base::system_now();
  auto stored = store_.update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
    if (auto ok = check_write_conditions(req, current); !ok) return std::unexpected(ok.error());
    return rec;
  });
  if (!stored) return std::unexpected(stored.error());
  return xml_response(fmt::format("<CopyObjectResult{}><LastModified>{}</LastModified><ETag>{}</ETag></CopyObjectResult>",
                                  kXmlns, iso8601_ms(rec->last_modified), xml_escape(rec->etag)));
}

S3Service::Result S3Service::delete_object(const Request& req) {
  auto removed = store_.update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
    if (!current) return current;
    if (const auto* im = req.header("If-Match"); im && !etag_matches(*im, current->etag)) {
      return std::unexpected(precondition());
    }
    return ObjectPtr{};
  });
  if (!removed) return std::unexpected(removed.error());
  Response resp;
  resp.status = 204;
  return resp;
}

S3Service::Result S3Service::delete_objects(const Request& req, BodyReader& body, const std::string& payload_hash) {
  auto text = receive_small(req, body, payload_hash);
  if (!text) return std::unexpected(text.error());
  if (text->find("<Delete") == std::string::npos) return std::unexpected(errors::malformed_body("expected a Delete element"));
  const bool quiet = [&] {
    const auto q = xml_elements(*text, "Quiet");
    return !q.empty() && base::trim_ascii_space(q.front()) == "true";
  }();
  const auto objects = xml_elements(*text, "Object");
  if (objects.size() > 1000) return std::unexpected(errors::malformed_body("at most 1000 keys per request"));
  std::string result = fmt::format("<DeleteResult{}>", kXmlns);
  for (const auto object : objects) {
    const auto keys = xml_elements(object, "Key");
    const auto key = keys.size() == 1 ? xml_unescape(keys.front()) : std::nullopt;
    if (!key || key->empty()) return std::unexpected(errors::malformed_body("every Object needs one Key"));
    if (key->size() > 1024 || !base::is_valid_utf8(*key)) {
      result += fmt::format("<Error><Key>{}</Key><Code>KeyTooLong</Code><Message>the key is longer than 1024 bytes "
                            "or not UTF-8</Message></Error>",
                            base::is_valid_utf8(*key) ? xml_escape(*key) : std::string{});
      continue;
    }
    auto removed = store_.update(req.bucket, *key, [](const ObjectPtr&) -> std::expected<ObjectPtr, ServiceError> {
      return ObjectPtr{};
    });
    if (!removed) {
      result += fmt::format("<Error><Key>{}</Key><Code>{}</Code><Message>{}</Message></Error>", xml_escape(*key),
                            xml_escape(removed.error().code), xml_escape(removed.error().message));
    } else if (!quiet) {
      result += fmt::format("<Deleted><Key>{}</Key></Deleted>", xml_escape(*key));
    }
  }
  result += "</DeleteResult>";
  return xml_response(std::move(result));
}

// ---------------------------------------------------------------------------------------------
// Multipart

namespace {

std::expected<int, ServiceError> part_number_of(const Request& req) {
  const auto n = parse_i64(query_or(req, "partNumber"));
  if (!n || *n < 1 || *n > 10000) return std::unexpected(errors::invalid_argument("partNumber must be 1 to 10000"));
  return static_cast<int>(*n);
}

}  // namespace

S3Service::Result S3Service::create_multipart(const Request& req) {
  auto meta = meta_from_s3_headers(req);
  if (!meta) return std::unexpected(meta.error());
  UploadRecord upload;
  upload.key = req.key;
  upload.meta = std::move(*meta);
  upload.initiated = base::system_now();
  auto id = store_.create_upload(req.bucket, std::move(upload));
  if (!id) return std::unexpected(id.error());
  return xml_response(fmt::format("<InitiateMultipartUploadResult{}><Bucket>{}</Bucket><Key>{}</Key>"
                                  "<UploadId>{}</UploadId></InitiateMultipartUploadResult>",
                                  kXmlns, xml_escape(req.bucket), xml_escape(req.key), xml_escape(*id)));
}

S3Service::Result S3Service::upload_part(const Request& req, BodyReader& body, const std::string& payload_hash) {
  auto number = part_number_of(req);
  if (!number) return std::unexpected(number.error());
  const auto id = query_or(req, "uploadId");
  if (auto upload = store_.upload(req.bucket, req.key, id); !upload) return std::unexpected(upload.error());
  Checksums sums;
  std::string md5_hex;
  auto blob = receive(req, body, payload_hash, sums, md5_hex);
  if (!blob) return std::unexpected(blob.error());
  PartRecord part{*number, *blob, sums, "\"" + md5_hex + "\"", base::system_now()};
  if (auto stored = store_.put_part(req.bucket, req.key, id, part); !stored) {
    (*blob)->discard_when_unused();
    return std::unexpected(stored.error());
  }
  Response resp;
  resp.set("ETag", part.etag);
  return resp;
}

S3Service::Result S3Service::upload_part_copy(const Request& req) {
  auto number = part_number_of(req);
  if (!number) return std::unexpected(number.error());
  const auto id = query_or(req, "uploadId");
  if (auto upload = store_.upload(req.bucket, req.key, id); !upload) return std::unexpected(upload.error());
  auto src = copy_source(req);
  if (!src) return std::unexpected(src.error());
  const ObjectPtr s = *src;
  std::uint64_t first = 0, length = s->sums.size;
  if (const auto* range = req.header("x-amz-copy-source-range")) {
    std::string_view r = base::trim_ascii_space(*range);
    const auto dash = r.find('-');
    if (!r.starts_with("bytes=") || dash == std::string_view::npos) {
      return std::unexpected(errors::invalid_argument("malformed x-amz-copy-source-range"));
    }
    const auto a = parse_u64(r.substr(6, dash - 6));
    const auto b = parse_u64(r.substr(dash + 1));
    if (!a || !b || *b < *a || *b >= s->sums.size) {
      return std::unexpected(errors::invalid_range("The copy source range is not satisfiable"));
    }
    first = *a;
    length = *b - *a + 1;
  }
  auto writer = store_.blobs().writer(length);
  if (!append_range(*writer, *s->blob, first, first + length)) return std::unexpected(errors::internal("cannot copy the part"));
  const auto sums = writer->checksums();
  auto blob = finish_blob(*writer);
  if (!blob) return std::unexpected(errors::internal(blob.error()));
  PartRecord part{*number, *blob, sums, make_etag(sums), base::system_now()};
  if (auto stored = store_.put_part(req.bucket, req.key, id, part); !stored) return std::unexpected(stored.error());
  return xml_response(fmt::format("<CopyPartResult{}><LastModified>{}</LastModified><ETag>{}</ETag></CopyPartResult>",
                                  kXmlns, iso8601_ms(part.last_modified), xml_escape(part.etag)));
}

namespace {

// S3's multipart ETag: the MD5 of the parts' binary MD5s, then "-" and the part count. A part
// ETag that is not 32 hex digits (none of ours) falls back to its text.
std::string multipart_etag(const std::vector<const PartRecord*>& parts) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  base::Md5 md5;
  for (const auto* p : parts) {
    std::string_view hex = p->etag;
    if (hex.size() >= 2 && hex.front() == '"' && hex.back() == '"') hex = hex.substr(1, hex.size() - 2);
    std::string bytes;
    bool ok = hex.size() == 32;
    for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
      const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
      ok = hi >= 0 && lo >= 0;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    md5.update(ok ? std::string_view(bytes) : hex);
  }
  const auto digest = md5.finish();
  return fmt::format("\"{}-{}\"", base::hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size())),
                     parts.size());
}

}  // namespace

S3Service::Result S3Service::complete_multipart(const Request& req, BodyReader& body, const std::string& payload_hash) {
  const auto id = query_or(req, "uploadId");
  auto upload = store_.upload(req.bucket, req.key, id);
  if (!upload) return std::unexpected(upload.error());
  auto text = receive_small(req, body, payload_hash);
  if (!text) return std::unexpected(text.error());
  std::vector<const PartRecord*> chosen;
  std::int64_t previous = 0;
  for (const auto part : xml_elements(*text, "Part")) {
    const auto numbers = xml_elements(part, "PartNumber");
    const auto etags = xml_elements(part, "ETag");
    const auto number = numbers.size() == 1 ? parse_i64(base::trim_ascii_space(numbers.front())) : std::nullopt;
    const auto etag = etags.size() == 1 ? xml_unescape(base::trim_ascii_space(etags.front())) : std::nullopt;
    if (!number || !etag) return std::unexpected(errors::malformed_body("every Part needs a PartNumber and an ETag"));
    const std::int64_t n = number.value_or(0);
    if (n <= previous) return std::unexpected(errors::invalid_part("the parts are not in ascending order"));
    previous = n;
    const auto it = n > 10000 ? upload->parts.end() : upload->parts.find(static_cast<int>(n));
    if (it == upload->parts.end() || !etag_matches(*etag, it->second.etag)) {
      return std::unexpected(errors::invalid_part(fmt::format("part {} was not uploaded with that ETag", n)));
    }
    chosen.push_back(&it->second);
  }
  if (chosen.empty()) return std::unexpected(errors::malformed_body("no parts to complete"));
  if (settings_.min_part_size > 0) {
    for (std::size_t i = 0; i + 1 < chosen.size(); ++i) {
      if (chosen[i]->sums.size < settings_.min_part_size) {
        return std::unexpected(errors::entity_too_small(fmt::format("part {} is smaller than the minimum", chosen[i]->number)));
      }
    }
  }
  std::vector<BlobFactory::Piece> pieces;
  pieces.reserve(chosen.size());
  for (const auto* p : chosen) pieces.push_back({p->blob, p->sums});
  auto joined = store_.blobs().join(pieces);
  if (!joined) return std::unexpected(errors::internal(joined.error()));
  const auto& [blob, sums] = *joined;
  auto rec = std::make_shared<ObjectRecord>();
  rec->key = req.key;
  rec->blob = blob;
  rec->sums = sums;
  rec->etag = multipart_etag(chosen);
  rec->last_modified = base::system_now();
  rec->meta = upload->meta;
  rec->tags = upload->tags;
  auto stored = store_.update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
    if (auto ok = check_write_conditions(req, current); !ok) return std::unexpected(ok.error());
    return rec;
  });
  if (!stored) {
    rec->blob->discard_when_unused();
    return std::unexpected(stored.error());
  }
  (void)store_.remove_upload(req.bucket, req.key, id);
  return xml_response(fmt::format("<CompleteMultipartUploadResult{}><Location>/{}/{}</Location><Bucket>{}</Bucket>"
                                  "<Key>{}</Key><ETag>{}</ETag></CompleteMultipartUploadResult>",
                                  kXmlns, xml_escape(req.bucket), xml_escape(uri_encode(req.key, "/")),
                                  xml_escape(req.bucket), xml_escape(req.key), xml_escape(rec->etag)));
}

S3Service::Result S3Service::abort_multipart(const Request& req) {
  if (auto removed = store_.remove_upload(req.bucket, req.key, query_or(req, "uploadId")); !removed) {
    return std::unexpected(removed.error());
  }
  Response resp;
  resp.status = 204;
  return resp;
}

S3Service::Result S3Service::list_parts(const Request& req) {
  const auto id = query_or(req, "uploadId");
  auto upload = store_.upload(req.bucket, req.key, id);
  if (!upload) return std::unexpected(upload.error());
  std::int64_t max_parts = 1000;
  if (req.has_query("max-parts")) {
    const auto n = parse_i64(query_or(req, "max-parts"));
    if (!n || *n < 0) return std::unexpected(errors::invalid_argument("max-parts must be a number from 0"));
    max_parts = std::min<std::int64_t>(*n, 1000);
  }
  const auto marker = parse_i64(query_or(req, "part-number-marker", "0")).value_or(0);
  std::string parts;
  std::int64_t count = 0, last = 0;
  bool truncated = false;
  for (auto it = upload->parts.upper_bound(static_cast<int>(std::clamp<std::int64_t>(marker, 0, 10000)));
       it != upload->parts.end(); ++it) {
    if (count == max_parts) {
      truncated = true;
      break;
    }
    ++count;
    last = it->first;
    parts += fmt::format("<Part><PartNumber>{}</PartNumber><LastModified>{}</LastModified><ETag>{}</ETag>"
                         "<Size>{}</Size></Part>",
                         it->first, iso8601_ms(it->second.last_modified), xml_escape(it->second.etag),
                         it->second.sums.size);
  }
  return xml_response(fmt::format("<ListPartsResult{}><Bucket>{}</Bucket><Key>{}</Key><UploadId>{}</UploadId>"
                                  "<PartNumberMarker>{}</PartNumberMarker><NextPartNumberMarker>{}"
                                  "</NextPartNumberMarker><MaxParts>{}</MaxParts><IsTruncated>{}</IsTruncated>"
                                  "<StorageClass>STANDARD</StorageClass>{}</ListPartsResult>",
                                  kXmlns, xml_escape(req.bucket), xml_escape(req.key), xml_escape(id), marker, last,
                                  max_parts, truncated ? "true" : "false", parts));
}

}  // namespace qoz::emulator
