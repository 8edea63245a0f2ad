// Object operations: get, head, put, delete, copy, append and modify.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "emulator/service.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {
namespace json = boost::json;

namespace {

std::string_view strip_etag(std::string_view e) {
  e = base::trim_ascii_space(e);
  if (e.starts_with("W/")) e.remove_prefix(2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

std::chrono::system_clock::time_point seconds_of(SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

// "*" or a comma-separated list of entity tags.
bool etag_matches(std::string_view list, const std::string& etag) {
  const auto mine = strip_etag(etag);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto item = base::trim_ascii_space(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item == "*" || strip_etag(item) == mine) return true;
  }
  return false;
}

std::expected<void, ServiceError> check_write_conditions(const Request& req, const ObjectPtr& current) {
  if (const auto* im = req.header("If-Match")) {
    // A condition on an object that does not exist: the object is missing, not the condition.
    if (!current) return std::unexpected(errors::no_such_key(req.key));
    if (!etag_matches(*im, current->etag)) {
      return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold"));
    }
  }
  if (const auto* inm = req.header("If-None-Match")) {
    if (current && etag_matches(*inm, current->etag)) {
      return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold"));
    }
  }
  if (current && base::iequals_ascii(req.header_or("x-qoz-forbid-overwrite"), "true")) {
    return std::unexpected(errors::object_exists(current->key));
  }
  return {};
}


Service::Result Service::get_object(const Request& req, bool head) {
  Response resp;
  BlobPtr blob;
  std::uint64_t size = 0;
  const auto* upload_id = req.query_value("uploadId");
  if (upload_id != nullptr && !head) {
    // Reading back an uploaded part of an unfinished upload.
    auto upload = store_->upload(req.bucket, req.key, *upload_id);
    if (!upload) return std::unexpected(upload.error());
    const auto* part_number = req.query_value("partNumber");
    const auto number = parse_i64(part_number ? *part_number : "");
    if (!number) return std::unexpected(errors::invalid_argument("partNumber is required"));
    const auto it = upload->parts.find(static_cast<int>(*number));
    if (it == upload->parts.end()) return std::unexpected(errors::invalid_part("no such part"));
    if (const auto* im = req.header("If-Match"); im && !etag_matches(*im, it->second.etag)) {
      return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold"));
    }
    blob = it->second.blob;
    size = it->second.sums.size;
    resp.set("ETag", it->second.etag);
    resp.set("x-qoz-hash-crc64ecma", std::to_string(it->second.sums.crc64));
    resp.set("x-qoz-hash-crc32c", std::to_string(it->second.sums.crc32c));
    resp.set("Last-Modified", base::format_http_date(it->second.last_modified));
  } else {
    auto found = store_->get(req.bucket, req.key);
    if (!found) return std::unexpected(found.error());
    ObjectPtr rec = *found;
    if (rec->object_type == "Symlink" && !head) {
      const auto target_bucket = rec->symlink_bucket.empty() ? req.bucket : rec->symlink_bucket;
      auto target = store_->get(target_bucket, percent_decode(rec->symlink_target));
      if (!target) return std::unexpected(errors::no_such_key(req.key));
      rec = *target;
    }
    blob = rec->blob;
    size = rec->sums.size;
    if (auto ok = check_customer_key(req, rec->meta, "x-qoz-"); !ok) return std::unexpected(ok.error());
    if (const auto* im = req.header("If-Match"); im && !etag_matches(*im, rec->etag)) {
      return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold"));
    }
    if (const auto* ius = req.header("If-Unmodified-Since")) {
      const auto t = base::parse_http_date(*ius);
      if (t && seconds_of(rec->last_modified) > *t) {
        return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold"));
      }
    }
    if (const auto* inm = req.header("If-None-Match"); inm && etag_matches(*inm, rec->etag)) {
      return std::unexpected(errors::not_modified());
    }
    if (const auto* ims = req.header("If-Modified-Since"); ims && !req.header("If-None-Match")) {
      const auto t = base::parse_http_date(*ims);
      if (t && seconds_of(rec->last_modified) <= *t) return std::unexpected(errors::not_modified());
    }
    object_headers(resp, *rec);
  }

  const auto range = parse_byte_range(req.header("Range"), size);
  if (!range) return std::unexpected(errors::invalid_range("The requested range is not satisfiable"));
  const auto [first, length] = answer_range(resp, *range, size);
  static constexpr std::pair<std::string_view, std::string_view> kOverrides[] = {
      {"response-content-type", "Content-Type"},         {"response-content-language", "Content-Language"},
      {"response-expires", "Expires"},                   {"response-cache-control", "Cache-Control"},
      {"response-content-disposition", "Content-Disposition"}, {"response-content-encoding", "Content-Encoding"}};
  for (const auto& [q, h] : kOverrides) {
    if (const auto* v = req.query_value(q)) resp.set(std::string(h), *v);
  }
  if (head) {
    resp.head = true;
    resp.declared_length = length;
  } else {
    resp.blob = blob;
    resp.offset = first;
    resp.length = length;
  }
  return resp;
}

Service::Result Service::put_object(const Request& req, BodyReader& body) {
  if (!store_->bucket(req.bucket)) return std::unexpected(errors::no_such_bucket(req.bucket));
  auto meta = meta_from_headers(req, true);
  if (!meta) return std::unexpected(meta.error());
  // Conditions are checked before the body arrives too, so a refused upload is not read in vain.
  if (auto current = store_->get(req.bucket, req.key); current || req.header("If-Match")) {
    if (auto ok = check_write_conditions(req, current ? *current : nullptr); !ok) return std::unexpected(ok.error());
  }
  Checksums sums;
  auto blob = receive(req, body, sums);
  if (!blob) return std::unexpected(blob.error());
  auto rec = std::make_shared<ObjectRecord>();
  rec->key = req.key;
  rec->blob = *blob;
  rec->sums = sums;
  rec->etag = make_etag(sums);
  rec->last_modified = base::system_now();
  rec->meta = std::move(*meta);
  if (const auto* tagging = req.header("x-qoz-tagging")) rec->tags = parse_query(*tagging);
  if (auto stored = store_new_object(req, rec); !stored) return std::unexpected(stored.error());
  Response resp;
  resp.set("ETag", rec->etag);
  resp.set("x-qoz-hash-crc64ecma", std::to_string(sums.crc64));
  resp.set("x-qoz-hash-crc32c", std::to_string(sums.crc32c));
  encryption_headers(resp, rec->meta);
  return resp;
}

Service::Result Service::delete_object(const Request& req) {
  if (!store_->bucket(req.bucket)) return std::unexpected(errors::no_such_bucket(req.bucket));
  const bool recursive = req.query_value("recursive") && *req.query_value("recursive") == "true";
  const auto* if_match = req.header("If-Match");
  if (hierarchical(req.bucket) && req.key.ends_with('/')) {
    auto done = store_->update_many(req.bucket, [&](const Store::Objects& objects)
                                                    -> std::expected<std::vector<std::pair<std::string, ObjectPtr>>, ServiceError> {
      std::vector<std::pair<std::string, ObjectPtr>> writes;
      for (auto it = objects.lower_bound(req.key); it != objects.end() && it->first.starts_with(req.key); ++it) {
        if (it->first != req.key && !recursive) return std::unexpected(errors::directory_not_empty(req.key));
        writes.emplace_back(it->first, nullptr);
      }
      if (if_match) {
        const auto self = objects.find(req.key);
        if (self == objects.end()) return std::unexpected(errors::no_such_key(req.key));
        if (!etag_matches(*if_match, self->second->etag)) {
          return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold"));
        }
      }
      return writes;
    });
    if (!done) return std::unexpected(done.error());
  } else {
    auto done = store_->update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
      if (if_match && !current) return std::unexpected(errors::no_such_key(req.key));
      if (if_match && !etag_matches(*if_match, current->etag)) {
        return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold"));
      }
      return nullptr;
    });
    if (!done) return std::unexpected(done.error());
  }
  Response resp;
  resp.status = 204;
  return resp;
}

Service::Result Service::copy_object(const Request& req) {
  if (!store_->bucket(req.bucket)) return std::unexpected(errors::no_such_bucket(req.bucket));
  std::string_view source = *req.header("x-qoz-copy-source");
  if (const auto q = source.find('?'); q != std::string_view::npos) source = source.substr(0, q);
  if (source.starts_with('/')) source.remove_prefix(1);
  const auto slash = source.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == source.size()) {
    return std::unexpected(errors::invalid_argument("malformed x-qoz-copy-source"));
  }
  const std::string src_bucket(source.substr(0, slash));
  const std::string src_key = percent_decode(source.substr(slash + 1));
  auto src = store_->get(src_bucket, src_key);
  if (!src) return std::unexpected(src.error());
  const ObjectPtr& s = *src;
  if (auto ok = check_customer_key(req, s->meta, "x-qoz-copy-source-"); !ok) return std::unexpected(ok.error());
  auto fail = [] { return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold")); };
  if (const auto* v = req.header("x-qoz-copy-source-if-match"); v && !etag_matches(*v, s->etag)) return fail();
  if (const auto* v = req.header("x-qoz-copy-source-if-none-match"); v && etag_matches(*v, s->etag)) return fail();
  if (const auto* v = req.header("x-qoz-copy-source-if-unmodified-since")) {
    if (const auto t = base::parse_http_date(*v); t && seconds_of(s->last_modified) > *t) return fail();
  }
  if (const auto* v = req.header("x-qoz-copy-source-if-modified-since")) {
    if (const auto t = base::parse_http_date(*v); t && seconds_of(s->last_modified) <= *t) return fail();
  }
  const std::string directive = req.header_or("x-qoz-metadata-directive", "COPY");
  auto given = meta_from_headers(req, true);
  if (!given) return std::unexpected(given.error());
  HttpMeta meta = s->meta;
  if (directive == "REPLACE") {
    meta = std::move(*given);
  } else if (directive == "REPLACE_NEW") {
    // The given values replace or join the source's; what is not given stays.
    auto keep = [](std::string& to, const std::string& from) {
      if (!from.empty()) to = from;
    };
    keep(meta.content_type, given->content_type);
    keep(meta.cache_control, given->cache_control);
    keep(meta.content_disposition, given->content_disposition);
    keep(meta.content_encoding, given->content_encoding);
    keep(meta.content_language, given->content_language);
    keep(meta.expires, given->expires);
    keep(meta.website_redirect_location, given->website_redirect_location);
    if (req.header("x-qoz-storage-class")) meta.storage_class = given->storage_class;
    for (auto& [n, v] : given->user_meta) {
      auto it = std::find_if(meta.user_meta.begin(), meta.user_meta.end(), [&](const auto& p) { return p.first == n; });
      if (it != meta.user_meta.end()) it->second = v;
      else meta.user_meta.emplace_back(n, v);
    }
  } else if (directive != "COPY") {
    return std::unexpected(errors::invalid_argument("unknown metadata directive " + directive));
  } else if (req.header("x-qoz-storage-class")) {
    meta.storage_class = given->storage_class;
  }
  // The copy is encrypted as this request asks, whatever the source was.
  meta.sse = given->sse;
  meta.sse_kms_key_id = given->sse_kms_key_id;
  meta.ssec_algorithm = given->ssec_algorithm;
  meta.ssec_key_md5 = given->ssec_key_md5;
  auto blob = store_->blobs().duplicate(s->blob);
  if (!blob) return std::unexpected(errors::internal(blob.error()));
  auto rec = std::make_shared<ObjectRecord>(*s);
  rec->key = req.key;
  rec->blob = *blob;
  rec->meta = std::move(meta);
  rec->last_modified = base::system_now();
  rec->directory = hierarchical(req.bucket) && req.key.ends_with('/');
  if (const auto* tagging = req.header("x-qoz-tagging"); tagging && req.header_or("x-qoz-tagging-directive") == "REPLACE") {
    rec->tags = parse_query(*tagging);
  }
  auto stored = store_->update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
    if (auto ok = check_write_conditions(req, current); !ok) return std::unexpected(ok.error());
    return rec;
  });
  if (!stored) {
    if (rec->blob != s->blob) rec->blob->discard_when_unused();
    return std::unexpected(stored.error());
  }
  if (hierarchical(req.bucket)) make_parents(req.bucket, req.key);
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.set("x-qoz-hash-crc64ecma", std::to_string(rec->sums.crc64));
  encryption_headers(resp, rec->meta);
  resp.body = json::serialize(json::object{{"ETag", rec->etag}, {"LastModified", format_rfc3339_ms(rec->last_modified)}});
  return resp;
}

Service::Result Service::append_object(const Request& req, BodyReader& body, bool modify) {
  if (!store_->bucket(req.bucket)) return std::unexpected(errors::no_such_bucket(req.bucket));
  const auto offset = parse_u64(req.query_value("offset") ? *req.query_value("offset") : "");
  if (!offset) return std::unexpected(errors::invalid_argument("a valid offset is required"));
  auto found = store_->get(req.bucket, req.key);
  ObjectPtr current = found ? *found : nullptr;
  // Each call tells the offset after the write under its own header.
  const char* offset_header = modify ? "x-qoz-next-modify-offset" : "x-qoz-next-append-offset";
  auto position_error = [&](const ObjectPtr& cur) {
    auto e = modify ? errors::invalid_argument("the modify offset is past the end of the object")
                    : errors::position_not_equal(req.key);
    e.headers.emplace_back(offset_header, std::to_string(cur ? cur->sums.size : 0));
    return e;
  };
  if (modify) {
    if (!current) return std::unexpected(errors::no_such_key(req.key));
    if (current->object_type == "Symlink") return std::unexpected(errors::not_appendable(req.key));
    if (*offset > current->sums.size) return std::unexpected(position_error(current));
    if (const auto* im = req.header("If-Match"); im && !etag_matches(*im, current->etag)) {
      return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold"));
    }
  } else if (current) {
    // A hierarchical bucket takes appends to any stored file; a flat one only to an object that
    // was made by appends.
    const bool appendable = current->object_type == "Appendable" ||
                            (hierarchical(req.bucket) && !current->directory && current->object_type != "Symlink");
    if (!appendable) return std::unexpected(errors::not_appendable(req.key));
    if (const auto* im = req.header("If-Match"); im && !etag_matches(*im, current->etag)) {
      return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold"));
    }
    if (const auto* inm = req.header("If-None-Match"); inm && etag_matches(*inm, current->etag)) {
      return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold"));
    }
    if (*offset != current->sums.size) return std::unexpected(position_error(current));
  } else if (req.header("If-Match")) {
    return std::unexpected(errors::no_such_key(req.key));
  } else if (*offset != 0) {
    return std::unexpected(position_error(nullptr));
  }
  HttpMeta meta;
  if (!current) {
    auto m = meta_from_headers(req, true);
    if (!m) return std::unexpected(m.error());
    meta = std::move(*m);
  }
  // New contents: the old bytes before the offset, the body, then the old bytes after it.
  Checksums body_sums;
  auto piece = receive(req, body, body_sums);
  if (!piece) return std::unexpected(piece.error());
  auto writer = store_->blobs().writer((current ? current->sums.size : 0) + body_sums.size);
  const std::uint64_t old_size = current ? current->sums.size : 0;
  bool ok = true;
  if (current) ok = append_range(*writer, *current->blob, 0, *offset);
  ok = ok && append_range(*writer, **piece, 0, body_sums.size);
  if (ok && current && *offset + body_sums.size < old_size) {
    ok = append_range(*writer, *current->blob, *offset + body_sums.size, old_size);
  }
  (*piece)->discard_when_unused();
  if (!ok) return std::unexpected(errors::internal("cannot store the object data"));
  const auto sums = writer->checksums();
  auto blob = finish_blob(*writer);
  if (!blob) return std::unexpected(errors::internal(blob.error()));
  auto rec = current ? std::make_shared<ObjectRecord>(*current) : std::make_shared<ObjectRecord>();
  rec->key = req.key;
  rec->blob = *blob;
  rec->sums = sums;
  rec->etag = make_etag(sums);
  rec->last_modified = base::system_now();
  if (!current) {
    rec->meta = std::move(meta);
    rec->object_type = "Appendable";
  }
  auto stored = store_->update(req.bucket, req.key, [&](const ObjectPtr& now) -> std::expected<ObjectPtr, ServiceError> {
    // Another writer got in between: the offset this request was checked against is stale.
    if (now != current) return std::unexpected(modify ? errors::precondition_failed("the object changed meanwhile")
                                                     : errors::position_not_equal(req.key));
    return rec;
  });
  if (!stored) {
    rec->blob->discard_when_unused();
    return std::unexpected(stored.error());
  }
  if (hierarchical(req.bucket)) make_parents(req.bucket, req.key);
  Response resp;
  resp.set("ETag", rec->etag);
  resp.set(offset_header, std::to_string(sums.size));
  resp.set("x-qoz-hash-crc64ecma", std::to_string(sums.crc64));
  resp.set("x-qoz-hash-crc32c", std::to_string(sums.crc32c));
  return resp;
}

}  // namespace qoz::emulator
