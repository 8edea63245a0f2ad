// Multipart uploads: initiate, parts (uploaded or copied), complete and abort.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "emulator/jov/jov_service.hpp"
#include "emulator/jov/jov_signature.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator::jov {
namespace json = boost::json;

namespace {

constexpr int kMaxPartNumber = 10000;

struct PartQuery {
  std::string upload_id;
  int part_number = 0;
};

std::expected<PartQuery, JovError> part_query(const Request& req, bool with_part) {
  std::optional<std::string> upload_id;
  std::optional<std::int64_t> part;
  for (const auto& [k, v] : parse_form_query(req.raw_query)) {
    if (k == "uploadId") upload_id = v;
    else if (k == "partNumber") part = parse_i64(v);
  }
  if (!upload_id) return std::unexpected(err::invalid_argument("uploadId is required"));
  PartQuery q{*upload_id, 0};
  if (with_part) {
    if (!part || *part < 1 || *part > kMaxPartNumber) {
      return std::unexpected(err::invalid_argument(fmt::format("partNumber must be 1 to {}", kMaxPartNumber)));
    }
    q.part_number = static_cast<int>(*part);
  }
  return q;
}

// "bytes=a-b" (inclusive) within `size`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> copy_range(std::string_view text, std::uint64_t size) {
  text = base::trim_ascii_space(text);
  if (!text.starts_with("bytes=")) return std::nullopt;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_u64(base::trim_ascii_space(text.substr(0, dash)));
  const auto last = parse_u64(base::trim_ascii_space(text.substr(dash + 1)));
  if (!first || !last || *first > *last || *last >= size) return std::nullopt;
  return std::pair{*first, *last};
}

}  // namespace

std::expected<UploadRecord*, JovError> find_upload(SpaceRecord& space, const std::string& upload_id,
                                                   const std::string& path) {
  const auto up = space.uploads.find(upload_id);
  if (up == space.uploads.end() || up->second.path != path) return std::unexpected(err::no_such_upload(upload_id));
  return &up->second;
}

JovService::Result JovService::initiate_multipart(const Request& req, const Target& t, BodyReader& body) {
  auto doc = receive_json(req, body);
  if (!doc) return std::unexpected(doc.error());
  if (t.path.ends_with('/')) return std::unexpected(err::invalid_argument("a multipart upload needs a file path"));
  UploadRecord up;
  up.path = t.path;
  if (const auto* ct = doc->if_contains("ContentType"); ct && ct->is_string()) {
    if (!base::is_header_value(ct->as_string())) return std::unexpected(err::invalid_argument("bad ContentType"));
    up.content_type = std::string(ct->as_string());
  }
  if (const auto* m = doc->if_contains("Meta")) {
    auto meta = meta_from_json(*m);
    if (!meta) return std::unexpected(meta.error());
    up.meta = std::move(*meta);
  }
  up.created_at = now_ms();
  const auto id = next_upload_id();
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  if (auto conflict = path_conflict_for_file(**sp, t.path)) return std::unexpected(*conflict);
  (*sp)->uploads[id] = std::move(up);
  return json_response(200, json::object{
                                {"InstanceID", t.instance}, {"SpaceID", t.space}, {"FilePath", t.path}, {"UploadId", id}});
}

JovService::Result JovService::upload_part(const Request& req, const Target& t, BodyReader& body) {
  auto q = part_query(req, true);
  if (!q) return std::unexpected(q.error());
  Checksums sums;
  auto blob = receive(req, body, sums);
  if (!blob) return std::unexpected(blob.error());
  PartData part{*blob, sums, file_etag(sums), now_ms()};
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  auto up = find_upload(**sp, q->upload_id, t.path);
  if (!up) return std::unexpected(up.error());
  const auto etag = part.etag;
  (*up)->parts[q->part_number] = std::move(part);
  return json_response(200, json::object{{"InstanceID", t.instance},
                                         {"SpaceID", t.space},
                                         {"FilePath", t.path},
                                         {"PartNumber", q->part_number},
                                         {"ETag", etag},
                                         {"HashCrc64Ecma", sums.crc64}});
}

JovService::Result JovService::upload_part_copy(const Request& req, const Target& t, BodyReader& body) {
  auto q = part_query(req, true);
  if (!q) return std::unexpected(q.error());
  auto doc = receive_json(req, body);
  if (!doc) return std::unexpected(doc.error());
  const auto* from = doc->if_contains("FromPath");
  if (from == nullptr || !from->is_string() || from->as_string().empty()) {
    return std::unexpected(err::invalid_argument("FromPath is required"));
  }
  const std::string from_path(from->as_string());
  FileRecord source;
  {
    std::lock_guard lock(mutex_);
    auto sp = find_space(t.instance, t.space);
    if (!sp) return std::unexpected(sp.error());
    if (auto up = find_upload(**sp, q->upload_id, t.path); !up) return std::unexpected(up.error());
    const auto f = (*sp)->files.find(from_path);
    if (f == (*sp)->files.end()) return std::unexpected(err::no_such_file(from_path));
    source = f->second;
  }
  if (const auto* cond = req.header("x-jov-copy-source-if-match"); cond && !etag_matches(*cond, source.etag)) {
    return std::unexpected(err::precondition_failed("x-jov-copy-source-if-match does not match " + source.etag));
  }
  const auto size = source.sums.size;
  std::uint64_t first = 0;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (const auto* r = doc->if_contains("Range"); r && r->is_string()) {
    const auto range = copy_range(std::string_view(r->as_string()), size);
    if (!range) return std::unexpected(err::invalid_range("Range " + std::string(r->as_string()) + " does not fit the file"));
    std::tie(first, last) = *range;
  } else if (doc->contains("RangeStart") || doc->contains("RangeEnd")) {
    auto number = [&](std::string_view key, std::uint64_t fallback) -> std::optional<std::uint64_t> {
      const auto* v = doc->if_contains(key);
      if (v == nullptr) return fallback;
      if (v->is_uint64()) return v->as_uint64();
      if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
      return std::nullopt;
    };
    const auto a = number("RangeStart", 0);
    const auto b = number("RangeEnd", last);
    if (!a || !b || *a > *b || *b >= size) return std::unexpected(err::invalid_range("RangeStart/RangeEnd do not fit the file"));
    first = *a;
    last = *b;
  }
  const std::uint64_t length = size == 0 ? 0 : last - first + 1;
  auto writer = blobs_.writer(length);
  if (!append_range(*writer, *source.blob, first, first + length)) {
    return std::unexpected(err::internal("cannot copy the part data"));
  }
  PartData part;
  part.sums = writer->checksums();
  auto blob = finish_blob(*writer);
  if (!blob) return std::unexpected(err::internal(blob.error()));
  part.blob = *blob;
  part.etag = file_etag(part.sums);
  part.updated_at = now_ms();
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  auto up = find_upload(**sp, q->upload_id, t.path);
  if (!up) return std::unexpected(up.error());
  const auto etag = part.etag;
  const auto updated = part.updated_at;
  (*up)->parts[q->part_number] = std::move(part);
  return json_response(200, json::object{{"InstanceID", t.instance},
                                         {"SpaceID", t.space},
                                         {"FilePath", t.path},
                                         {"PartNumber", q->part_number},
                                         {"ETag", etag},
                                         {"UpdatedAt", updated},
                                         {"CopySourceVersionID", source.version_id}});
}

JovService::Result JovService::complete_multipart(const Request& req, const Target& t, BodyReader& body) {
  auto doc = receive_json(req, body);
  if (!doc) return std::unexpected(doc.error());
  const auto* id_value = doc->if_contains("UploadId");
  if (id_value == nullptr || !id_value->is_string()) return std::unexpected(err::invalid_argument("UploadId is required"));
  const std::string upload_id(id_value->as_string());
  const auto* parts_value = doc->if_contains("Parts");
  if (parts_value == nullptr || !parts_value->is_array()) return std::unexpected(err::invalid_argument("Parts is required"));
  std::vector<std::pair<std::int64_t, std::string>> wanted;
  for (const auto& p : parts_value->as_array()) {
    const auto* n = p.is_object() ? p.as_object().if_contains("PartNumber") : nullptr;
    const auto* e = p.is_object() ? p.as_object().if_contains("ETag") : nullptr;
    if (n == nullptr || !n->is_int64() || e == nullptr || !e->is_string()) {
      return std::unexpected(err::invalid_argument("each part needs PartNumber and ETag"));
    }
    wanted.emplace_back(n->as_int64(), std::string(e->as_string()));
  }
  if (wanted.empty()) return std::unexpected(err::invalid_argument("Parts must name at least one part"));
  for (std::size_t i = 1; i < wanted.size(); ++i) {
    if (wanted[i].first <= wanted[i - 1].first) {
      return std::unexpected(JovError{400, "InvalidPartOrder", "part numbers must be listed in ascending order"});
    }
  }
  // Pick the parts under the lock, join them outside it.
  std::vector<PartData> parts;
  UploadRecord upload;
  {
    std::lock_guard lock(mutex_);
    auto sp = find_space(t.instance, t.space);
    if (!sp) return std::unexpected(sp.error());
    auto up = find_upload(**sp, upload_id, t.path);
    if (!up) return std::unexpected(up.error());
    for (const auto& [n, etag] : wanted) {
      const auto p = (*up)->parts.find(static_cast<int>(n));
      if (p == (*up)->parts.end() || !etag_matches(etag, p->second.etag)) {
        return std::unexpected(err::invalid_part(fmt::format("part {} was not uploaded with ETag {}", n, etag)));
      }
      parts.push_back(p->second);
    }
    upload.content_type = (*up)->content_type;
    upload.meta = (*up)->meta;
  }
  std::vector<BlobFactory::Piece> pieces;
  pieces.reserve(parts.size());
  for (const auto& p : parts) pieces.push_back({p.blob, p.sums});
  auto joined = blobs_.join(pieces);
  if (!joined) return std::unexpected(err::internal("cannot join the parts: " + joined.error()));
  FileRecord rec;
  rec.blob = joined->first;
  rec.sums = joined->second;
  rec.etag = file_etag(rec.sums, parts.size());
  rec.content_type = upload.content_type;
  rec.meta = upload.meta;
  const auto now = now_ms();
  rec.created_at = rec.updated_at = now;
  rec.version_id = next_version_id();

  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  SpaceRecord& space = **sp;
  // The upload may have been completed or aborted meanwhile.
  if (!space.uploads.contains(upload_id)) return std::unexpected(err::no_such_upload(upload_id));
  auto stored = store_file(space, req, t.path, std::move(rec), now);
  if (!stored) return std::unexpected(stored.error());
  space.uploads.erase(upload_id);
  Response resp = json_response(200, written_file_json(t, **stored));
  resp.set("x-jov-version-id", (*stored)->version_id);
  resp.set("x-jov-file-hash-crc32c", std::to_string((*stored)->sums.crc32c));
  return resp;
}

JovService::Result JovService::abort_multipart(const Request& req, const Target& t) {
  auto q = part_query(req, false);
  if (!q) return std::unexpected(q.error());
  std::lock_guard lock(mutex_);
  auto sp = find_space(t.instance, t.space);
  if (!sp) return std::unexpected(sp.error());
  if (auto up = find_upload(**sp, q->upload_id, t.path); !up) return std::unexpected(up.error());
  (*sp)->uploads.erase(q->upload_id);
  return json_response(200, json::object{{"InstanceID", t.instance}, {"SpaceID", t.space}, {"FilePath", t.path}});
}

}  // namespace qoz::emulator::jov
