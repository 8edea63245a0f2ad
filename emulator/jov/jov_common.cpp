// Helpers shared by the operation files: times, ETags, folder paths, answer headers.
#include "emulator/jov/jov_service.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator::jov {
namespace json = boost::json;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::system_now().time_since_epoch())
      .count();
}

std::string file_etag(const Checksums& sums, std::size_t parts) {
  auto tag = fmt::format("{:016x}{:016x}", sums.crc64, sums.size);
  if (parts > 0) tag += fmt::format("-{}", parts);
  return tag;
}

bool etag_matches(std::string_view condition, const std::string& etag) {
  auto strip = [](std::string_view v) {
    v = base::trim_ascii_space(v);
    if (v.starts_with("W/")) v.remove_prefix(2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  };
  const auto want = strip(etag);
  while (!condition.empty()) {
    const auto comma = condition.find(',');
    const auto item = base::trim_ascii_space(condition.substr(0, comma));
    condition = comma == std::string_view::npos ? std::string_view{} : condition.substr(comma + 1);
    if (item == "*" || strip(item) == want) return true;
  }
  return false;
}

std::string folder_key(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

std::string lowest_parent(std::string_view path) {
  path = std::string_view(path.data(), folder_key(path).size());
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string{} : std::string(path.substr(0, slash));
}

void make_parents(SpaceRecord& space, std::string_view path, std::int64_t now) {
  for (auto parent = lowest_parent(path); !parent.empty(); parent = lowest_parent(parent)) {
    if (space.folders.contains(parent)) break;
    space.folders[parent] = FolderRecord{now, now, {}};
  }
}

std::optional<JovError> path_conflict_for_file(const SpaceRecord& space, const std::string& path) {
  if (space.folders.contains(folder_key(path))) return err::path_conflict("a folder exists at " + path);
  for (auto parent = lowest_parent(path); !parent.empty(); parent = lowest_parent(parent)) {
    if (space.files.contains(parent)) return err::path_conflict("the parent " + parent + " is a file");
  }
  return std::nullopt;
}

void file_headers(Response& resp, const FileRecord& rec) {
  resp.set("Content-Type", rec.content_type.empty() ? "application/octet-stream" : rec.content_type);
  resp.set("ETag", rec.etag);
  resp.set("x-jov-file-etag", rec.etag);
  resp.set("x-jov-file-size", std::to_string(rec.sums.size));
  resp.set("x-jov-file-hash-crc64-ecma", std::to_string(rec.sums.crc64));
  resp.set("x-jov-file-hash-crc32c", std::to_string(rec.sums.crc32c));
  resp.set("x-jov-file-created-at", std::to_string(rec.created_at));
  resp.set("x-jov-file-updated-at", std::to_string(rec.updated_at));
  resp.set("x-jov-file-type", "file");
  resp.set("x-jov-file-storage-class", "STANDARD");
  resp.set("x-jov-is-folder", "false");
  resp.set("x-jov-file-is-folder", "false");
  if (!rec.version_id.empty()) resp.set("x-jov-version-id", rec.version_id);
  for (const auto& [k, v] : rec.meta) resp.headers.emplace_back("x-jov-meta-" + k, v);
}

void folder_headers(Response& resp, const FolderRecord& rec) {
  resp.set("Content-Type", "application/x-directory");
  resp.set("x-jov-file-size", "0");
  resp.set("x-jov-file-hash-crc64-ecma", "0");
  resp.set("x-jov-file-created-at", std::to_string(rec.created_at));
  resp.set("x-jov-file-updated-at", std::to_string(rec.updated_at));
  resp.set("x-jov-file-type", "folder");
  resp.set("x-jov-file-storage-class", "STANDARD");
  resp.set("x-jov-is-folder", "true");
  resp.set("x-jov-file-is-folder", "true");
  for (const auto& [k, v] : rec.meta) resp.headers.emplace_back("x-jov-meta-" + k, v);
}

Meta meta_from_headers(const Request& req) {
  Meta meta;
  for (const auto& [n, v] : req.headers) {
    const auto lower = base::ascii_lower(n);
    if (lower.starts_with("x-jov-meta-")) meta[lower.substr(11)] = v;
  }
  return meta;
}

Response json_response(int status, const json::object& body) {
  Response resp;
  resp.status = status;
  resp.set("Content-Type", "application/json");
  resp.body = json::serialize(body);
  return resp;
}

}  // namespace qoz::emulator::jov
