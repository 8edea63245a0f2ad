// Listings (objects type 2, versions) and the multi-object delete.
#include <optional>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "emulator/service.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {
namespace json = boost::json;

namespace {

constexpr std::int64_t kMaxKeys = 1000;

json::object listed_object(const ObjectRecord& rec, const std::string& owner, bool with_meta) {
  json::object o{{"Key", rec.key},
                 {"LastModified", format_rfc3339_ms(rec.last_modified)},
                 {"ETag", rec.etag},
                 {"Size", rec.sums.size},
                 {"Owner", json::object{{"ID", owner}}},
                 {"StorageClass", rec.meta.storage_class.empty() ? "STANDARD" : rec.meta.storage_class},
                 {"HashCrc64ecma", std::to_string(rec.sums.crc64)},
                 {"HashCrc32c", std::to_string(rec.sums.crc32c)},
                 {"Type", rec.object_type},
                 {"IsDir", rec.directory || rec.key.ends_with('/')}};
  if (with_meta) {
    json::array meta;
    for (const auto& [n, v] : rec.meta.user_meta) meta.push_back(json::object{{"Key", "x-qoz-meta-" + n}, {"Value", v}});
    o["UserMeta"] = std::move(meta);
  }
  return o;
}

// Continuation tokens: "K" + hex(key) continues after that key; "P" + hex(prefix) after every key
// under that common prefix.
std::string make_token(char kind, const std::string& text) { return kind + base::hex_lower(text); }

std::optional<std::pair<char, std::string>> read_token(const std::string& token) {
  if (token.size() < 1 || (token[0] != 'K' && token[0] != 'P') || token.size() % 2 != 1) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < token.size(); i += 2) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = hex(token[i]), lo = hex(token[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return std::make_pair(token[0], out);
}

// "max-keys" of the query, at most kMaxKeys.
std::expected<std::int64_t, ServiceError> max_keys_of(const Request& req) {
  const auto* text = req.query_value("max-keys");
  if (text == nullptr) return kMaxKeys;
  const auto m = parse_i64(*text);
  if (!m || *m < 0) return std::unexpected(errors::invalid_argument("invalid max-keys"));
  return std::min(*m, kMaxKeys);
}

// The common prefix `key` is listed under (through the first delimiter after `prefix`), or "".
// The least text above every text that starts with `prefix`; none when every byte is 0xFF.
std::optional<std::string> past_prefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

std::string common_prefix(const std::string& key, const std::string& prefix, const std::string& delimiter) {
  if (delimiter.empty()) return {};
  const auto pos = key.find(delimiter, prefix.size());
  return pos == std::string::npos ? std::string{} : key.substr(0, pos + delimiter.size());
}

std::string owner_of(const EmulatorOptions& options) {
  return options.credentials.empty() ? "anonymous" : options.credentials.front().access_key_id;
}

}  // namespace

Service::Result Service::list_objects_v2(const Request& req) {
  auto q = [&](std::string_view name) {
    const auto* v = req.query_value(name);
    return v ? *v : std::string{};
  };
  const std::string prefix = q("prefix");
  const std::string delimiter = q("delimiter");
  const std::string start_after = q("start-after");
  const std::string token = q("continuation-token");
  const auto max_keys_or = max_keys_of(req);
  if (!max_keys_or) return std::unexpected(max_keys_or.error());
  const std::int64_t max_keys = *max_keys_or;
  const bool fetch_meta = q("fetch-meta") == "true";
  const bool list_meta = req.header_or("x-qoz-fsx-listmeta") == "v1";
  std::optional<std::pair<char, std::string>> resume;
  if (!token.empty()) {
    resume = read_token(token);
    if (!resume) return std::unexpected(errors::invalid_argument("invalid continuation token"));
  }
  const std::string owner = owner_of(options_);

  json::array contents, prefixes;
  bool truncated = false;
  std::string next_token;
  std::int64_t count = 0;
  auto scanned = store_->scan(req.bucket, [&](const Store::Objects& objects) {
    if (max_keys == 0) return;  // an empty page that is not truncated
    auto it = objects.lower_bound(prefix);
    // Seeks, never walks: a listing of many pages must not cost a scan from the prefix per page.
    auto skip_through = [&](const std::string& k) {
      if (it != objects.end() && it->first <= k) it = objects.upper_bound(k);
    };
    if (!start_after.empty()) skip_through(start_after);
    if (resume) {
      skip_through(resume->second);
      if (resume->first != 'K') {
        // The page ended on a common prefix: resume after every key under it, wherever the
        // keys before it sorted.
        const auto past = past_prefix(resume->second);
        it = past ? objects.lower_bound(*past) : objects.end();
      }
    }
    std::string last_prefix;
    while (it != objects.end() && it->first.starts_with(prefix)) {
      const auto& key = it->first;
      const std::string common = common_prefix(key, prefix, delimiter);
      if (!common.empty() && common == last_prefix) {
        ++it;
        continue;
      }
      if (count >= max_keys) {
        truncated = true;
        break;
      }
      ++count;
      if (!common.empty()) {
        last_prefix = common;
        json::object cp{{"Prefix", common}};
        if (list_meta) {
          if (const auto marker = objects.find(common); marker != objects.end()) {
            cp["LastModified"] = format_rfc3339_ms(marker->second->last_modified);
            cp["Content"] = listed_object(*marker->second, owner, true);
          }
        }
        prefixes.push_back(std::move(cp));
        next_token = make_token('P', common);
        while (it != objects.end() && it->first.starts_with(common)) ++it;
        continue;
      }
      contents.push_back(listed_object(*it->second, owner, fetch_meta || list_meta));
      next_token = make_token('K', key);
      ++it;
    }
  });
  if (!scanned) return std::unexpected(scanned.error());
  json::object out{{"Name", req.bucket},
                   {"Prefix", prefix},
                   {"StartAfter", start_after},
                   {"ContinuationToken", token},
                   {"MaxKeys", max_keys},
                   {"Delimiter", delimiter},
                   {"IsTruncated", truncated},
                   {"EncodingType", q("encoding-type")},
                   {"KeyCount", count},
                   {"NextContinuationToken", truncated ? next_token : std::string{}},
                   {"CommonPrefixes", std::move(prefixes)},
                   {"Contents", std::move(contents)}};
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.body = json::serialize(out);
  return resp;
}

// Versioning is not kept: every object has one version, the latest, with an empty version id.
Service::Result Service::list_object_versions(const Request& req) {
  auto q = [&](std::string_view name) {
    const auto* v = req.query_value(name);
    return v ? *v : std::string{};
  };
  const std::string prefix = q("prefix");
  const std::string delimiter = q("delimiter");
  const std::string key_marker = q("key-marker");
  const auto max_keys_or = max_keys_of(req);
  if (!max_keys_or) return std::unexpected(max_keys_or.error());
  const std::int64_t max_keys = *max_keys_or;
  const bool fetch_meta = q("fetch-meta") == "true";
  const std::string owner = owner_of(options_);
  json::array versions, prefixes;
  bool truncated = false;
  std::string next_marker;
  auto scanned = store_->scan(req.bucket, [&](const Store::Objects& objects) {
    if (max_keys == 0) return;  // an empty page that is not truncated
    auto it = objects.lower_bound(prefix);
    if (!key_marker.empty() && it != objects.end() && it->first <= key_marker) it = objects.upper_bound(key_marker);
    std::int64_t count = 0;
    std::string last_prefix;
    while (it != objects.end() && it->first.starts_with(prefix)) {
      const auto& key = it->first;
      const std::string common = common_prefix(key, prefix, delimiter);
      if (!common.empty() && common == last_prefix) {
        ++it;
        continue;
      }
      if (count >= max_keys) {
        truncated = true;
        break;
      }
      ++count;
      if (!common.empty()) {
        last_prefix = common;
        prefixes.push_back(json::object{{"Prefix", common}});
        while (it != objects.end() && it->first.starts_with(common)) {
          next_marker = it->first;
          ++it;
        }
        continue;
      }
      auto o = listed_object(*it->second, owner, fetch_meta);
      o.erase("HashCrc32c");
      o.erase("IsDir");
      o["VersionId"] = "";
      o["IsLatest"] = true;
      versions.push_back(std::move(o));
      next_marker = key;
      ++it;
    }
  });
  if (!scanned) return std::unexpected(scanned.error());
  json::object out{{"Name", req.bucket},
                   {"Prefix", prefix},
                   {"KeyMarker", key_marker},
                   {"VersionIdMarker", q("version-id-marker")},
                   {"MaxKeys", max_keys},
                   {"Delimiter", delimiter},
                   {"IsTruncated", truncated},
                   {"EncodingType", q("encoding-type")},
                   {"NextKeyMarker", truncated ? next_marker : std::string{}},
                   {"NextVersionIdMarker", ""},
                   {"CommonPrefixes", std::move(prefixes)},
                   {"Versions", std::move(versions)},
                   {"DeleteMarkers", json::array{}}};
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.body = json::serialize(out);
  return resp;
}

Service::Result Service::delete_multi_objects(const Request& req, BodyReader& body) {
  if (!store_->bucket(req.bucket)) return std::unexpected(errors::no_such_bucket(req.bucket));
  const auto* md5 = req.header("Content-MD5");
  if (md5 == nullptr) return std::unexpected(errors::invalid_argument("Content-MD5 is required"));
  auto text = receive_small(req, body, 4 << 20);
  if (!text) return std::unexpected(text.error());
  const auto digest = base::md5(*text);
  if (base::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) != base::trim_ascii_space(*md5)) {
    return std::unexpected(errors::bad_digest("The Content-MD5 you specified did not match what we received."));
  }
  std::vector<std::pair<std::string, std::string>> keys;
  bool quiet = false;
  try {
    const auto doc = json::parse(*text).as_object();
    for (const auto& item : doc.at("Objects").as_array()) {
      const auto& o = item.as_object();
      const auto* version = o.if_contains("VersionId");
      keys.emplace_back(std::string(o.at("Key").as_string()),
                        version ? std::string(version->as_string()) : std::string{});
    }
    if (const auto* q = doc.if_contains("Quiet")) quiet = q->as_bool();
  } catch (const std::exception& e) {
    return std::unexpected(errors::malformed_body(std::string("malformed delete request: ") + e.what()));
  }
  if (keys.empty() || keys.size() > 1000) return std::unexpected(errors::malformed_body("1 to 1000 keys are expected"));
  const bool recursive = req.query_value("recursive") && *req.query_value("recursive") == "true";
  const bool hns = hierarchical(req.bucket);
  json::array deleted, failed;
  for (const auto& [key, version] : keys) {
    std::expected<void, ServiceError> done;
    if (hns && key.ends_with('/')) {
      done = store_->update_many(req.bucket, [&](const Store::Objects& objects)
                                                 -> std::expected<std::vector<std::pair<std::string, ObjectPtr>>, ServiceError> {
        std::vector<std::pair<std::string, ObjectPtr>> writes;
        for (auto it = objects.lower_bound(key); it != objects.end() && it->first.starts_with(key); ++it) {
          if (it->first != key && !recursive) return std::unexpected(errors::directory_not_empty(key));
          writes.emplace_back(it->first, nullptr);
        }
        return writes;
      });
    } else {
      auto r = store_->update(req.bucket, key, [](const ObjectPtr&) -> std::expected<ObjectPtr, ServiceError> { return nullptr; });
      if (!r) done = std::unexpected(r.error());
    }
    if (done) {
      if (!quiet) deleted.push_back(json::object{{"Key", key}, {"VersionId", version}, {"DeleteMarker", false}, {"DeleteMarkerVersionId", ""}});
    } else {
      failed.push_back(json::object{{"Key", key}, {"VersionId", version}, {"Code", done.error().code}, {"Message", done.error().message}});
    }
  }
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.body = json::serialize(json::object{{"Deleted", std::move(deleted)}, {"Error", std::move(failed)}});
  return resp;
}

}  // namespace qoz::emulator
