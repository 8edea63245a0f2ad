#include "emulator/store.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"

namespace qoz::emulator {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kStoreLog = "qoz_emulator::store";

std::int64_t to_ns(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
SystemTime from_ns(std::int64_t ns) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(ns)));
}

json::array pairs_to_json(const Pairs& pairs) {
  json::array out;
  for (const auto& [k, v] : pairs) out.push_back(json::array{json::string(k), json::string(v)});
  return out;
}
Pairs pairs_from_json(const json::value* v) {
  Pairs out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    const auto& a = item.as_array();
    out.emplace_back(std::string(a.at(0).as_string()), std::string(a.at(1).as_string()));
  }
  return out;
}
std::string str(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string{};
}

// Temporary file in `tmp_dir`, then rename over `target`: readers never see half a file.
bool write_atomically(const fs::path& tmp_dir, const fs::path& target, const std::string& text) {
  const auto tmp = tmp_dir / (base::uuid_v4() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string key_file_name(const std::string& key) {
  return base::hex_lower(base::sha256(key)) + ".json";
}

json::object meta_to_json(const HttpMeta& m) {
  return json::object{{"content_type", m.content_type},
                      {"cache_control", m.cache_control},
                      {"content_disposition", m.content_disposition},
                      {"content_encoding", m.content_encoding},
                      {"content_language", m.content_language},
                      {"expires", m.expires},
                      {"website_redirect_location", m.website_redirect_location},
                      {"storage_class", m.storage_class},
                      {"acl", m.acl},
                      {"sse", m.sse},
                      {"sse_kms_key_id", m.sse_kms_key_id},
                      {"ssec_algorithm", m.ssec_algorithm},
                      {"ssec_key_md5", m.ssec_key_md5},
                      {"user_meta", pairs_to_json(m.user_meta)}};
}
HttpMeta meta_from_json(const json::object& o) {
  HttpMeta m;
  m.content_type = str(o, "content_type");
  m.cache_control = str(o, "cache_control");
  m.content_disposition = str(o, "content_disposition");
  m.content_encoding = str(o, "content_encoding");
  m.content_language = str(o, "content_language");
  m.expires = str(o, "expires");
  m.website_redirect_location = str(o, "website_redirect_location");
  m.storage_class = str(o, "storage_class");
  m.acl = str(o, "acl");
  m.sse = str(o, "sse");
  m.sse_kms_key_id = str(o, "sse_kms_key_id");
  m.ssec_algorithm = str(o, "ssec_algorithm");
  m.ssec_key_md5 = str(o, "ssec_key_md5");
  m.user_meta = pairs_from_json(o.if_contains("user_meta"));
  return m;
}

}  // namespace

std::string make_etag(const Checksums& sums) {
  return fmt::format("\"{:016x}{:016x}\"", sums.crc64, sums.size);
}

bool valid_bucket_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Store::Store(fs::path data_dir) : data_dir_(data_dir), blobs_(std::move(data_dir)) {}

std::expected<std::unique_ptr<Store>, std::string> Store::open(fs::path data_dir) {
  std::unique_ptr<Store> store(new Store(std::move(data_dir)));
  if (!store->data_dir_.empty()) {
    if (auto loaded = store->load(); !loaded) return std::unexpected(loaded.error());
  }
  return store;
}

std::expected<void, std::string> Store::load() {
  std::error_code ec;
  for (const auto& dir : {data_dir_, blobs_.blobs_dir(), blobs_.tmp_dir(), data_dir_ / "buckets"}) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create folder " + dir.string() + ": " + ec.message());
  }
  // A probe write tells an unusable folder at start, not at the first upload.
  const auto probe = blobs_.tmp_dir() / ".probe";
  if (!write_atomically(blobs_.tmp_dir(), probe, "ok")) {
    return std::unexpected("folder is not writable: " + data_dir_.string());
  }
  fs::remove(probe, ec);
  for (const auto& entry : fs::directory_iterator(blobs_.tmp_dir(), ec)) fs::remove(entry.path(), ec);

  std::set<std::string> referenced;
  for (const auto& bdir : fs::directory_iterator(data_dir_ / "buckets", ec)) {
    const auto text = read_file(bdir.path() / "bucket.json");
    if (!text) continue;
    try {
      const auto o = json::parse(*text).as_object();
      auto bucket = std::make_shared<Bucket>();
      bucket->info.name = str(o, "name");
      bucket->info.type = str(o, "type");
      bucket->info.project_name = str(o, "project_name");
      bucket->info.az_redundancy = str(o, "az_redundancy");
      bucket->info.storage_class = str(o, "storage_class");
      bucket->info.created = from_ns(o.at("created").to_number<std::int64_t>());
      if (!valid_bucket_name(bucket->info.name)) continue;
      for (const auto& f : fs::directory_iterator(bdir.path() / "objects", ec)) {
        const auto otext = read_file(f.path());
        if (!otext) continue;
        const auto r = json::parse(*otext).as_object();
        auto rec = std::make_shared<ObjectRecord>();
        rec->key = str(r, "key");
        const auto blob_name = str(r, "blob");
        rec->blob = blob_name.empty() ? BlobFactory::empty() : blobs_.open_existing(blob_name);
        if (!rec->blob) {
          QLOG(warn, kStoreLog, "object without its data file skipped", base::log::kv("key", rec->key));
          continue;
        }
        referenced.insert(blob_name);
        rec->sums.size = r.at("size").to_number<std::uint64_t>();
        rec->sums.crc64 = r.at("crc64").to_number<std::uint64_t>();
        rec->sums.crc32c = r.at("crc32c").to_number<std::uint32_t>();
        rec->etag = str(r, "etag");
        rec->last_modified = from_ns(r.at("last_modified").to_number<std::int64_t>());
        rec->meta = meta_from_json(r.at("meta").as_object());
        rec->tags = pairs_from_json(r.if_contains("tags"));
        rec->object_type = str(r, "object_type");
        rec->symlink_target = str(r, "symlink_target");
        rec->symlink_bucket = str(r, "symlink_bucket");
        rec->directory = r.at("directory").as_bool();
        bucket->objects.emplace(rec->key, std::move(rec));
      }
      buckets_.emplace(bucket->info.name, std::move(bucket));
    } catch (const std::exception& e) {
      return std::unexpected("unreadable bucket record in " + bdir.path().string() + ": " + e.what());
    }
  }
  // Data files that no record names are left-overs of an interrupted write.
  for (const auto& entry : fs::directory_iterator(blobs_.blobs_dir(), ec)) {
    if (!referenced.contains(entry.path().filename().string())) fs::remove(entry.path(), ec);
  }
  return {};
}

void Store::persist_bucket(const BucketInfo& info) const {
  if (data_dir_.empty()) return;
  const auto dir = data_dir_ / "buckets" / info.name;
  std::error_code ec;
  fs::create_directories(dir / "objects", ec);
  const json::object o{{"name", info.name},
                       {"type", info.type},
                       {"project_name", info.project_name},
                       {"az_redundancy", info.az_redundancy},
                       {"storage_class", info.storage_class},
                       {"created", to_ns(info.created)}};
  if (!write_atomically(blobs_.tmp_dir(), dir / "bucket.json", json::serialize(o))) {
    QLOG(error, kStoreLog, "cannot persist bucket", base::log::kv("bucket", info.name));
  }
}

void Store::persist_object(const std::string& bucket, const std::string& key,
                           const ObjectPtr& rec) const {
  if (data_dir_.empty()) return;
  const auto path = data_dir_ / "buckets" / bucket / "objects" / key_file_name(key);
  std::error_code ec;
  if (!rec) {
    fs::remove(path, ec);
    return;
  }
  const json::object o{{"key", rec->key},
                       {"blob", blob_file_name(*rec->blob)},
                       {"size", rec->sums.size},
                       {"crc64", rec->sums.crc64},
                       {"crc32c", rec->sums.crc32c},
                       {"etag", rec->etag},
                       {"last_modified", to_ns(rec->last_modified)},
                       {"meta", meta_to_json(rec->meta)},
                       {"tags", pairs_to_json(rec->tags)},
                       {"object_type", rec->object_type},
                       {"symlink_target", rec->symlink_target},
                       {"symlink_bucket", rec->symlink_bucket},
                       {"directory", rec->directory}};
  if (!write_atomically(blobs_.tmp_dir(), path, json::serialize(o))) {
    QLOG(error, kStoreLog, "cannot persist object", base::log::kv("bucket", bucket),
         base::log::kv("key", key));
  }
}

std::shared_ptr<Store::Bucket> Store::find(const std::string& name) const {
  std::shared_lock lock(buckets_mutex_);
  const auto it = buckets_.find(name);
  return it == buckets_.end() ? nullptr : it->second;
}

std::expected<void, ServiceError> Store::create_bucket(BucketInfo info) {
  if (!valid_bucket_name(info.name)) return std::unexpected(errors::invalid_bucket_name(info.name));
  std::unique_lock lock(buckets_mutex_);
  if (buckets_.contains(info.name)) return std::unexpected(errors::bucket_exists(info.name));
  auto bucket = std::make_shared<Bucket>();
  bucket->info = std::move(info);
  persist_bucket(bucket->info);
  buckets_.emplace(bucket->info.name, std::move(bucket));
  return {};
}

std::expected<void, ServiceError> Store::delete_bucket(const std::string& name) {
  std::unique_lock lock(buckets_mutex_);
  const auto it = buckets_.find(name);
  if (it == buckets_.end()) return std::unexpected(errors::no_such_bucket(name));
  {
    std::shared_lock blk(it->second->mutex);
    if (!it->second->objects.empty() || !it->second->uploads.empty()) {
      return std::unexpected(errors::bucket_not_empty(name));
    }
  }
  buckets_.erase(it);
  if (!data_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(data_dir_ / "buckets" / name, ec);
  }
  return {};
}

std::optional<BucketInfo> Store::bucket(const std::string& name) const {
  auto b = find(name);
  if (!b) return std::nullopt;
  return b->info;
}

std::vector<BucketInfo> Store::buckets() const {
  std::shared_lock lock(buckets_mutex_);
  std::vector<BucketInfo> out;
  for (const auto& [name, b] : buckets_) out.push_back(b->info);
  return out;
}

std::expected<ObjectPtr, ServiceError> Store::get(const std::string& bucket,
                                                  const std::string& key) const {
  auto b = find(bucket);
  if (!b) return std::unexpected(errors::no_such_bucket(bucket));
  std::shared_lock lock(b->mutex);
  const auto it = b->objects.find(key);
  if (it == b->objects.end()) return std::unexpected(errors::no_such_key(key));
  return it->second;
}

std::expected<ObjectPtr, ServiceError> Store::update(const std::string& bucket,
                                                     const std::string& key, const Change& change) {
  auto b = find(bucket);
  if (!b) return std::unexpected(errors::no_such_bucket(bucket));
  std::unique_lock lock(b->mutex);
  const auto it = b->objects.find(key);
  const ObjectPtr current = it == b->objects.end() ? nullptr : it->second;
  auto next = change(current);
  if (!next) return std::unexpected(next.error());
  if (current && current->blob && (!*next || (*next)->blob != current->blob)) {
    current->blob->discard_when_unused();
  }
  if (*next) {
    b->objects.insert_or_assign(key, *next);
  } else if (it != b->objects.end()) {
    b->objects.erase(it);
  }
  persist_object(bucket, key, *next);
  return *next;
}

std::expected<void, ServiceError> Store::update_many(const std::string& bucket,
                                                     const BatchChange& change) {
  auto b = find(bucket);
  if (!b) return std::unexpected(errors::no_such_bucket(bucket));
  std::unique_lock lock(b->mutex);
  auto writes = change(b->objects);
  if (!writes) return std::unexpected(writes.error());
  // Blobs still referenced after the batch (a rename moves a record to a new key) stay.
  std::set<const Blob*> kept;
  for (const auto& [key, rec] : *writes) {
    if (rec && rec->blob) kept.insert(rec->blob.get());
  }
  for (auto& [key, rec] : *writes) {
    const auto it = b->objects.find(key);
    if (it != b->objects.end() && it->second->blob && !kept.contains(it->second->blob.get())) {
      it->second->blob->discard_when_unused();
    }
    if (rec) {
      b->objects.insert_or_assign(key, rec);
    } else if (it != b->objects.end()) {
      b->objects.erase(it);
    }
    persist_object(bucket, key, rec);
  }
  return {};
}

std::expected<void, ServiceError> Store::scan(const std::string& bucket,
                                              const std::function<void(const Objects&)>& reader) const {
  auto b = find(bucket);
  if (!b) return std::unexpected(errors::no_such_bucket(bucket));
  std::shared_lock lock(b->mutex);
  reader(b->objects);
  return {};
}

std::expected<std::string, ServiceError> Store::create_upload(const std::string& bucket,
                                                              UploadRecord upload) {
  auto b = find(bucket);
  if (!b) return std::unexpected(errors::no_such_bucket(bucket));
  std::unique_lock lock(b->mutex);
  upload.id = base::hex_lower(base::sha256(base::uuid_v4())).substr(0, 32);
  const auto id = upload.id;
  b->uploads.emplace(id, std::move(upload));
  return id;
}

std::expected<void, ServiceError> Store::put_part(const std::string& bucket, const std::string& key,
                                                  const std::string& upload_id, PartRecord part) {
  auto b = find(bucket);
  if (!b) return std::unexpected(errors::no_such_bucket(bucket));
  std::unique_lock lock(b->mutex);
  const auto it = b->uploads.find(upload_id);
  if (it == b->uploads.end() || it->second.key != key) {
    return std::unexpected(errors::no_such_upload(upload_id));
  }
  auto& slot = it->second.parts[part.number];
  if (slot.blob) slot.blob->discard_when_unused();
  slot = std::move(part);
  return {};
}

std::expected<UploadRecord, ServiceError> Store::upload(const std::string& bucket,
                                                        const std::string& key,
                                                        const std::string& upload_id) const {
  auto b = find(bucket);
  if (!b) return std::unexpected(errors::no_such_bucket(bucket));
  std::shared_lock lock(b->mutex);
  const auto it = b->uploads.find(upload_id);
  if (it == b->uploads.end() || it->second.key != key) {
    return std::unexpected(errors::no_such_upload(upload_id));
  }
  return it->second;
}

std::expected<void, ServiceError> Store::remove_upload(const std::string& bucket,
                                                       const std::string& key,
                                                       const std::string& upload_id) {
  auto b = find(bucket);
  if (!b) return std::unexpected(errors::no_such_bucket(bucket));
  std::unique_lock lock(b->mutex);
  const auto it = b->uploads.find(upload_id);
  if (it == b->uploads.end() || it->second.key != key) {
    return std::unexpected(errors::no_such_upload(upload_id));
  }
  for (auto& [n, part] : it->second.parts) {
    if (part.blob) part.blob->discard_when_unused();
  }
  b->uploads.erase(it);
  return {};
}

std::expected<std::vector<UploadRecord>, ServiceError> Store::uploads(const std::string& bucket) const {
  auto b = find(bucket);
  if (!b) return std::unexpected(errors::no_such_bucket(bucket));
  std::shared_lock lock(b->mutex);
  std::vector<UploadRecord> out;
  for (const auto& [id, u] : b->uploads) out.push_back(u);
  return out;
}

}  // namespace qoz::emulator
