#include "sdk/jov/request_records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace qoz::jov {

namespace json = boost::json;

namespace {

json::object meta_object(const MetaMap& meta) {
  json::object out;
  for (const auto& [key, value] : meta) out[key] = value;
  return out;
}

std::string finish(const json::object& o) {
  std::string out;
  out.reserve(128);
  out += json::serialize(o);
  return out;
}

}  // namespace

std::string to_json(const UploadPartCopyRequest& r) {
  json::object o;
  o["FromPath"] = r.from_path;
  if (r.range_start) o["RangeStart"] = *r.range_start;
  if (r.range_end) o["RangeEnd"] = *r.range_end;
  if (r.range) o["Range"] = *r.range;
  return finish(o);
}

std::string to_json(const CompleteMultipartUploadRequest& r) {
  json::object o;
  o["UploadId"] = r.upload_id;
  json::array parts;
  for (const CompletedPart& p : r.parts) {
    json::object part;
    part["PartNumber"] = p.part_number;
    part["ETag"] = p.etag;
    parts.push_back(std::move(part));
  }
  o["Parts"] = std::move(parts);
  return finish(o);
}

std::string to_json(const InitiateMultipartUploadRequest& r) {
  json::object o;
  if (r.content_type) o["ContentType"] = *r.content_type;
  if (r.meta) o["Meta"] = meta_object(*r.meta);
  return finish(o);
}

std::string to_json(const SetFileMetaRequest& r) {
  json::object o;
  if (r.content_type) o["ContentType"] = *r.content_type;
  if (r.meta) o["Meta"] = meta_object(*r.meta);
  if (r.modify_time) o["ModifyTime"] = *r.modify_time;
  return finish(o);
}

std::string to_json(const CopyFileRequest& r) {
  json::object o;
  o["CopyToSpaceId"] = r.copy_to_space_id;
  o["CopyToPath"] = r.copy_to_path;
  o["AutoRename"] = r.auto_rename;
  return finish(o);
}

std::string to_json(const RenameFileRequest& r) {
  json::object o;
  o["NewFilePath"] = r.new_file_path;
  o["ForbidOverwrite"] = r.forbid_overwrite;
  return finish(o);
}

std::string to_json(const RenameFolderRequest& r) {
  json::object o;
  o["NewFolderPath"] = r.new_folder_path;
  o["ForbidOverwrite"] = r.forbid_overwrite;
  return finish(o);
}

QueryList list_files_query(const ListFilesQuery& q) {
  QueryList out;
  if (q.prefix) out.emplace_back("prefix", *q.prefix);
  if (q.delimiter) out.emplace_back("delimiter", *q.delimiter);
  if (q.limit) out.emplace_back("limit", std::to_string(*q.limit));
  if (q.marker) out.emplace_back("marker", *q.marker);
  return out;
}

QueryList list_spaces_query(const ListSpacesQuery& q) {
  QueryList out;
  if (q.limit) out.emplace_back("limit", std::to_string(*q.limit));
  if (q.marker) out.emplace_back("marker", *q.marker);
  if (q.owner_type) out.emplace_back("ownerType", *q.owner_type);
  if (q.owner_id) out.emplace_back("ownerId", *q.owner_id);
  return out;
}

}  // namespace qoz::jov
