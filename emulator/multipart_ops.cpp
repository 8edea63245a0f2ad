// Multipart uploads: create, upload part (body or server-side copy), complete, abort, list.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "emulator/service.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {
namespace json = boost::json;

namespace {

constexpr std::string_view kMultipartLog = "qoz_emulator::multipart";

std::expected<int, ServiceError> part_number_of(const Request& req) {
  const auto* v = req.query_value("partNumber");
  const auto n = v ? parse_i64(*v) : std::nullopt;
  if (!n || *n < 1 || *n > 10000) return std::unexpected(errors::invalid_argument("partNumber must be 1 to 10000"));
  return static_cast<int>(*n);
}

std::string upload_id_of(const Request& req) {
  const auto* v = req.query_value("uploadId");
  return v ? *v : std::string{};
}

}  // namespace

Service::Result Service::create_multipart(const Request& req) {
  if (!store_->bucket(req.bucket)) return std::unexpected(errors::no_such_bucket(req.bucket));
  auto meta = meta_from_headers(req, true);
  if (!meta) return std::unexpected(meta.error());
  // The write conditions are checked when the upload starts, and again by the completion when it
  // carries them: a writer learns of a lost race before it sends any part.
  if (auto current = store_->get(req.bucket, req.key); current || req.header("If-Match")) {
    if (auto ok = check_write_conditions(req, current ? *current : nullptr); !ok) return std::unexpected(ok.error());
  }
  UploadRecord upload;
  upload.key = req.key;
  upload.meta = *meta;
  upload.initiated = base::system_now();
  if (const auto* tagging = req.header("x-qoz-tagging")) upload.tags = parse_query(*tagging);
  auto id = store_->create_upload(req.bucket, std::move(upload));
  if (!id) return std::unexpected(id.error());
  Response resp;
  resp.set("Content-Type", "application/json");
  encryption_headers(resp, *meta);
  json::object body{{"Bucket", req.bucket}, {"Key", req.key}, {"UploadId", *id}};
  if (const auto* enc = req.query_value("encoding-type")) body["EncodingType"] = *enc;
  resp.body = json::serialize(body);
  return resp;
}

Service::Result Service::upload_part(const Request& req, BodyReader& body) {
  auto number = part_number_of(req);
  if (!number) return std::unexpected(number.error());
  const auto id = upload_id_of(req);
  auto upload = store_->upload(req.bucket, req.key, id);
  if (!upload) return std::unexpected(upload.error());
  if (auto ok = check_customer_key(req, upload->meta, "x-qoz-"); !ok) return std::unexpected(ok.error());
  Checksums sums;
  auto blob = receive(req, body, sums);
  if (!blob) return std::unexpected(blob.error());
  PartRecord part{*number, *blob, sums, make_etag(sums), base::system_now()};
  if (auto stored = store_->put_part(req.bucket, req.key, id, part); !stored) {
    (*blob)->discard_when_unused();
    return std::unexpected(stored.error());
  }
  Response resp;
  resp.set("ETag", part.etag);
  resp.set("x-qoz-hash-crc64ecma", std::to_string(sums.crc64));
  resp.set("x-qoz-hash-crc32c", std::to_string(sums.crc32c));
  encryption_headers(resp, upload->meta);
  return resp;
}

Service::Result Service::upload_part_copy(const Request& req) {
  auto number = part_number_of(req);
  if (!number) return std::unexpected(number.error());
  const auto id = upload_id_of(req);
  if (auto upload = store_->upload(req.bucket, req.key, id); !upload) return std::unexpected(upload.error());
  std::string_view source = *req.header("x-qoz-copy-source");
  if (const auto q = source.find('?'); q != std::string_view::npos) source = source.substr(0, q);
  if (source.starts_with('/')) source.remove_prefix(1);
  const auto slash = source.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == source.size()) {
    return std::unexpected(errors::invalid_argument("malformed x-qoz-copy-source"));
  }
  auto src = store_->get(std::string(source.substr(0, slash)), percent_decode(source.substr(slash + 1)));
  if (!src) return std::unexpected(src.error());
  const ObjectPtr& s = *src;
  if (auto ok = check_customer_key(req, s->meta, "x-qoz-copy-source-"); !ok) return std::unexpected(ok.error());
  auto fail = [] { return std::unexpected(errors::precondition_failed("At least one of the pre-conditions you specified did not hold")); };
  if (const auto* v = req.header("x-qoz-copy-source-if-match"); v && !etag_matches(*v, s->etag)) return fail();
  if (const auto* v = req.header("x-qoz-copy-source-if-none-match"); v && etag_matches(*v, s->etag)) return fail();
  std::uint64_t first = 0, last = s->sums.size == 0 ? 0 : s->sums.size - 1;
  std::uint64_t length = s->sums.size;
  if (const auto* range = req.header("x-qoz-copy-source-range")) {
    std::string_view r = base::trim_ascii_space(*range);
    const auto dash = r.find('-');
    if (!r.starts_with("bytes=") || dash == std::string_view::npos) {
      return std::unexpected(errors::invalid_argument("malformed x-qoz-copy-source-range"));
    }
    const auto a = parse_u64(r.substr(6, dash - 6));
    const auto b = parse_u64(r.substr(dash + 1));
    if (!a || !b || *b < *a || *b >= s->sums.size) {
      return std::unexpected(errors::invalid_range("The copy source range is not satisfiable"));
    }
    first = *a;
    last = *b;
    length = last - first + 1;
  }
  auto writer = store_->blobs().writer(length);
  if (!append_range(*writer, *s->blob, first, first + length)) return std::unexpected(errors::internal("cannot copy the part"));
  const auto sums = writer->checksums();
  auto blob = finish_blob(*writer);
  if (!blob) return std::unexpected(errors::internal(blob.error()));
  PartRecord part{*number, *blob, sums, make_etag(sums), base::system_now()};
  if (auto stored = store_->put_part(req.bucket, req.key, id, part); !stored) return std::unexpected(stored.error());
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.set("x-qoz-hash-crc64ecma", std::to_string(sums.crc64));
  resp.body = json::serialize(json::object{{"ETag", part.etag}, {"LastModified", format_rfc3339_ms(part.last_modified)}});
  return resp;
}

Service::Result Service::complete_multipart(const Request& req, BodyReader& body) {
  const auto id = upload_id_of(req);
  auto upload = store_->upload(req.bucket, req.key, id);
  if (!upload) return std::unexpected(upload.error());
  std::vector<const PartRecord*> chosen;
  if (base::iequals_ascii(req.header_or("x-qoz-complete-all"), "yes")) {
    for (const auto& [n, p] : upload->parts) chosen.push_back(&p);
  } else {
    auto text = receive_small(req, body, 4 << 20);
    if (!text) return std::unexpected(text.error());
    try {
      const auto doc = json::parse(*text).as_object();
      std::int64_t previous = 0;
      for (const auto& item : doc.at("Parts").as_array()) {
        const auto& o = item.as_object();
        const auto number = o.at("PartNumber").to_number<std::int64_t>();
        const std::string etag(o.at("ETag").as_string());
        if (number < 1 || number > 10000) return std::unexpected(errors::invalid_part("part numbers run from 1 to 10000"));
        if (number <= previous) return std::unexpected(errors::invalid_part("the parts are not in ascending order"));
        previous = number;
        const auto it = upload->parts.find(static_cast<int>(number));
        if (it == upload->parts.end() || !etag_matches(etag, it->second.etag)) {
          return std::unexpected(errors::invalid_part(fmt::format("part {} was not uploaded with that ETag", number)));
        }
        chosen.push_back(&it->second);
      }
    } catch (const std::exception& e) {
      return std::unexpected(errors::malformed_body(std::string("malformed part list: ") + e.what()));
    }
  }
  if (chosen.empty()) return std::unexpected(errors::invalid_part("no parts to complete"));
  if (options_.min_part_size > 0) {
    for (std::size_t i = 0; i + 1 < chosen.size(); ++i) {
      if (chosen[i]->sums.size < options_.min_part_size) {
        return std::unexpected(errors::entity_too_small(fmt::format("part {} is smaller than the minimum", chosen[i]->number)));
      }
    }
  }
  if (auto current = store_->get(req.bucket, req.key); current || req.header("If-Match")) {
    if (auto ok = check_write_conditions(req, current ? *current : nullptr); !ok) return std::unexpected(ok.error());
  }
  std::vector<BlobFactory::Piece> pieces;
  pieces.reserve(chosen.size());
  for (const auto* p : chosen) pieces.push_back({p->blob, p->sums});
  auto joined = store_->blobs().join(pieces);
  if (!joined) return std::unexpected(errors::internal(joined.error()));
  auto [blob, sums] = std::move(*joined);
  auto rec = std::make_shared<ObjectRecord>();
  rec->key = req.key;
  rec->blob = blob;
  rec->sums = sums;
  rec->etag = fmt::format("\"{:016x}{:016x}-{}\"", sums.crc64, sums.size, chosen.size());
  rec->last_modified = base::system_now();
  rec->meta = upload->meta;
  rec->tags = upload->tags;
  if (auto stored = store_new_object(req, rec); !stored) return std::unexpected(stored.error());
  (void)store_->remove_upload(req.bucket, req.key, id);
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.set("ETag", rec->etag);
  resp.set("x-qoz-hash-crc64ecma", std::to_string(sums.crc64));
  resp.set("x-qoz-hash-crc32c", std::to_string(sums.crc32c));
  encryption_headers(resp, rec->meta);
  resp.body = json::serialize(json::object{{"Bucket", req.bucket},
                                           {"Key", req.key},
                                           {"ETag", rec->etag},
                                           {"Location", "/" + req.bucket + "/" + uri_encode(req.key, "/")}});
  return resp;
}

Service::Result Service::abort_multipart(const Request& req) {
  if (auto removed = store_->remove_upload(req.bucket, req.key, upload_id_of(req)); !removed) {
    return std::unexpected(removed.error());
  }
  Response resp;
  resp.status = 204;
  return resp;
}

Service::Result Service::list_multipart_uploads(const Request& req) {
  auto all = store_->uploads(req.bucket);
  if (!all) return std::unexpected(all.error());
  auto q = [&](std::string_view name) {
    const auto* v = req.query_value(name);
    return v ? *v : std::string{};
  };
  const std::string prefix = q("prefix"), delimiter = q("delimiter"), key_marker = q("key-marker"),
                    id_marker = q("upload-id-marker");
  std::int64_t max_uploads = 1000;
  if (req.has_query("max-uploads")) {
    const auto m = parse_i64(q("max-uploads"));
    if (!m || *m < 0) return std::unexpected(errors::invalid_argument("invalid max-uploads"));
    max_uploads = std::min<std::int64_t>(*m, 1000);
  }
  std::sort(all->begin(), all->end(), [](const UploadRecord& a, const UploadRecord& b) {
    return std::tie(a.key, a.initiated, a.id) < std::tie(b.key, b.initiated, b.id);
  });
  json::array uploads, prefixes;
  std::vector<std::string> seen_prefixes;
  bool truncated = false;
  std::string next_key, next_id;
  std::int64_t count = 0;
  const std::string owner = options_.credentials.empty() ? "anonymous" : options_.credentials.front().access_key_id;
  for (const auto& u : *all) {
    if (!u.key.starts_with(prefix)) continue;
    if (!key_marker.empty() && (u.key < key_marker || (u.key == key_marker && (id_marker.empty() || u.id <= id_marker)))) continue;
    if (!delimiter.empty()) {
      const auto pos = u.key.find(delimiter, prefix.size());
      if (pos != std::string::npos) {
        const auto common = u.key.substr(0, pos + delimiter.size());
        if (std::find(seen_prefixes.begin(), seen_prefixes.end(), common) == seen_prefixes.end()) {
          if (count >= max_uploads) {
            truncated = true;
            break;
          }
          ++count;
          seen_prefixes.push_back(common);
          prefixes.push_back(json::object{{"Prefix", common}});
        }
        continue;
      }
    }
    if (count >= max_uploads) {
      truncated = true;
      break;
    }
    ++count;
    uploads.push_back(json::object{{"Key", u.key},
                                   {"UploadId", u.id},
                                   {"Owner", json::object{{"ID", owner}}},
                                   {"StorageClass", u.meta.storage_class.empty() ? "STANDARD" : u.meta.storage_class},
                                   {"Initiated", format_rfc3339_ms(u.initiated)}});
    next_key = u.key;
    next_id = u.id;
  }
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.body = json::serialize(json::object{{"Bucket", req.bucket},
                                           {"Prefix", prefix},
                                           {"Delimiter", delimiter},
                                           {"EncodingType", q("encoding-type")},
                                           {"KeyMarker", key_marker},
                                           {"UploadIdMarker", id_marker},
                                           {"NextKeyMarker", truncated ? next_key : std::string{}},
                                           {"NextUploadIdMarker", truncated ? next_id : std::string{}},
                                           {"MaxUploads", max_uploads},
                                           {"IsTruncated", truncated},
                                           {"CommonPrefixes", std::move(prefixes)},
                                           {"Uploads", std::move(uploads)}});
  return resp;
}

}  // namespace qoz::emulator
