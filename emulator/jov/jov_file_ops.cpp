// Spaces, files and folders: reads, uploads, deletes, listings, copies, renames and metadata.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "emulator/jov/jov_service.hpp"
#include "emulator/jov/jov_signature.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator::jov {
namespace json = boost::json;

namespace {

bool has_children(const SpaceRecord& space, const std::string& folder) {
  const auto prefix = folder + "/";
  const auto f = space.files.lower_bound(prefix);
  if (f != space.files.end() && f->first.starts_with(prefix)) return true;
  const auto d = space.folders.lower_bound(prefix);
  return d != space.folders.end() && d->first.starts_with(prefix);
}

std::optional<std::string> json_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

bool json_flag(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

json::object space_info(const std::string& instance, const SpaceRecord& s) {
  json::object meta;
  for (const auto& [k, v] : s.settings.meta) meta[k] = v;
  json::object o{{"InstanceID", instance},
                 {"SpaceID", s.settings.space},
                 {"Name", s.settings.name},
                 {"DisplayName", s.settings.name},
                 {"Description", ""},
                 {"Meta", std::move(meta)},
                 {"OwnerType", s.settings.owner_type},
                 {"OwnerId", s.settings.owner_id}};
  if (s.settings.quota_bytes > 0) {
    const auto q = std::to_string(s.settings.quota_bytes);
    o["Quota"] = json::object{{"Quota", q}, {"StorageSizeQuota", q}, {"QuotaBypass", false}};
  }
  o["RecycleBin"] = json::object{{"Enabled", false}, {"TrashPrefix", ""}};
  o["Usage"] = json::object{{"StorageSizeUsed", std::to_string(s.usage)}};
  o["CreatedAt"] = s.created_at;
  o["UpdatedAt"] = s.updated_at;
  return o;
}

std::optional<JovError> check_quota(const SpaceRecord& s, std::uint64_t removed, std::uint64_t added) {
  const auto quota = s.settings.quota_bytes;
  if (quota > 0 && added > removed && s.usage - removed + added > quota) return err::quota_exceeded(quota);
  return std::nullopt;
}

json::object meta_json(const Meta& meta) {
  json::object o;
  for (const auto& [k, v] : meta) o[k] = v;
  return o;
}

}  // namespace

std::expected<const FileRecord*, JovError> store_file(SpaceRecord& space, const Request& req, const std::string& path,
                                                      FileRecord rec, std::int64_t now) {
  const auto current = space.files.find(path);
  const bool exists = current != space.files.end();
  // A condition on a file that is not there answers as a missing file does, not as a failed condition.
  if (const auto* cond = req.header("If-Match"); cond && !exists) return std::unexpected(err::no_such_file(path));
  if (const auto* cond = req.header("If-Match"); cond && !etag_matches(*cond, current->second.etag)) {
    return std::unexpected(err::precondition_failed("If-Match does not hold for " + path));
  }
  if (const auto* cond = req.header("If-None-Match"); cond && exists && etag_matches(*cond, current->second.etag)) {
    return std::unexpected(err::precondition_failed("the file exists: " + path));
  }
  if (auto conflict = path_conflict_for_file(space, path)) return std::unexpected(*conflict);
  const auto old_size = exists ? current->second.sums.size : 0;
  if (auto quota = check_quota(space, old_size, rec.sums.size)) return std::unexpected(*quota);
  if (exists) rec.created_at = current->second.created_at;
  space.usage = space.usage - old_size + rec.sums.size;
  make_parents(space, path, now);
  return &(space.files[path] = std::move(rec));
}

json::object written_file_json(const Target& t, const FileRecord& stored) {
  return json::object{{"InstanceID", t.instance},
                      {"SpaceID", t.space},
                      {"FilePath", t.path},
                      {"Size", stored.sums.size},
                      {"Etag", stored.etag},
                      {"Meta", meta_json(stored.meta)},
                      {"HashCrc64Ecma", stored.sums.crc64},
                      {"CreatedAt", stored.created_at},
                      {"UpdatedAt", stored.updated_at}};
}

std::expected<Meta, JovError> meta_from_json(const json::value& v) {
  Meta out;
  if (v.is_null()) return out;
  if (!v.is_object()) return std::unexpected(err::invalid_argument("Meta must be an object of strings"));
  for (const auto& [k, val] : v.as_object()) {
    if (!val.is_string()) return std::unexpected(err::invalid_argument("Meta values must be strings"));
    const auto name = base::ascii_lower(std::string_view(k.data(), k.size()));
    if (!base::is_http_token(name) || !base::is_header_value(val.as_string())) {
      return std::unexpected(err::invalid_argument("Meta entry " + name + " cannot travel as a header"));
    }
    out[name] = std::string(val.as_string());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Spaces

JovService::Result JovService::get_space(const Target& t) {
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  return json_response(200, json::object{{"Space", space_info(t.instance, **sp)}});
}

JovService::Result JovService::list_spaces(const Request& req, const Target& t) {
  std::int64_t limit = 100;
  std::string marker, owner_type, owner_id;
  for (const auto& [k, v] : parse_form_query(req.raw_query)) {
    if (k == "limit") limit = parse_i64(v).value_or(100);
    else if (k == "marker") marker = v;
    else if (k == "ownerType") owner_type = v;
    else if (k == "ownerId") owner_id = v;
  }
  if (limit <= 0 || limit > 1000) limit = limit <= 0 ? 100 : 1000;
  std::lock_guard lock(mutex_);
  const auto inst = instances_.find(t.instance);
  if (inst == instances_.end()) return std::unexpected(err::no_such_instance(t.instance));
  json::array spaces;
  std::string last;
  bool truncated = false;
  for (const auto& [id, s] : inst->second) {
    if (!marker.empty() && id <= marker) continue;
    if (!owner_type.empty() && s.settings.owner_type != owner_type) continue;
    if (!owner_id.empty() && s.settings.owner_id != owner_id) continue;
    if (static_cast<std::int64_t>(spaces.size()) == limit) {
      truncated = true;
      break;
    }
    spaces.push_back(space_info(t.instance, s));
    last = id;
  }
  return json_response(200, json::object{{"Spaces", std::move(spaces)},
                                         {"NextMarker", truncated ? last : std::string{}},
                                         {"IsTruncated", truncated}});
}

// ---------------------------------------------------------------------------------------------
// Reads

JovService::Result JovService::get_file(const Request& req, const Target& t, bool head) {
  std::optional<FileRecord> file;
  std::optional<FolderRecord> folder;
  std::optional<std::int64_t> part_read;  // the part number when a part of an upload is read
  {
    std::lock_guard lock(mutex_);
    auto sp = find_space(t.instance, t.space);
    if (!sp) return std::unexpected(sp.error());
    SpaceRecord& space = **sp;
    const auto params = parse_form_query(req.raw_query);
    const std::string* upload_id = nullptr;
    const std::string* part_number = nullptr;
    for (const auto& [k, v] : params) {
      if (k == "uploadId") upload_id = &v;
      else if (k == "partNumber") part_number = &v;
    }
    if (upload_id != nullptr) {
      // The data of a part of an open multipart upload.
      const auto up = find_upload(space, *upload_id, t.path);
      if (!up) return std::unexpected(up.error());
      const auto n = part_number ? parse_i64(*part_number) : std::nullopt;
      if (!n) return std::unexpected(err::invalid_argument("partNumber is required with uploadId"));
      const auto p = (*up)->parts.find(static_cast<int>(*n));
      if (p == (*up)->parts.end()) return std::unexpected(err::invalid_part(fmt::format("part {} not uploaded", *n)));
      FileRecord rec;
      rec.blob = p->second.blob;
      rec.sums = p->second.sums;
      rec.etag = p->second.etag;
      rec.content_type = (*up)->content_type;
      rec.created_at = rec.updated_at = p->second.updated_at;
      file = std::move(rec);
      part_read = *n;
    } else if (const auto f = space.files.find(t.path); f != space.files.end()) {
      file = f->second;
    } else if (const auto d = space.folders.find(folder_key(t.path)); d != space.folders.end()) {
      folder = d->second;
    } else {
      return std::unexpected(err::no_such_file(t.path));
    }
  }
  Response resp;
  if (folder) {
    folder_headers(resp, *folder);
    if (head) {
      resp.head = true;
      resp.declared_length = 0;
    }
    return resp;
  }
  if (const auto* cond = req.header("If-Match"); cond && !etag_matches(*cond, file->etag)) {
    return std::unexpected(err::precondition_failed("If-Match does not match " + file->etag));
  }
  if (const auto* cond = req.header("If-None-Match"); cond && etag_matches(*cond, file->etag)) {
    return std::unexpected(err::precondition_failed("If-None-Match matches " + file->etag));
  }
  file_headers(resp, *file);
  if (part_read) resp.set("x-jov-part-number", std::to_string(*part_read));
  const auto size = file->sums.size;
  const auto range = parse_byte_range(req.header("Range"), size);
  if (!range) return std::unexpected(err::invalid_range("the requested range is not satisfiable"));
  const auto [first, length] = answer_range(resp, *range, size);
  if (head) {
    resp.head = true;
    resp.declared_length = length;
    return resp;
  }
  if (length > 0) {
    resp.blob = file->blob;
    resp.offset = first;
    resp.length = length;
  }
  return resp;
}

// ---------------------------------------------------------------------------------------------
// Writes

JovService::Result JovService::put_file(const Request& req, const Target& t, BodyReader& body) {
  Checksums sums;
  auto blob = receive(req, body, sums);
  if (!blob) return std::unexpected(blob.error());
  const auto now = now_ms();
  if (t.path.ends_with('/')) {
    // A folder, made the way object clients make directory markers.
    if (sums.size != 0) return std::unexpected(err::invalid_argument("a folder path takes no data"));
    const auto fk = folder_key(t.path);
    if (fk.empty()) return std::unexpected(err::invalid_argument("empty folder path"));
    std::lock_guard lock(mutex_);
    auto sp = find_space(t.instance, t.space);
    if (!sp) return std::unexpected(sp.error());
    SpaceRecord& space = **sp;
    const auto existing = space.folders.find(fk);
    if (auto conflict = path_conflict_for_file(space, fk); conflict && existing == space.folders.end()) {
      return std::unexpected(*conflict);
    }
    // A folder has no ETag, so any If-None-Match refuses an existing one: "create, never replace".
    if (existing != space.folders.end() && req.header("If-None-Match") != nullptr) {
      return std::unexpected(err::precondition_failed("the folder exists: " + t.path));
    }
    if (existing == space.folders.end() && req.header("If-Match") != nullptr) {
      return std::unexpected(err::no_such_folder(t.path));
    }
    make_parents(space, fk, now);
    auto& folder = space.folders[fk];
    if (folder.created_at == 0) folder.created_at = now;
    folder.updated_at = now;
    folder.meta = meta_from_headers(req);
    Response resp = json_response(200, json::object{{"InstanceID", t.instance},
                                                    {"SpaceID", t.space},
                                                    {"FilePath", t.path},
                                                    {"Size", 0},
                                                    {"Etag", ""},
                                                    {"Meta", json::object{}},
                                                    {"HashCrc64Ecma", 0},
                                                    {"CreatedAt", folder.created_at},
                                                    {"UpdatedAt", folder.updated_at},
                                                    {"VersionId", ""}});
    resp.set("x-jov-is-folder", "true");
    resp.set("x-jov-file-is-folder", "true");
    return resp;
  }
  FileRecord rec;
  rec.blob = *blob;
  rec.sums = sums;
  rec.etag = file_etag(sums);
  rec.content_type = req.header_or("Content-Type");
  rec.meta = meta_from_headers(req);
  rec.created_at = rec.updated_at = now;
  rec.version_id = next_version_id();
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  auto stored = store_file(**sp, req, t.path, std::move(rec), now);
  if (!stored) return std::unexpected(stored.error());
  auto answer = written_file_json(t, **stored);
  answer["VersionId"] = (*stored)->version_id;
  Response resp = json_response(200, answer);
  resp.set("x-jov-version-id", (*stored)->version_id);
  resp.set("x-jov-file-hash-crc32c", std::to_string((*stored)->sums.crc32c));
  return resp;
}

JovService::Result JovService::delete_file(const Request& req, const Target& t) {
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  SpaceRecord& space = **sp;
  Response resp;
  resp.status = 204;
  if (const auto f = space.files.find(t.path); f != space.files.end()) {
    if (const auto* cond = req.header("If-Match"); cond && !etag_matches(*cond, f->second.etag)) {
      return std::unexpected(err::precondition_failed("If-Match does not match " + f->second.etag));
    }
    resp.set("x-jov-version-id", f->second.version_id);
    space.usage -= f->second.sums.size;
    space.files.erase(f);
    return resp;
  }
  // An empty folder may be deleted through its file path; a non-empty one only as a folder.
  const auto fk = folder_key(t.path);
  if (const auto d = space.folders.find(fk); d != space.folders.end()) {
    if (has_children(space, fk)) return std::unexpected(err::folder_not_empty(t.path));
    space.folders.erase(d);
    return resp;
  }
  return std::unexpected(err::no_such_file(t.path));
}

JovService::Result JovService::delete_folder(const Target& t) {
  const auto fk = folder_key(t.path);
  if (fk.empty()) return std::unexpected(err::invalid_argument("the root folder cannot be deleted"));
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  SpaceRecord& space = **sp;
  const auto prefix = fk + "/";
  bool found = space.folders.erase(fk) > 0;
  for (auto it = space.folders.lower_bound(prefix); it != space.folders.end() && it->first.starts_with(prefix);) {
    it = space.folders.erase(it);
    found = true;
  }
  for (auto it = space.files.lower_bound(prefix); it != space.files.end() && it->first.starts_with(prefix);) {
    space.usage -= it->second.sums.size;
    it = space.files.erase(it);
    found = true;
  }
  if (!found) return std::unexpected(err::no_such_folder(t.path));
  return json_response(200, json::object{{"InstanceID", t.instance}, {"SpaceID", t.space}, {"FolderPath", t.path}});
}

// POST on a folder: a rename when the body names the new path, else the folder's creation.
JovService::Result JovService::post_folder(const Request& req, const Target& t, BodyReader& body) {
  auto doc = receive_json(req, body);
  if (!doc) return std::unexpected(doc.error());
  const auto fk = folder_key(t.path);
  if (fk.empty()) return std::unexpected(err::invalid_argument("empty folder path"));
  const auto now = now_ms();
  const auto new_path = json_text(*doc, "NewFolderPath");
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  SpaceRecord& space = **sp;
  if (!new_path) {
    if (space.folders.contains(fk)) return std::unexpected(err::folder_exists(t.path));
    if (auto conflict = path_conflict_for_file(space, fk)) return std::unexpected(*conflict);
    make_parents(space, fk, now);
    space.folders[fk] = FolderRecord{now, now, meta_from_headers(req)};
    return json_response(200, json::object{
                                  {"InstanceID", t.instance}, {"SpaceID", t.space}, {"FolderPath", t.path}, {"UpdatedAt", now}});
  }
  const auto dest = folder_key(*new_path);
  if (dest.empty()) return std::unexpected(err::invalid_argument("empty NewFolderPath"));
  if (!space.folders.contains(fk)) return std::unexpected(err::no_such_folder(t.path));
  auto answer = [&] {
    return json_response(200, json::object{
                                  {"InstanceID", t.instance}, {"SpaceID", t.space}, {"FolderPath", *new_path}, {"UpdatedAt", now}});
  };
  if (dest == fk) return answer();
  if (dest.starts_with(fk + "/")) return std::unexpected(err::invalid_argument("a folder cannot move into itself"));
  if (auto conflict = path_conflict_for_file(space, dest); conflict && !space.folders.contains(dest)) {
    return std::unexpected(*conflict);
  }
  if (space.folders.contains(dest)) {
    if (json_flag(*doc, "ForbidOverwrite")) return std::unexpected(err::folder_exists(*new_path));
    if (has_children(space, dest)) return std::unexpected(err::folder_not_empty(*new_path));
    space.folders.erase(dest);
  }
  const auto prefix = fk + "/";
  auto moved_folder = space.folders.extract(fk);
  moved_folder.key() = dest;
  moved_folder.mapped().updated_at = now;
  std::vector<decltype(space.folders)::node_type> folders;
  for (auto it = space.folders.lower_bound(prefix); it != space.folders.end() && it->first.starts_with(prefix);) {
    auto next = std::next(it);
    folders.push_back(space.folders.extract(it));
    it = next;
  }
  std::vector<decltype(space.files)::node_type> files;
  for (auto it = space.files.lower_bound(prefix); it != space.files.end() && it->first.starts_with(prefix);) {
    auto next = std::next(it);
    files.push_back(space.files.extract(it));
    it = next;
  }
  make_parents(space, dest, now);
  space.folders.insert(std::move(moved_folder));
  for (auto& node : folders) {
    node.key() = dest + node.key().substr(fk.size());
    space.folders.insert(std::move(node));
  }
  for (auto& node : files) {
    node.key() = dest + node.key().substr(fk.size());
    space.files.insert(std::move(node));
  }
  return answer();
}

JovService::Result JovService::list_files(const Request& req, const Target& t) {
  std::string prefix, delimiter, marker;
  std::int64_t limit = 1000;
  for (const auto& [k, v] : parse_form_query(req.raw_query)) {
    if (k == "prefix") prefix = v;
    else if (k == "delimiter") delimiter = v;
    else if (k == "marker") marker = v;
    else if (k == "limit") limit = parse_i64(v).value_or(1000);
  }
  const std::int64_t max_keys = limit <= 0 || limit > 1000 ? 1000 : limit;
  struct Entry {
    const FileRecord* file = nullptr;  // nullptr: a folder
    std::int64_t updated_at = 0;
  };
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  SpaceRecord& space = **sp;
  std::map<std::string, Entry> entries;
  auto folder_time = [&](const std::string& folder_with_delimiter) -> std::int64_t {
    const auto d = space.folders.find(folder_key(folder_with_delimiter));
    return d == space.folders.end() ? 0 : d->second.updated_at;
  };
  for (auto it = space.files.lower_bound(prefix); it != space.files.end() && it->first.starts_with(prefix); ++it) {
    const auto rest = std::string_view(it->first).substr(prefix.size());
    if (const auto pos = delimiter.empty() ? std::string_view::npos : rest.find(delimiter); pos != std::string_view::npos) {
      auto cp = prefix + std::string(rest.substr(0, pos + delimiter.size()));
      const auto when = folder_time(cp);
      entries.try_emplace(std::move(cp), Entry{nullptr, when});
    } else {
      entries[it->first] = Entry{&it->second, it->second.updated_at};
    }
  }
  if (!delimiter.empty()) {
    for (const auto& [path, folder] : space.folders) {
      const auto key = path + "/";
      if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
      const auto rest = std::string_view(key).substr(prefix.size());
      const auto pos = rest.find(delimiter);
      if (pos == std::string_view::npos) continue;
      auto cp = prefix + std::string(rest.substr(0, pos + delimiter.size()));
      const auto when = folder_time(cp);
      entries.try_emplace(std::move(cp), Entry{nullptr, when});
    }
  }
  json::array files, folders;
  std::string last;
  bool truncated = false;
  std::int64_t count = 0;
  for (const auto& [key, e] : entries) {
    if (!marker.empty()) {
      if (key <= marker) continue;
      if (!delimiter.empty() && marker.ends_with(delimiter) && key.starts_with(marker)) continue;
    }
    if (count == max_keys) {
      truncated = true;
      break;
    }
    ++count;
    last = key;
    if (e.file == nullptr) {
      folders.push_back(json::object{{"Folder", key}, {"UpdatedAt", e.updated_at}});
      continue;
    }
    const auto& f = *e.file;
    files.push_back(json::object{{"InstanceID", t.instance},
                                 {"SpaceID", t.space},
                                 {"FilePath", key},
                                 {"FileType", "file"},
                                 {"StorageClass", "STANDARD"},
                                 {"Meta", meta_json(f.meta)},
                                 {"HashCrc64Ecma", f.sums.crc64},
                                 {"HashCrc32c", f.sums.crc32c},
                                 {"Size", f.sums.size},
                                 {"Etag", f.etag},
                                 {"CreatedAt", f.created_at},
                                 {"UpdatedAt", f.updated_at}});
  }
  return json_response(200, json::object{{"Prefix", prefix},
                                         {"Marker", marker},
                                         {"MaxKeys", max_keys},
                                         {"NextMarker", truncated ? last : std::string{}},
                                         {"Delimiter", delimiter},
                                         {"IsTruncated", truncated},
                                         {"Folders", std::move(folders)},
                                         {"Files", std::move(files)}});
}

JovService::Result JovService::copy_file(const Request& req, const Target& t, BodyReader& body) {
  auto doc = receive_json(req, body);
  if (!doc) return std::unexpected(doc.error());
  const auto to_space = json_text(*doc, "CopyToSpaceId").value_or(t.space);
  const auto to_path = json_text(*doc, "CopyToPath").value_or("");
  if (to_path.empty() || to_path.ends_with('/')) return std::unexpected(err::invalid_argument("CopyToPath must name a file"));
  const bool auto_rename = json_flag(*doc, "AutoRename");
  const auto now = now_ms();
  std::lock_guard lock(mutex_);
  auto src_space = find_space(t.instance, t.space);
  if (!src_space) return std::unexpected(src_space.error());
  const auto src = (*src_space)->files.find(t.path);
  if (src == (*src_space)->files.end()) return std::unexpected(err::no_such_file(t.path));
  if (const auto* cond = req.header("x-jov-copy-source-if-match"); cond && !etag_matches(*cond, src->second.etag)) {
    return std::unexpected(err::precondition_failed("x-jov-copy-source-if-match does not match " + src->second.etag));
  }
  auto dst_space = find_space(t.instance, to_space);
  if (!dst_space) return std::unexpected(dst_space.error());
  SpaceRecord& dst = **dst_space;
  std::string dest = to_path;
  if (auto_rename && dst.files.contains(dest)) {
    const auto slash = dest.rfind('/');
    const auto dot = dest.rfind('.');
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const auto stem = has_ext ? dest.substr(0, dot) : dest;
    const auto ext = has_ext ? dest.substr(dot) : std::string{};
    for (int n = 1; dst.files.contains(dest); ++n) dest = fmt::format("{} ({}){}", stem, n, ext);
  }
  if (auto conflict = path_conflict_for_file(dst, dest)) return std::unexpected(*conflict);
  FileRecord rec = src->second;
  const auto existing = dst.files.find(dest);
  const auto old_size = existing == dst.files.end() ? 0 : existing->second.sums.size;
  if (auto quota = check_quota(dst, old_size, rec.sums.size)) return std::unexpected(*quota);
  rec.created_at = rec.updated_at = now;
  rec.version_id = next_version_id();
  dst.usage = dst.usage - old_size + rec.sums.size;
  make_parents(dst, dest, now);
  dst.files[dest] = std::move(rec);
  return json_response(200, json::object{{"CopyToInstanceId", t.instance},
                                         {"CopyToSpaceId", to_space},
                                         {"CopyToFilePath", dest},
                                         {"Status", "Success"},
                                         {"CopyAt", now}});
}

JovService::Result JovService::rename_file(const Request& req, const Target& t, BodyReader& body) {
  auto doc = receive_json(req, body);
  if (!doc) return std::unexpected(doc.error());
  const auto dest = json_text(*doc, "NewFilePath").value_or("");
  if (dest.empty() || dest.ends_with('/')) return std::unexpected(err::invalid_argument("NewFilePath must name a file"));
  const auto now = now_ms();
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  SpaceRecord& space = **sp;
  const auto src = space.files.find(t.path);
  if (src == space.files.end()) return std::unexpected(err::no_such_file(t.path));
  auto answer = [&] {
    return json_response(200, json::object{
                                  {"InstanceID", t.instance}, {"SpaceID", t.space}, {"FilePath", dest}, {"UpdatedAt", now}});
  };
  if (dest == t.path) return answer();
  if (auto conflict = path_conflict_for_file(space, dest)) return std::unexpected(*conflict);
  if (const auto existing = space.files.find(dest); existing != space.files.end()) {
    if (json_flag(*doc, "ForbidOverwrite")) return std::unexpected(err::file_exists(dest));
    space.usage -= existing->second.sums.size;
    space.files.erase(existing);
  }
  auto node = space.files.extract(t.path);
  node.key() = dest;
  node.mapped().updated_at = now;
  make_parents(space, dest, now);
  space.files.insert(std::move(node));
  return answer();
}

JovService::Result JovService::set_meta(const Request& req, const Target& t, BodyReader& body) {
  auto doc = receive_json(req, body);
  if (!doc) return std::unexpected(doc.error());
  std::optional<Meta> meta;
  if (const auto* m = doc->if_contains("Meta")) {
    auto parsed = meta_from_json(*m);
    if (!parsed) return std::unexpected(parsed.error());
    meta = std::move(*parsed);
  }
  const auto content_type = json_text(*doc, "ContentType");
  if (content_type && !base::is_header_value(*content_type)) return std::unexpected(err::invalid_argument("bad ContentType"));
  std::optional<std::int64_t> modify_time;
  if (const auto* m = doc->if_contains("ModifyTime"); m && m->is_int64()) modify_time = m->as_int64();
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  const auto f = (*sp)->files.find(t.path);
  if (f == (*sp)->files.end()) return std::unexpected(err::no_such_file(t.path));
  auto& rec = f->second;
  if (content_type) rec.content_type = *content_type;
  if (meta) rec.meta = std::move(*meta);
  rec.updated_at = modify_time.value_or(now_ms());
  return json_response(200, json::object{
                                {"InstanceID", t.instance}, {"SpaceID", t.space}, {"FilePath", t.path}, {"UpdatedAt", rec.updated_at}});
}

}  // namespace qoz::emulator::jov
