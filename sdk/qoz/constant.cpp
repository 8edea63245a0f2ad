#include "sdk/qoz/constant.hpp"

#include <algorithm>
#include <unordered_set>

#include "sdk/qoz/extension_table.hpp"

namespace qoz::sdk {

namespace {

using NameSet = std::unordered_set<std::string_view>;

const NameSet& no_retry_on_io() {
  static const NameSet set{"CreateBucket",          "DeleteBucket",         "CreateMultipartUpload",
                           "CompleteMultipartUpload", "AbortMultipartUpload", "AppendObject",
                           "ModifyObject",          "RenameObject",         "PutFetchTask",
                           "RestoreObject"};
  return set;
}

const NameSet& no_replay() {
  static const NameSet set{"AppendObject", "PutObject", "UploadPart", "ModifyObject"};
  return set;
}

const NameSet& fresh_connection() {
  static const NameSet set{"AppendObject",           "AppendObjectFromBuffer", "AppendObjectFromFile",
                           "ModifyObject",           "ModifyObjectFromBuffer", "ModifyObjectFromFile",
                           "RenameObject",           "CopyObject",             "CompleteMultipartUpload"};
  return set;
}

const NameSet& uploads() {
  static const NameSet set{"AppendObject",         "AppendObjectFromBuffer", "AppendObjectFromFile",
                           "PutObject",            "PutObjectFromFile",      "PutObjectFromBuffer",
                           "UploadPart",           "UploadPartFromFile",     "UploadPartFromBuffer",
                           "ModifyObject",         "ModifyObjectFromBuffer", "ModifyObjectFromFile"};
  return set;
}

const NameSet& content_type_ops() {
  static const NameSet set{"CreateMultipartUpload", "AppendObject",        "AppendObjectFromBuffer",
                           "AppendObjectFromFile",  "PutObject",           "PutObjectFromFile",
                           "PutObjectFromBuffer",   "FetchObject",         "PutFetchTask",
                           "PutSymlink"};
  return set;
}

const NameSet& reserved_headers() {
  static const NameSet set{"content-length", "host",          "connection",    "x-qoz-date",
                           "range",          "transfer-encoding", "authorization", "date"};
  return set;
}

}  // namespace

bool in_no_retry_on_io_operations(std::string_view operation) noexcept {
  return no_retry_on_io().contains(operation);
}
bool in_no_replay_operations(std::string_view operation) noexcept {
  return no_replay().contains(operation);
}
bool in_fresh_connection_operations(std::string_view operation) noexcept {
  return fresh_connection().contains(operation);
}
bool in_upload_operations(std::string_view operation) noexcept {
  return uploads().contains(operation);
}
bool in_content_type_operations(std::string_view operation) noexcept {
  return content_type_ops().contains(operation);
}
bool is_reserved_header_name(std::string_view lower_name) noexcept {
  return reserved_headers().contains(lower_name);
}

bool matches_bucket_name_pattern(std::string_view name) noexcept {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string_view> content_type_for_extension(std::string_view ext) noexcept {
  const auto& table = detail::kExtensionContentTypes;
  auto it = std::lower_bound(table.begin(), table.end(), ext,
                             [](const auto& row, std::string_view key) { return row.first < key; });
  if (it == table.end() || it->first != ext) return std::nullopt;
  return it->second;
}

}  // namespace qoz::sdk
