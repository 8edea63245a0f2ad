// An in-memory object store for copy-handler tests: copies, multipart copies, completion with the
// object's CRC-64, aborts and conditional deletes, with faults and a gate on upload creation.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/crc.hpp"
#include "base/notify.hpp"
#include "unoffered_uni_client.hpp"

namespace qoz::nc::testing {

class CopyBackend final : public UnofferedUniClient {
 public:
  struct Counts {
    int copy = 0, create = 0, part = 0, complete = 0, abort = 0, remove = 0;
  };

  std::map<std::string, std::string> objects;  // "bucket/key" -> data
  std::int64_t fail_part = 0;                 // this part number fails
  std::optional<std::uint64_t> crc_override;  // completion reports this CRC-64
  std::shared_ptr<base::Notify> create_gate;  // creation waits for it when set
  std::shared_ptr<base::Notify> create_entered = std::make_shared<base::Notify>();
  // hold_parts(): part copies wait inside until release_parts(); part_entered wakes on each arrival.
  std::shared_ptr<base::Notify> part_entered = std::make_shared<base::Notify>();

  void hold_parts() {
    std::lock_guard lock(mutex_);
    parts_held_ = true;
  }
  void release_parts() {
    {
      std::lock_guard lock(mutex_);
      parts_held_ = false;
    }
    part_gate_.notify_all();
  }
  int parts_inside() const {
    std::lock_guard lock(mutex_);
    return parts_inside_;
  }

  Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  std::set<std::string> open_uploads() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [id, upload] : uploads_) out.insert(id);
    return out;
  }

  UniFuture<UniCopyObjectOutput> copy_object(std::string bucket, std::string key, std::string src_bucket,
                                             std::string src_key, std::optional<std::string>,
                                             std::optional<std::string>, UniWriteOptions, std::optional<UniMetaParameters>,
                                             std::optional<UniSse>) override {
    std::lock_guard lock(mutex_);
    ++counts_.copy;
    auto src = objects.find(src_bucket + "/" + src_key);
    if (src == objects.end()) co_return std::unexpected(not_found());
    objects[bucket + "/" + key] = src->second;
    UniCopyObjectOutput out;
    out.etag = etag_of(src->second);
    co_return out;
  }

  UniFuture<UniCreateMultipartUploadOutput> create_multipart_upload(std::string bucket, std::string key, UniWriteOptions,
                                                                    std::optional<UniMetaParameters>) override {
    if (create_gate) {
      auto opened = create_gate->notified();
      create_entered->notify_all();
      co_await std::move(opened);
    }
    std::lock_guard lock(mutex_);
    ++counts_.create;
    const std::string id = "upload-" + std::to_string(counts_.create);
    uploads_[id] = Upload{bucket + "/" + key, {}};
    UniCreateMultipartUploadOutput out;
    out.upload_id = id;
    co_return out;
  }

  UniFuture<UniUploadPartCopyOutput> upload_part_copy(std::string, std::string, std::string src_bucket,
                                                      std::string src_key, std::string upload_id,
                                                      std::int64_t part_number, std::optional<std::string> range,
                                                      std::optional<std::string>, std::optional<UniSse>,
                                                      std::optional<UniSse>) override {
    {
      std::unique_lock lock(mutex_);
      ++parts_inside_;
      part_entered->notify_all();
      while (parts_held_) {
        auto opened = part_gate_.notified();
        lock.unlock();
        co_await std::move(opened);
        lock.lock();
      }
      --parts_inside_;
    }
    std::lock_guard lock(mutex_);
    ++counts_.part;
    ranges_.push_back(range.value_or(""));
    if (part_number == fail_part) co_return std::unexpected(server_error(500, "InternalError"));
    auto upload = uploads_.find(upload_id);
    if (upload == uploads_.end()) co_return std::unexpected(server_error(404, "NoSuchUpload"));
    const std::string& data = objects.at(src_bucket + "/" + src_key);
    std::int64_t first = 0, last = 0;
    std::sscanf(range->c_str(), "bytes=%ld-%ld", &first, &last);
    upload->second.parts[part_number] = data.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    UniUploadPartCopyOutput out;
    out.etag = "part-" + std::to_string(part_number);
    out.part_number = part_number;
    co_return out;
  }

  UniFuture<UniCompleteMultipartUploadOutput> complete_multipart_upload(std::string, std::string, std::string upload_id,
                                                                        std::vector<UniCompletedPart> parts, bool,
                                                                        std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    ++counts_.complete;
    auto upload = uploads_.find(upload_id);
    if (upload == uploads_.end()) co_return std::unexpected(server_error(404, "NoSuchUpload"));
    std::string data;
    for (const auto& part : parts) data += upload->second.parts.at(part.part_number);
    objects[upload->second.target] = data;
    uploads_.erase(upload);
    UniCompleteMultipartUploadOutput out;
    out.etag = etag_of(data);
    out.hash_crc64ecma = crc_override.value_or(base::crc64(data));
    co_return out;
  }

  UniFuture<UniAbortMultipartUploadOutput> abort_multipart_upload(std::string, std::string, std::string upload_id) override {
    std::lock_guard lock(mutex_);
    ++counts_.abort;
    if (uploads_.erase(upload_id) == 0) co_return std::unexpected(server_error(404, "NoSuchUpload"));
    co_return UniAbortMultipartUploadOutput{};
  }

  UniFuture<UniDeleteObjectOutput> delete_object(std::string bucket, std::string key, std::optional<std::string>,
                                                 std::optional<std::string> if_match, bool) override {
    std::lock_guard lock(mutex_);
    ++counts_.remove;
    auto found = objects.find(bucket + "/" + key);
    if (found == objects.end()) co_return std::unexpected(not_found());
    if (if_match && *if_match != etag_of(found->second)) co_return std::unexpected(server_error(412, "PreconditionFailed"));
    objects.erase(found);
    co_return UniDeleteObjectOutput{};
  }

  static std::string etag_of(const std::string& data) { return "etag-" + std::to_string(base::crc64(data)); }

 private:
  static UniError server_error(std::int64_t status, std::string code) {
    UniServerError e;
    e.status_code = status;
    e.code = std::move(code);
    e.message = "injected";
    return e;
  }
  static UniError not_found() { return server_error(404, "NoSuchKey"); }

  struct Upload {
    std::string target;
    std::map<std::int64_t, std::string> parts;
  };
  mutable std::mutex mutex_;
  Counts counts_;
  bool parts_held_ = false;
  int parts_inside_ = 0;
  base::Notify part_gate_;
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> ranges_;
};

}  // namespace qoz::nc::testing
