// Rename, metadata, file status, symbolic links and tags.
#include <boost/json.hpp>

#include "base/clock.hpp"
#include "base/crc.hpp"
#include "base/digest.hpp"
#include "base/time.hpp"
#include "emulator/service.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {
namespace json = boost::json;

Service::Result Service::rename_object(const Request& req) {
  if (!store_->bucket(req.bucket)) return std::unexpected(errors::no_such_bucket(req.bucket));
  const auto* name = req.query_value("name");
  if (name == nullptr || name->empty()) return std::unexpected(errors::invalid_argument("the new name is required"));
  const std::string& target = *name;
  if (target.size() > 1024) return std::unexpected(errors::key_too_long(target));
  if (!base::is_valid_utf8(target)) return std::unexpected(errors::invalid_argument("the new name is not UTF-8"));
  const bool forbid = base::iequals_ascii(req.header_or("x-qoz-forbid-overwrite"), "true");
  const bool hns = hierarchical(req.bucket);
  const bool folder = hns && req.key.ends_with('/');
  auto done = store_->update_many(req.bucket, [&](const Store::Objects& objects)
                                                  -> std::expected<std::vector<std::pair<std::string, ObjectPtr>>, ServiceError> {
    std::vector<std::pair<std::string, ObjectPtr>> writes;
    if (target == req.key) {
      if (!objects.contains(req.key)) return std::unexpected(errors::no_such_key(req.key));
      return writes;
    }
    if (folder) {
      if (target.starts_with(req.key)) return std::unexpected(errors::invalid_argument("a folder cannot move into itself"));
      const auto self = objects.find(req.key);
      if (self == objects.end()) return std::unexpected(errors::no_such_key(req.key));
      if (forbid && objects.contains(target)) return std::unexpected(errors::object_exists(target));
      for (auto it = self; it != objects.end() && it->first.starts_with(req.key); ++it) {
        auto moved = std::make_shared<ObjectRecord>(*it->second);
        moved->key = target + it->first.substr(req.key.size());
        moved->last_modified = base::system_now();
        writes.emplace_back(it->first, nullptr);
        writes.emplace_back(moved->key, moved);
      }
      return writes;
    }
    const auto src = objects.find(req.key);
    if (src == objects.end()) return std::unexpected(errors::no_such_key(req.key));
    if (forbid && objects.contains(target)) return std::unexpected(errors::object_exists(target));
    auto moved = std::make_shared<ObjectRecord>(*src->second);
    moved->key = target;
    moved->last_modified = base::system_now();
    writes.emplace_back(req.key, nullptr);
    writes.emplace_back(target, moved);
    return writes;
  });
  if (!done) return std::unexpected(done.error());
  if (hns) make_parents(req.bucket, target);
  return Response{};
}

// Replaces the user metadata whatever the directive says; HTTP fields that are given replace
// the stored ones.
Service::Result Service::set_object_meta(const Request& req) {
  auto given = meta_from_headers(req, true);
  if (!given) return std::unexpected(given.error());
  const std::string directive = req.header_or("x-qoz-metadata-directive", "REPLACE");
  if (directive != "REPLACE" && directive != "REPLACE_NEW" && directive != "COPY") {
    return std::unexpected(errors::invalid_argument("unknown metadata directive " + directive));
  }
  auto done = store_->update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
    if (!current) return std::unexpected(errors::no_such_key(req.key));
    auto rec = std::make_shared<ObjectRecord>(*current);
    auto keep = [&](std::string& to, const char* header, const std::string& from) {
      if (req.header(header)) to = from;
    };
    keep(rec->meta.content_type, "Content-Type", given->content_type);
    keep(rec->meta.cache_control, "Cache-Control", given->cache_control);
    keep(rec->meta.content_disposition, "Content-Disposition", given->content_disposition);
    keep(rec->meta.content_encoding, "Content-Encoding", given->content_encoding);
    keep(rec->meta.content_language, "Content-Language", given->content_language);
    keep(rec->meta.expires, "Expires", given->expires);
    rec->meta.user_meta = given->user_meta;
    rec->last_modified = base::system_now();
    return rec;
  });
  if (!done) return std::unexpected(done.error());
  return Response{};
}

// The key itself, else the first key of its folder form, else the first key beside it: the
// client tells a file from a folder from the key the answer names. The folder comes before a
// sibling ("a-b" sorts before "a/x"), or a folder that has siblings would look absent.
Service::Result Service::get_file_status(const Request& req) {
  ObjectPtr found;
  auto scanned = store_->scan(req.bucket, [&](const Store::Objects& objects) {
    auto first_under = [&](const std::string& prefix) -> ObjectPtr {
      const auto it = objects.lower_bound(prefix);
      return it != objects.end() && it->first.starts_with(prefix) ? it->second : nullptr;
    };
    if (const auto exact = objects.find(req.key); exact != objects.end()) {
      found = exact->second;
      return;
    }
    if (!req.key.ends_with('/')) found = first_under(req.key + '/');
    if (!found) found = first_under(req.key);
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (!found) return std::unexpected(errors::no_such_key(req.key));
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.body = json::serialize(json::object{{"Key", found->key},
                                           {"Size", found->sums.size},
                                           {"LastModified", format_rfc3339_ms(found->last_modified)},
                                           {"CRC32", std::to_string(found->sums.crc32c)},
                                           {"CRC64", std::to_string(found->sums.crc64)},
                                           {"ETag", found->etag},
                                           {"Type", found->object_type}});
  return resp;
}

Service::Result Service::put_symlink(const Request& req) {
  if (!store_->bucket(req.bucket)) return std::unexpected(errors::no_such_bucket(req.bucket));
  const auto* target = req.header("x-qoz-symlink-target");
  if (target == nullptr || target->empty()) return std::unexpected(errors::invalid_argument("x-qoz-symlink-target is required"));
  auto meta = meta_from_headers(req, true);
  if (!meta) return std::unexpected(meta.error());
  auto rec = std::make_shared<ObjectRecord>();
  rec->key = req.key;
  rec->blob = BlobFactory::empty();
  rec->etag = make_etag(Checksums{0, base::crc64(*target), 0});
  rec->last_modified = base::system_now();
  rec->meta = std::move(*meta);
  rec->object_type = "Symlink";
  rec->symlink_target = *target;
  rec->symlink_bucket = req.header_or("x-qoz-symlink-bucket");
  if (const auto* tagging = req.header("x-qoz-tagging")) rec->tags = parse_query(*tagging);
  const bool forbid = base::iequals_ascii(req.header_or("x-qoz-forbid-overwrite"), "true");
  auto done = store_->update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
    if (current && forbid) return std::unexpected(errors::object_exists(req.key));
    return rec;
  });
  if (!done) return std::unexpected(done.error());
  if (hierarchical(req.bucket)) make_parents(req.bucket, req.key);
  Response resp;
  resp.set("ETag", rec->etag);
  return resp;
}

Service::Result Service::get_symlink(const Request& req) {
  auto found = store_->get(req.bucket, req.key);
  if (!found) return std::unexpected(found.error());
  const auto& rec = **found;
  if (rec.object_type != "Symlink") return std::unexpected(errors::invalid_argument("the object is not a symbolic link"));
  Response resp;
  resp.set("x-qoz-symlink-target", rec.symlink_target);
  if (!rec.symlink_bucket.empty()) resp.set("x-qoz-symlink-bucket", rec.symlink_bucket);
  resp.set("ETag", rec.etag);
  resp.set("Last-Modified", base::format_http_date(rec.last_modified));
  resp.set("x-qoz-object-type", rec.object_type);
  return resp;
}

Service::Result Service::get_tagging(const Request& req) {
  auto found = store_->get(req.bucket, req.key);
  if (!found) return std::unexpected(found.error());
  json::array tags;
  for (const auto& [k, v] : (*found)->tags) tags.push_back(json::object{{"Key", k}, {"Value", v}});
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.body = json::serialize(json::object{{"TagSet", json::object{{"Tags", std::move(tags)}}}});
  return resp;
}

Service::Result Service::put_tagging(const Request& req, BodyReader& body) {
  const auto* md5 = req.header("Content-MD5");
  if (md5 == nullptr) return std::unexpected(errors::invalid_argument("Content-MD5 is required"));
  auto text = receive_small(req, body, 64 * 1024);
  if (!text) return std::unexpected(text.error());
  const auto digest = base::md5(*text);
  if (base::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) != base::trim_ascii_space(*md5)) {
    return std::unexpected(errors::bad_digest("The Content-MD5 you specified did not match what we received."));
  }
  Pairs tags;
  try {
    const auto doc = json::parse(*text).as_object();
    const auto& set = doc.at("TagSet").as_object();
    if (const auto* list = set.if_contains("Tags")) {
      for (const auto& t : list->as_array()) {
        tags.emplace_back(std::string(t.at("Key").as_string()), std::string(t.at("Value").as_string()));
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(errors::malformed_body(std::string("malformed tagging: ") + e.what()));
  }
  if (tags.size() > 10) return std::unexpected(errors::invalid_argument("at most 10 tags"));
  auto done = store_->update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
    if (!current) return std::unexpected(errors::no_such_key(req.key));
    auto rec = std::make_shared<ObjectRecord>(*current);
    rec->tags = tags;
    return rec;
  });
  if (!done) return std::unexpected(done.error());
  return Response{};
}

Service::Result Service::delete_tagging(const Request& req) {
  auto done = store_->update(req.bucket, req.key, [&](const ObjectPtr& current) -> std::expected<ObjectPtr, ServiceError> {
    if (!current) return std::unexpected(errors::no_such_key(req.key));
    auto rec = std::make_shared<ObjectRecord>(*current);
    rec->tags.clear();
    return rec;
  });
  if (!done) return std::unexpected(done.error());
  Response resp;
  resp.status = 204;
  return resp;
}

}  // namespace qoz::emulator
