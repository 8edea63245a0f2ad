// Buckets, objects and multipart uploads of the emulator, in memory or persisted in a folder.
//
// Object records are immutable and replaced whole; a bucket's map is guarded by its own
// reader-writer lock. Writers put the content into a blob first, outside any lock, and then swap
// the record under the lock after checking their conditions against the current one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "emulator/blob.hpp"
#include "emulator/service_error.hpp"

namespace qoz::emulator {

using SystemTime = std::chrono::system_clock::time_point;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct HttpMeta {
  std::string content_type;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string expires;
  std::string website_redirect_location;
  std::string storage_class = "STANDARD";
  std::string acl;
  // Server-side encryption as asked for: "kms" or "AES256" with an optional key id, or a customer
  // key, of which only the algorithm and the key's MD5 are kept.
  std::string sse;
  std::string sse_kms_key_id;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  // Name after "x-qoz-meta-" in lower case, and the value as received.
  Pairs user_meta;
};

struct ObjectRecord {
  std::string key;
  BlobPtr blob;
  Checksums sums;
  std::string etag;  // with its quotation marks
  SystemTime last_modified;
  HttpMeta meta;
  Pairs tags;
  std::string object_type = "Normal";  // "Normal", "Appendable", "Symlink"
  std::string symlink_target;
  std::string symlink_bucket;
  bool directory = false;  // folder of a hierarchical bucket
};
using ObjectPtr = std::shared_ptr<const ObjectRecord>;

struct BucketInfo {
  std::string name;
  std::string type = "fns";
  std::string project_name = "default";
  std::string az_redundancy = "single-az";
  std::string storage_class = "STANDARD";
  SystemTime created;
};

struct PartRecord {
  int number = 0;
  BlobPtr blob;
  Checksums sums;
  std::string etag;
  SystemTime last_modified;
};

struct UploadRecord {
  std::string id;
  std::string key;
  HttpMeta meta;
  Pairs tags;
  SystemTime initiated;
  std::map<int, PartRecord> parts;
};

// "\"<crc64 hex><size hex>\"" — derived from the content without a second pass over it.
std::string make_etag(const Checksums& sums);

class Store {
 public:
  static std::expected<std::unique_ptr<Store>, std::string> open(std::filesystem::path data_dir);

  const BlobFactory& blobs() const { return blobs_; }

  std::expected<void, ServiceError> create_bucket(BucketInfo info);
  std::expected<void, ServiceError> delete_bucket(const std::string& name);
  std::optional<BucketInfo> bucket(const std::string& name) const;
  std::vector<BucketInfo> buckets() const;

  std::expected<ObjectPtr, ServiceError> get(const std::string& bucket, const std::string& key) const;

  // Runs `change` under the bucket's write lock with the current record (nullptr when absent). It
  // answers the new record, nullptr to delete, or an error that leaves everything as it was.
  using Change = std::function<std::expected<ObjectPtr, ServiceError>(const ObjectPtr& current)>;
  std::expected<ObjectPtr, ServiceError> update(const std::string& bucket, const std::string& key,
                                                const Change& change);

  // Several keys at once under one lock (renames of folders, recursive deletes). `change` gets
  // the whole map and returns the keys to write (nullptr: erase).
  using Objects = std::map<std::string, ObjectPtr>;
  using BatchChange = std::function<std::expected<std::vector<std::pair<std::string, ObjectPtr>>,
                                                  ServiceError>(const Objects& objects)>;
  std::expected<void, ServiceError> update_many(const std::string& bucket, const BatchChange& change);

  // Read access to the ordered map under the bucket's read lock.
  std::expected<void, ServiceError> scan(const std::string& bucket,
                                         const std::function<void(const Objects&)>& reader) const;

  // Multipart uploads (kept in memory only).
  std::expected<std::string, ServiceError> create_upload(const std::string& bucket, UploadRecord upload);
  std::expected<void, ServiceError> put_part(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id, PartRecord part);
  std::expected<UploadRecord, ServiceError> upload(const std::string& bucket, const std::string& key,
                                                   const std::string& upload_id) const;
  std::expected<void, ServiceError> remove_upload(const std::string& bucket, const std::string& key,
                                                  const std::string& upload_id);
  std::expected<std::vector<UploadRecord>, ServiceError> uploads(const std::string& bucket) const;

 private:
  struct Bucket {
    BucketInfo info;
    mutable std::shared_mutex mutex;
    Objects objects;
    std::map<std::string, UploadRecord> uploads;  // by upload id
  };

  explicit Store(std::filesystem::path data_dir);
  std::expected<void, std::string> load();
  std::shared_ptr<Bucket> find(const std::string& name) const;
  void persist_bucket(const BucketInfo& info) const;
  void persist_object(const std::string& bucket, const std::string& key, const ObjectPtr& record) const;

  std::filesystem::path data_dir_;
  BlobFactory blobs_;
  mutable std::shared_mutex buckets_mutex_;
  std::map<std::string, std::shared_ptr<Bucket>> buckets_;
};

bool valid_bucket_name(std::string_view name);

}  // namespace qoz::emulator
