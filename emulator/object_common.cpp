// Helpers that the operations share: receiving bodies, metadata headers, object answer headers.
#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/time.hpp"
#include "emulator/service.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {

namespace {
constexpr std::size_t kReceiveChunk = 4 << 20;
}

std::expected<BlobPtr, ServiceError> Service::receive(const Request& req, BodyReader& body, Checksums& sums) {
  const auto* md5_header = req.header("Content-MD5");
  std::optional<base::Md5> md5;
  if (md5_header) md5.emplace();
  auto writer = store_->blobs().writer(req.content_length.value_or(0));
  for (;;) {
    const auto room = writer->prepare(kReceiveChunk);
    auto n = body.read(room);
    if (!n) return std::unexpected(errors::incomplete_body("the request body broke off: " + n.error()));
    if (*n == 0) break;
    if (md5) md5->update(std::string_view(room.data(), *n));
    if (!writer->commit(*n)) return std::unexpected(errors::internal("cannot store the object data"));
  }
  if (req.content_length && writer->checksums().size != *req.content_length) {
    return std::unexpected(errors::incomplete_body("the body is shorter than its Content-Length"));
  }
  if (md5) {
    const auto digest = md5->finish();
    if (base::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) != base::trim_ascii_space(*md5_header)) {
      return std::unexpected(errors::bad_digest("The Content-MD5 you specified did not match what we received."));
    }
  }
  sums = writer->checksums();
  auto blob = finish_blob(*writer);
  if (!blob) return std::unexpected(errors::internal(blob.error()));
  return *blob;
}

std::expected<HttpMeta, ServiceError> Service::meta_from_headers(const Request& req, bool with_user_meta) const {
  HttpMeta m;
  m.content_type = req.header_or("Content-Type");
  m.cache_control = req.header_or("Cache-Control");
  m.content_disposition = req.header_or("Content-Disposition");
  m.content_encoding = req.header_or("Content-Encoding");
  m.content_language = req.header_or("Content-Language");
  m.expires = req.header_or("Expires");
  m.website_redirect_location = req.header_or("x-qoz-website-redirect-location");
  m.acl = req.header_or("x-qoz-acl");
  if (const auto* sc = req.header("x-qoz-storage-class")) {
    static constexpr std::string_view kClasses[] = {"STANDARD", "IA", "ARCHIVE_FR", "INTELLIGENT_TIERING",
                                                    "COLD_ARCHIVE", "ARCHIVE", "DEEP_COLD_ARCHIVE"};
    if (std::find(std::begin(kClasses), std::end(kClasses), *sc) == std::end(kClasses)) {
      return std::unexpected(errors::invalid_argument("invalid storage class " + *sc));
    }
    m.storage_class = *sc;
  }
  m.sse = req.header_or("x-qoz-server-side-encryption");
  if (!m.sse.empty() && m.sse != "kms" && m.sse != "AES256") {
    return std::unexpected(errors::invalid_argument("invalid server-side encryption " + m.sse));
  }
  m.sse_kms_key_id = req.header_or("x-qoz-server-side-encryption-kms-key-id");
  m.ssec_algorithm = req.header_or("x-qoz-server-side-encryption-customer-algorithm");
  if (!m.ssec_algorithm.empty()) {
    if (m.ssec_algorithm != "AES256") return std::unexpected(errors::invalid_argument("invalid customer key algorithm"));
    if (!m.sse.empty()) return std::unexpected(errors::invalid_argument("both a customer key and server-side encryption"));
    const auto key = base::base64_decode(req.header_or("x-qoz-server-side-encryption-customer-key"));
    m.ssec_key_md5 = req.header_or("x-qoz-server-side-encryption-customer-key-md5");
    if (!key || key->size() != 32) return std::unexpected(errors::invalid_argument("the customer key must be 32 bytes in Base64"));
    const auto digest = base::md5(*key);
    if (base::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) != m.ssec_key_md5) {
      return std::unexpected(errors::invalid_argument("the customer key MD5 does not match the key"));
    }
  }
  if (with_user_meta) {
    std::size_t total = 0;
    for (const auto& [n, v] : req.headers) {
      const auto lower = base::ascii_lower(n);
      if (!lower.starts_with("x-qoz-meta-")) continue;
      for (const char c : v) {
        // The client percent-encodes metadata values; raw bytes outside visible ASCII are refused.
        if ((c < 0x20 || c > 0x7E) && c != '\t') {
          return std::unexpected(errors::invalid_argument("user metadata values must be visible ASCII: " + lower));
        }
      }
      auto name = lower.substr(11);
      total += name.size() + v.size();
      bool replaced = false;
      for (auto& [en, ev] : m.user_meta) {
        if (en == name) {
          ev = v;
          replaced = true;
        }
      }
      if (!replaced) m.user_meta.emplace_back(std::move(name), v);
    }
    if (total > options_.max_user_meta_bytes) return std::unexpected(errors::metadata_too_large());
  }
  return m;
}

void Service::object_headers(Response& resp, const ObjectRecord& rec) const {
  resp.set("ETag", rec.etag);
  resp.set("Last-Modified", base::format_http_date(rec.last_modified));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rec.last_modified.time_since_epoch()).count() %
                  1'000'000'000;
  resp.set("x-qoz-last-modified-ns", std::to_string(ns));
  resp.set("x-qoz-hash-crc64ecma", std::to_string(rec.sums.crc64));
  resp.set("x-qoz-hash-crc32c", std::to_string(rec.sums.crc32c));
  resp.set("Content-Type", rec.meta.content_type.empty() ? "application/octet-stream" : rec.meta.content_type);
  auto opt = [&](const char* name, const std::string& value) {
    if (!value.empty()) resp.set(name, value);
  };
  opt("Cache-Control", rec.meta.cache_control);
  opt("Content-Disposition", rec.meta.content_disposition);
  opt("Content-Encoding", rec.meta.content_encoding);
  opt("Content-Language", rec.meta.content_language);
  opt("Expires", rec.meta.expires);
  opt("x-qoz-website-redirect-location", rec.meta.website_redirect_location);
  resp.set("x-qoz-storage-class", rec.meta.storage_class.empty() ? "STANDARD" : rec.meta.storage_class);
  resp.set("x-qoz-object-type", rec.object_type);
  if (rec.object_type == "Appendable") resp.set("x-qoz-next-append-offset", std::to_string(rec.sums.size));
  if (!rec.tags.empty()) resp.set("x-qoz-tagging-count", std::to_string(rec.tags.size()));
  if (rec.directory) resp.set("x-qoz-directory", "true");
  encryption_headers(resp, rec.meta);
  for (const auto& [n, v] : rec.meta.user_meta) resp.headers.emplace_back("x-qoz-meta-" + n, v);
}

void encryption_headers(Response& resp, const HttpMeta& meta) {
  if (!meta.sse.empty()) resp.set("x-qoz-server-side-encryption", meta.sse);
  if (!meta.sse_kms_key_id.empty()) resp.set("x-qoz-server-side-encryption-kms-key-id", meta.sse_kms_key_id);
  if (!meta.ssec_algorithm.empty()) {
    resp.set("x-qoz-server-side-encryption-customer-algorithm", meta.ssec_algorithm);
    resp.set("x-qoz-server-side-encryption-customer-key-md5", meta.ssec_key_md5);
  }
}

std::expected<void, ServiceError> Service::check_customer_key(const Request& req, const HttpMeta& stored,
                                                              std::string_view prefix) const {
  if (stored.ssec_algorithm.empty()) return {};
  const auto name = [&](std::string_view suffix) { return std::string(prefix) + "server-side-encryption-customer-" + std::string(suffix); };
  const auto* algorithm = req.header(name("algorithm"));
  const auto* key = req.header(name("key"));
  const auto* key_md5 = req.header(name("key-md5"));
  if (algorithm == nullptr || key == nullptr || key_md5 == nullptr) {
    return std::unexpected(errors::invalid_argument("the object is encrypted with a customer key; the request must carry it"));
  }
  const auto raw = base::base64_decode(*key);
  const auto digest = raw ? base::md5(*raw) : base::Md5Digest{};
  const auto md5 = base::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
  if (!raw || md5 != *key_md5 || md5 != stored.ssec_key_md5) {
    return std::unexpected(errors::access_denied("the customer key does not match the object's"));
  }
  return {};
}

bool Service::hierarchical(const std::string& bucket) const {
  const auto info = store_->bucket(bucket);
  return info && info->type == "hns";
}

// Folders of a hierarchical bucket exist for every parent of a stored key.
std::expected<void, ServiceError> Service::store_new_object(const Request& req,
                                                           const std::shared_ptr<ObjectRecord>& rec) {
  const bool hns = hierarchical(req.bucket);
  rec->directory = hns && req.key.ends_with('/');
  auto stored = store_->update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
    if (auto ok = check_write_conditions(req, current); !ok) return std::unexpected(ok.error());
    return rec;
  });
  if (!stored) {
    rec->blob->discard_when_unused();
    return std::unexpected(stored.error());
  }
  if (hns) make_parents(req.bucket, req.key);
  return {};
}

void Service::make_parents(const std::string& bucket, const std::string& key) {
  std::string_view path = key;
  if (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> parents;
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    parents.emplace_back(path.substr(0, slash + 1));
  }
  for (const auto& parent : parents) {
    store_->update(bucket, parent, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
      if (current) return current;
      auto rec = std::make_shared<ObjectRecord>();
      rec->key = parent;
      rec->blob = BlobFactory::empty();
      rec->etag = make_etag(rec->sums);
      rec->last_modified = base::system_now();
      rec->directory = true;
      return rec;
    });
  }
}

}  // namespace qoz::emulator
