#include "tests/support/fake_backend.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crc.hpp"
#include "nativeclient/backend/conversions.hpp"
#include "tests/support/byte_streams.hpp"

namespace qoz::nc::testing {

namespace {

constexpr std::int64_t kMaxKeys = 1000;

struct Object {
  std::shared_ptr<const std::string> data = std::make_shared<const std::string>();
  std::string etag;
  std::uint64_t crc64 = 0;
  UniTime last_modified;
  std::string object_type = "Normal";
  bool directory = false;
  UniTextMap meta;
  std::string content_type;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::optional<UniDate> expires;
  UniStorageClass storage_class = UniStorageClass::unset;
  UniTextMap tags;
  std::string symlink_bucket;
  std::string symlink_target;
};

struct Part {
  std::shared_ptr<const std::string> data;
  std::string etag;
  std::uint64_t crc64 = 0;
};

struct Upload {
  std::string bucket;
  std::string key;
  Object proto;  // properties of the object the upload makes
  std::map<std::int64_t, Part> parts;
};

struct Bucket {
  bool hns = false;
  std::map<std::string, Object, std::less<>> objects;
};

struct Rule {
  std::string operation;
  std::optional<std::string> key;
  UniError error;
  int count = 1;
  bool after_effect = false;
};

UniTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now()); }

std::string etag_of(std::uint64_t crc64, std::size_t size) { return fmt::format("\"{:016x}-{}\"", crc64, size); }

UniError server_error(std::int64_t status, std::string code, std::string message, std::string key = {}) {
  UniServerError e;
  e.status_code = status;
  e.code = std::move(code);
  e.message = std::move(message);
  e.key = std::move(key);
  e.request_id = "fake-request";
  return e;
}
UniError no_such_key(const std::string& key) {
  return server_error(404, "NoSuchKey", "The specified key does not exist.", key);
}
UniError no_such_bucket(const std::string& bucket) {
  return server_error(404, "NoSuchBucket", "The specified bucket does not exist: " + bucket);
}
UniError no_such_upload(const std::string& id) {
  return server_error(404, "NoSuchUpload", "The specified multipart upload does not exist: " + id);
}
UniError precondition_failed() {
  return server_error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
}
UniError object_exists(const std::string& key) {
  return server_error(409, "ObjectAlreadyExists", "The object exists and overwriting it is forbidden.", key);
}
UniError invalid_argument(std::string message) { return server_error(400, "InvalidArgument", std::move(message)); }
// A HEAD answer has no body: the error carries the status only.
UniError head_error(const UniError& e) {
  return server_error(e.status_code(), {}, fmt::format("unexpected status code: {:03}", e.status_code()));
}

bool etag_matches(std::string_view list, const std::string& etag) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '"')) s.remove_suffix(1);
    return s;
  };
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto item = strip(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item == "*" || item == strip(etag)) return true;
  }
  return false;
}

std::optional<UniError> write_conditions(const Object* current, const std::optional<std::string>& if_match,
                                         bool forbid_overwrite, const std::string& key) {
  if (if_match) {
    if (!current) return no_such_key(key);
    if (!etag_matches(*if_match, current->etag)) return precondition_failed();
  }
  if (current && forbid_overwrite) return object_exists(key);
  return std::nullopt;
}

void fill(UniResponseInfo& out, std::uint64_t status = 200) {
  out.request_id = "fake-request";
  out.status_code = status;
}

template <class T>
T answered(std::uint64_t status = 200) {
  T out;
  fill(out, status);
  return out;
}

// "bytes=a-b", "bytes=a-", "bytes=-n"; empty: the whole. Returns (first, length).
UniResult<std::pair<std::uint64_t, std::uint64_t>> range_of(const std::optional<std::string>& range,
                                                            std::uint64_t size) {
  if (!range || range->empty()) return std::pair<std::uint64_t, std::uint64_t>{0, size};
  std::string_view r = *range;
  if (!r.starts_with("bytes=")) return std::unexpected(client_error_from_str("invalid range format"));
  r.remove_prefix(6);
  const auto dash = r.find('-');
  auto num = [](std::string_view t) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
  };
  const auto unsatisfiable = server_error(416, "InvalidRange", "The requested range is not satisfiable");
  if (dash == std::string_view::npos) return std::unexpected(unsatisfiable);
  const auto a = num(r.substr(0, dash));
  const auto b = num(r.substr(dash + 1));
  if (!a) {
    if (!b || *b == 0) return std::unexpected(unsatisfiable);
    const auto n = std::min(*b, size);
    return std::pair<std::uint64_t, std::uint64_t>{size - n, n};
  }
  if (*a >= size) return std::unexpected(unsatisfiable);
  const std::uint64_t last = b ? std::min(*b, size - 1) : size - 1;
  if (last < *a) return std::unexpected(unsatisfiable);
  return std::pair<std::uint64_t, std::uint64_t>{*a, last - *a + 1};
}

std::string concat(const UniChunks& chunks) {
  std::string out;
  for (const auto& c : chunks) out.append(c.as_string_view());
  return out;
}

UniResult<std::string> read_file(const std::string& path, std::int64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(UniError(UniClientError{"open file error", UniErrorCause{UniErrorCause::Kind::io, "cannot open " + path}, {}}));
  std::ostringstream all;
  all << in.rdbuf();
  std::string data = std::move(all).str();
  if (length >= 0) {
    if (static_cast<std::uint64_t>(length) > data.size()) {
      return std::unexpected(UniError(UniClientError{"read file error", UniErrorCause{UniErrorCause::Kind::io, "file shorter than the length"}, {}}));
    }
    data.resize(static_cast<std::size_t>(length));
  }
  return data;
}

void apply_meta(Object& o, UniMetaParameters p) {
  if (o.content_type.empty()) o.content_type = std::move(p.content_type);
  o.cache_control = std::move(p.cache_control);
  o.content_disposition = std::move(p.content_disposition);
  o.content_encoding = std::move(p.content_encoding);
  o.content_language = std::move(p.content_language);
  o.meta = std::move(p.meta);
  if (p.expires) o.expires = p.expires;
}

Object object_with(std::string data, const UniWriteOptions& options, std::optional<UniMetaParameters> meta) {
  Object o;
  o.crc64 = base::crc64(data);
  o.etag = etag_of(o.crc64, data.size());
  o.data = std::make_shared<const std::string>(std::move(data));
  o.last_modified = now();
  if (options.content_type) o.content_type = *options.content_type;
  if (options.storage_class) o.storage_class = parse_storage_class(*options.storage_class);
  if (meta) apply_meta(o, std::move(*meta));
  return o;
}

UniObjectMeta describe(const std::string& bucket, const std::string& key, const Object& o) {
  UniObjectMeta m;
  m.bucket = bucket;
  m.key = key;
  m.etag = o.etag;
  m.object_type = o.object_type;
  m.cache_control = o.cache_control;
  m.content_disposition = o.content_disposition;
  m.content_encoding = o.content_encoding;
  m.content_language = o.content_language;
  m.content_type = o.content_type.empty() ? "application/octet-stream" : o.content_type;
  m.meta = o.meta;
  m.expires = o.expires;
  m.content_length = static_cast<std::int64_t>(o.data->size());
  m.hash_crc64ecma = o.crc64;
  m.last_modified = std::chrono::time_point_cast<std::chrono::seconds>(o.last_modified);
  m.storage_class = o.storage_class;
  return m;
}

std::string common_prefix(const std::string& key, const std::string& prefix, const std::string& delimiter) {
  if (delimiter.empty()) return {};
  const auto pos = key.find(delimiter, prefix.size());
  return pos == std::string::npos ? std::string{} : key.substr(0, pos + delimiter.size());
}

}  // namespace

struct FakeBackend::Impl {
  mutable std::mutex mutex;
  std::map<std::string, Bucket, std::less<>> buckets;
  std::map<std::string, Upload, std::less<>> uploads;
  std::uint64_t next_upload = 1;
  std::vector<Rule> rules;
  std::vector<FakeCall> calls;
  FaultHook hook;

  // Records the call, then the "before" rules and the hook.
  // Views, not strings: no temporary with a destructor spans the caller's co_await.
  boost::asio::awaitable<std::optional<UniError>> enter(std::string_view operation, std::string_view bucket,
                                                        std::string_view key) {
    FakeCall call{std::string(operation), std::string(bucket), std::string(key)};
    FaultHook h;
    {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      if (auto e = take_rule(operation, key, false)) co_return e;
      h = hook;
    }
    if (!h) co_return std::nullopt;
    auto asked = h(call);
    co_return co_await std::move(asked);
  }

  // The "after effect" rules: the effect stays, the answer is the error.
  template <class T>
  UniResult<T> leave(std::string_view operation, const std::string& key, UniResult<T> result) {
    if (!result) return result;
    std::lock_guard lock(mutex);
    if (auto e = take_rule(operation, key, true)) return std::unexpected(std::move(*e));
    return result;
  }

  std::optional<UniError> take_rule(std::string_view operation, std::string_view key, bool after) {
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if (it->after_effect != after || it->operation != operation || (it->key && *it->key != key)) continue;
      UniError e = it->error;
      if (it->count > 0 && --it->count == 0) rules.erase(it);
      return e;
    }
    return std::nullopt;
  }

  UniResult<Bucket*> bucket(const std::string& name) {
    const auto it = buckets.find(name);
    if (it == buckets.end()) return std::unexpected(no_such_bucket(name));
    return &it->second;
  }

  static void make_parents(Bucket& b, const std::string& key) {
    if (!b.hns) return;
    std::string_view path = key;
    if (path.ends_with('/')) path.remove_suffix(1);
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string parent(path.substr(0, slash + 1));
      if (b.objects.contains(parent)) continue;
      Object dir;
      dir.directory = true;
      dir.etag = etag_of(0, 0);
      dir.last_modified = now();
      b.objects.emplace(parent, std::move(dir));
    }
  }

  UniResult<UniPutObjectOutput> put(const std::string& bucket_name, const std::string& key, Object o,
                                    const UniWriteOptions& options) {
    std::lock_guard lock(mutex);
    auto b = bucket(bucket_name);
    if (!b) return std::unexpected(b.error());
    const auto it = (*b)->objects.find(key);
    const Object* current = it == (*b)->objects.end() ? nullptr : &it->second;
    if (auto e = write_conditions(current, options.if_match, options.forbid_overwrite, key)) return std::unexpected(*e);
    if ((*b)->hns && key.ends_with('/')) o.directory = true;
    auto out = answered<UniPutObjectOutput>();
    out.etag = o.etag;
    out.hash_crc64ecma = o.crc64;
    (*b)->objects.insert_or_assign(key, std::move(o));
    make_parents(**b, key);
    return out;
  }

  UniResult<UniAppendObjectOutput> append(const std::string& bucket_name, const std::string& key, std::string data,
                                          std::optional<std::int64_t> offset, const UniWriteOptions& options) {
    if (offset.value_or(0) < 0) return std::unexpected(client_error_from_str("invalid offset for append object"));
    const auto at = static_cast<std::uint64_t>(offset.value_or(0));
    std::lock_guard lock(mutex);
    auto b = bucket(bucket_name);
    if (!b) return std::unexpected(b.error());
    auto it = (*b)->objects.find(key);
    if (it == (*b)->objects.end()) {
      if (options.if_match) return std::unexpected(no_such_key(key));
      if (at != 0) return std::unexpected(server_error(409, "PositionNotEqualToLength", "The append offset is not the object's length.", key));
      Object fresh = object_with({}, options, std::nullopt);
      fresh.object_type = "Appendable";
      it = (*b)->objects.emplace(key, std::move(fresh)).first;
      make_parents(**b, key);
    } else {
      // A hierarchical bucket takes appends to any file; a flat one only to an object made by appends.
      const bool appendable = it->second.object_type == "Appendable" ||
                              ((*b)->hns && !it->second.directory && it->second.object_type != "Symlink");
      if (!appendable) {
        return std::unexpected(server_error(409, "ObjectNotAppendable", "The object is not appendable.", key));
      }
      if (options.if_match && !etag_matches(*options.if_match, it->second.etag)) {
        return std::unexpected(precondition_failed());
      }
      if (at != it->second.data->size()) {
        return std::unexpected(server_error(409, "PositionNotEqualToLength", "The append offset is not the object's length.", key));
      }
    }
    Object& o = it->second;
    o.crc64 = base::crc64_combine(o.crc64, base::crc64(data), data.size());
    o.data = std::make_shared<const std::string>(*o.data + data);
    o.etag = etag_of(o.crc64, o.data->size());
    o.last_modified = now();
    auto out = answered<UniAppendObjectOutput>();
    out.next_append_offset = o.data->size();
    out.hash_crc64ecma = o.crc64;
    return out;
  }

  // The object a read resolves to (a symbolic link is followed once).
  UniResult<Object> readable(const std::string& bucket_name, const std::string& key) {
    auto b = bucket(bucket_name);
    if (!b) return std::unexpected(b.error());
    const auto it = (*b)->objects.find(key);
    if (it == (*b)->objects.end()) return std::unexpected(no_such_key(key));
    if (it->second.object_type != "Symlink") return it->second;
    auto target = bucket(it->second.symlink_bucket.empty() ? bucket_name : it->second.symlink_bucket);
    if (!target) return std::unexpected(no_such_key(key));
    const auto t = (*target)->objects.find(it->second.symlink_target);
    if (t == (*target)->objects.end()) return std::unexpected(no_such_key(key));
    return t->second;
  }

  UniResult<std::string> part_data(const std::string& upload_id, std::int64_t part_number) {
    const auto u = uploads.find(upload_id);
    if (u == uploads.end()) return std::unexpected(no_such_upload(upload_id));
    const auto p = u->second.parts.find(part_number);
    if (p == u->second.parts.end()) return std::unexpected(server_error(400, "InvalidPart", "no such part"));
    return *p->second.data;
  }

  UniResult<UniUploadPartOutput> add_part(const std::string& upload_id, std::int64_t part_number, std::string data) {
    if (part_number < 1 || part_number > 10000) return std::unexpected(invalid_argument("invalid part number"));
    std::lock_guard lock(mutex);
    const auto u = uploads.find(upload_id);
    if (u == uploads.end()) return std::unexpected(no_such_upload(upload_id));
    Part p;
    p.crc64 = base::crc64(data);
    p.etag = etag_of(p.crc64, data.size());
    p.data = std::make_shared<const std::string>(std::move(data));
    auto out = answered<UniUploadPartOutput>();
    out.etag = p.etag;
    out.part_number = part_number;
    out.hash_crc64ecma = p.crc64;
    u->second.parts.insert_or_assign(part_number, std::move(p));
    return out;
  }
};

FakeBackend::FakeBackend(FakeBackendOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  for (const auto& b : options_.buckets) impl_->buckets[b].hns = false;
  for (const auto& b : options_.hns_buckets) impl_->buckets[b].hns = true;
}

FakeBackend::~FakeBackend() = default;

// ---- test controls ------------------------------------------------------------------------------

void FakeBackend::fail_next(std::string operation, UniError error, int count, std::optional<std::string> key) {
  std::lock_guard lock(impl_->mutex);
  impl_->rules.push_back(Rule{std::move(operation), std::move(key), std::move(error), count, false});
}

void FakeBackend::fail_after_effect(std::string operation, UniError error, int count, std::optional<std::string> key) {
  std::lock_guard lock(impl_->mutex);
  impl_->rules.push_back(Rule{std::move(operation), std::move(key), std::move(error), count, true});
}

void FakeBackend::set_fault_hook(FaultHook hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

std::vector<FakeCall> FakeBackend::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

std::size_t FakeBackend::call_count(std::string_view operation) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->calls.begin(), impl_->calls.end(), [&](const FakeCall& c) { return c.operation == operation; }));
}

void FakeBackend::clear_calls() {
  std::lock_guard lock(impl_->mutex);
  impl_->calls.clear();
}

void FakeBackend::create_bucket_now(const std::string& bucket, bool hierarchical) {
  std::lock_guard lock(impl_->mutex);
  impl_->buckets[bucket].hns = hierarchical;
}

void FakeBackend::put_now(const std::string& bucket, const std::string& key, std::string data, UniTextMap meta) {
  UniMetaParameters params;
  params.meta = std::move(meta);
  (void)impl_->put(bucket, key, object_with(std::move(data), {}, std::move(params)), {});
}

std::optional<std::string> FakeBackend::data(const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  const auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return std::nullopt;
  const auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return std::nullopt;
  return *o->second.data;
}

std::optional<UniTextMap> FakeBackend::meta(const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  const auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return std::nullopt;
  const auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return std::nullopt;
  return o->second.meta;
}

std::vector<std::string> FakeBackend::keys(const std::string& bucket) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  const auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return out;
  for (const auto& [k, _] : b->second.objects) out.push_back(k);
  return out;
}

std::size_t FakeBackend::open_uploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->uploads.size();
}

// ---- buckets --------------------------------------------------------------------------------------

UniFuture<UniCreateBucketOutput> FakeBackend::create_bucket(std::string bucket, std::string bucket_type) {
  if (auto e = co_await impl_->enter("create_bucket", bucket, {})) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  if (impl_->buckets.contains(bucket)) {
    co_return std::unexpected(server_error(409, "BucketAlreadyExists", "The bucket already exists: " + bucket));
  }
  impl_->buckets[bucket].hns = bucket_type == "hns";
  co_return answered<UniCreateBucketOutput>();
}

UniFuture<UniDeleteBucketOutput> FakeBackend::delete_bucket(std::string bucket) {
  if (auto e = co_await impl_->enter("delete_bucket", bucket, {})) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->bucket(bucket);
  if (!b) co_return std::unexpected(b.error());
  if (!(*b)->objects.empty()) {
    co_return std::unexpected(server_error(409, "BucketNotEmpty", "The bucket is not empty: " + bucket));
  }
  impl_->buckets.erase(bucket);
  co_return answered<UniDeleteBucketOutput>(204);
}

UniFuture<UniHeadBucketOutput> FakeBackend::head_bucket(std::string bucket) {
  if (auto e = co_await impl_->enter("head_bucket", bucket, {})) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->bucket(bucket);
  if (!b) co_return std::unexpected(b.error());
  auto out = answered<UniHeadBucketOutput>();
  out.bucket = UniBucketInfo{bucket, {}, "single-az", (*b)->hns ? "hns" : "fns", "default"};
  co_return out;
}

UniFuture<UniGetBucketTypeOutput> FakeBackend::get_bucket_type(std::string bucket) {
  if (options_.directory_service) {
    UniGetBucketTypeOutput out;
    out.is_hns = true;
    co_return out;
  }
  if (auto e = co_await impl_->enter("get_bucket_type", bucket, {})) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->bucket(bucket);
  if (!b) co_return std::unexpected(b.error());
  auto out = answered<UniGetBucketTypeOutput>();
  out.is_hns = (*b)->hns;
  out.header.insert_or_assign("x-qoz-bucket-type", (*b)->hns ? "hns" : "fns");
  co_return out;
}

UniFuture<UniGetBucketQuotaOutput> FakeBackend::get_bucket_quota(std::string) {
  co_return std::unexpected(client_error_from_str("get_bucket_quota not supported for qoz client"));
}

UniFuture<UniListBucketsOutput> FakeBackend::list_buckets(std::optional<std::string>, std::optional<std::string> type) {
  if (auto e = co_await impl_->enter("list_buckets", {}, {})) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto out = answered<UniListBucketsOutput>();
  for (const auto& [name, b] : impl_->buckets) {
    const std::string kind = b.hns ? "hns" : "fns";
    if ((type == "fns" || type == "hns") && *type != kind) continue;
    out.buckets.push_back(UniBucketInfo{name, "2026-01-01T00:00:00.000Z", {}, kind, "default"});
  }
  co_return out;
}

UniFuture<UniListNamespacesOutput> FakeBackend::list_namespaces(std::string, std::int64_t, std::string, std::string,
                                                                std::string) {
  co_return std::unexpected(client_error_from_str("list_namespaces not supported for qoz client"));
}

UniFuture<UniGetNamespaceOutput> FakeBackend::get_namespace(std::string, std::string) {
  co_return std::unexpected(client_error_from_str("get_namespace not supported for qoz client"));
}

// ---- listings -------------------------------------------------------------------------------------

UniFuture<UniListObjectsOutput> FakeBackend::list_objects(std::string bucket, std::string prefix,
                                                          std::int64_t max_keys, std::string delimiter,
                                                          std::string continuation_token, std::string start_after,
                                                          bool fsx_list_meta) {
  if (auto e = co_await impl_->enter("list_objects", bucket, prefix)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->bucket(bucket);
  if (!b) co_return std::unexpected(b.error());
  if (!continuation_token.empty() && continuation_token.size() < 2) {
    co_return std::unexpected(invalid_argument("invalid continuation token"));
  }
  const auto& objects = (*b)->objects;
  const std::int64_t limit = max_keys < 0 ? kMaxKeys : std::min(max_keys, kMaxKeys);
  auto out = answered<UniListObjectsOutput>();
  if (limit == 0) co_return out;
  auto it = objects.lower_bound(prefix);
  auto skip_through = [&](const std::string& k) {
    while (it != objects.end() && it->first <= k) ++it;
  };
  if (!start_after.empty()) skip_through(start_after);
  if (!continuation_token.empty()) {
    const std::string resume = continuation_token.substr(2);
    skip_through(resume);
    if (continuation_token[0] == 'P') {
      while (it != objects.end() && it->first.starts_with(resume)) ++it;
    }
  }
  std::int64_t count = 0;
  std::string last_prefix;
  std::string next;
  while (it != objects.end() && it->first.starts_with(prefix)) {
    const std::string common = common_prefix(it->first, prefix, delimiter);
    if (!common.empty() && common == last_prefix) {
      ++it;
      continue;
    }
    if (count >= limit) {
      out.is_truncated = true;
      break;
    }
    ++count;
    if (!common.empty()) {
      last_prefix = common;
      next = "P:" + common;
      if (untrusted_listing_name(prefix, delimiter, common, true)) {
        ++out.left_out;
        continue;
      }
      UniCommonPrefix cp;
      cp.prefix = common;
      if (fsx_list_meta) {
        if (const auto marker = objects.find(common); marker != objects.end()) {
          cp.meta = marker->second.meta;
          cp.is_dir = true;  // a listed "/" key is a folder, as the service lists it
          cp.last_modified = marker->second.last_modified;
        }
      }
      out.common_prefixes.push_back(std::move(cp));
      continue;
    }
    next = "K:" + it->first;
    if (!untrusted_listing_name(prefix, delimiter, it->first, false)) {
      UniObjectMeta m = describe(bucket, it->first, it->second);
      m.content_type.clear();
      m.is_dir = it->second.directory || it->first.ends_with('/');
      out.contents.push_back(std::move(m));
    } else {
      ++out.left_out;
    }
    ++it;
  }
  if (out.is_truncated) out.next_continuation_token = next;
  co_return out;
}

UniFuture<UniListVersionsOutput> FakeBackend::list_versions(std::string bucket, std::string prefix,
                                                            std::int64_t max_keys, std::string delimiter,
                                                            std::string key_marker, std::string) {
  // One version per object, as the emulator keeps them: a listing of the latest objects.
  auto listing = list_objects(bucket, prefix, max_keys, delimiter, std::string(), key_marker, false);
  auto page = co_await std::move(listing);
  if (!page) co_return std::unexpected(page.error());
  auto out = answered<UniListVersionsOutput>();
  for (auto& m : page->contents) {
    UniObjectVersion v;
    v.bucket = m.bucket;
    v.key = m.key;
    v.etag = m.etag;
    v.object_type = m.object_type;
    v.meta = m.meta;
    v.content_length = m.content_length;
    v.hash_crc64ecma = m.hash_crc64ecma;
    v.last_modified = m.last_modified;
    v.is_latest = true;
    v.storage_class = m.storage_class;
    out.versions.push_back(std::move(v));
  }
  out.common_prefixes = std::move(page->common_prefixes);
  out.is_truncated = page->is_truncated;
  if (out.is_truncated) {
    out.next_key_marker = !out.versions.empty() ? out.versions.back().key : out.common_prefixes.back().prefix;
  }
  co_return out;
}

// ---- reads ----------------------------------------------------------------------------------------

UniFuture<UniHeadObjectOutput> FakeBackend::head_object(std::string bucket, std::string key,
                                                        std::optional<std::string>, std::optional<UniSse>) {
  if (auto e = co_await impl_->enter("head_object", bucket, key)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->bucket(bucket);
  if (!b) co_return std::unexpected(head_error(b.error()));
  const auto it = (*b)->objects.find(key);
  if (it == (*b)->objects.end()) co_return std::unexpected(head_error(no_such_key(key)));
  auto out = answered<UniHeadObjectOutput>();
  out.object = describe(bucket, key, it->second);
  if (it->second.directory) out.header.emplace(std::string(directory_marker_header()), "true");
  if (it->second.object_type == "Appendable") {
    out.header.emplace("x-qoz-next-append-offset", std::to_string(it->second.data->size()));
  }
  co_return out;
}

UniFuture<UniGetFileStatusOutput> FakeBackend::get_file_status(std::string bucket, std::string key) {
  if (auto e = co_await impl_->enter("get_file_status", bucket, key)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->bucket(bucket);
  if (!b) co_return std::unexpected(b.error());
  const auto& objects = (*b)->objects;
  auto first_under = [&](const std::string& p) {
    const auto it = objects.lower_bound(p);
    return it != objects.end() && it->first.starts_with(p) ? it : objects.end();
  };
  // A hierarchical bucket answers for the key itself (the status is made from its head); a flat
  // one names the key, else the first key of its folder form, else the first key beside it.
  auto found = objects.find(key);
  if (!(*b)->hns) {
    if (found == objects.end() && !key.ends_with('/')) found = first_under(key + "/");
    if (found == objects.end()) found = first_under(key);
  }
  if (found == objects.end()) {
    co_return std::unexpected((*b)->hns ? head_error(no_such_key(key)) : no_such_key(key));
  }
  auto out = answered<UniGetFileStatusOutput>();
  out.key = found->first;
  out.crc64 = std::to_string(found->second.crc64);
  out.etag = found->second.etag;
  out.object_type = found->second.object_type;
  out.size = static_cast<std::int64_t>(found->second.data->size());
  out.last_modified = found->second.last_modified;
  co_return out;
}

UniFuture<UniGetObjectOutput> FakeBackend::get_object(std::string bucket, std::string key,
                                                      std::optional<std::string>, std::optional<std::string> if_match,
                                                      std::optional<std::string> range,
                                                      std::optional<UniRateLimiter>, std::optional<UniSse>) {
  if (auto e = co_await impl_->enter("get_object", bucket, key)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto o = impl_->readable(bucket, key);
  if (!o) co_return std::unexpected(o.error());
  if (if_match && !etag_matches(*if_match, o->etag)) co_return std::unexpected(precondition_failed());
  const auto size = o->data->size();
  auto r = range_of(range, size);
  if (!r) co_return std::unexpected(r.error());
  const auto [first, length] = *r;
  auto out = answered<UniGetObjectOutput>(range && !range->empty() ? 206 : 200);
  if (range && !range->empty()) out.content_range = fmt::format("bytes {}-{}/{}", first, first + length - 1, size);
  out.etag = o->etag;
  out.hash_crc64ecma = o->crc64;
  out.content_length = static_cast<std::int64_t>(length);
  std::vector<UniChunk> chunks;
  if (length > 0) chunks.push_back(UniChunk{o->data, std::as_bytes(std::span(o->data->data() + first, length))});
  out.body = make_chunk_stream(std::move(chunks));
  co_return out;
}

// ---- deletes ----------------------------------------------------------------------------------------

UniFuture<UniDeleteObjectOutput> FakeBackend::delete_object(std::string bucket, std::string key,
                                                            std::optional<std::string>,
                                                            std::optional<std::string> if_match, bool recursive) {
  if (auto e = co_await impl_->enter("delete_object", bucket, key)) co_return std::unexpected(*e);
  UniResult<UniDeleteObjectOutput> result = [&]() -> UniResult<UniDeleteObjectOutput> {
    std::lock_guard lock(impl_->mutex);
    auto b = impl_->bucket(bucket);
    if (!b) return std::unexpected(b.error());
    auto& objects = (*b)->objects;
    const auto self = objects.find(key);
    if (if_match && !if_match->empty()) {
      if (self == objects.end()) return std::unexpected(no_such_key(key));
      if (!etag_matches(*if_match, self->second.etag)) return std::unexpected(precondition_failed());
    }
    if ((*b)->hns && key.ends_with('/')) {
      auto it = objects.lower_bound(key);
      std::vector<std::string> doomed;
      for (; it != objects.end() && it->first.starts_with(key); ++it) {
        if (it->first != key && !recursive) {
          return std::unexpected(server_error(409, "DirectoryNotEmpty", "The directory is not empty.", key));
        }
        doomed.push_back(it->first);
      }
      for (const auto& k : doomed) objects.erase(k);
    } else if (self != objects.end()) {
      objects.erase(self);
    }
    return answered<UniDeleteObjectOutput>(204);
  }();
  co_return impl_->leave("delete_object", key, std::move(result));
}

UniFuture<UniDeleteMultiObjectsOutput> FakeBackend::delete_multi_objects(std::string bucket,
                                                                         std::vector<std::string> keys) {
  if (auto e = co_await impl_->enter("delete_multi_objects", bucket, {})) co_return std::unexpected(*e);
  UniResult<UniDeleteMultiObjectsOutput> result = [&]() -> UniResult<UniDeleteMultiObjectsOutput> {
    std::lock_guard lock(impl_->mutex);
    auto b = impl_->bucket(bucket);
    if (!b) return std::unexpected(b.error());
    auto out = answered<UniDeleteMultiObjectsOutput>();
    for (auto& k : keys) {
      (*b)->objects.erase(k);
      out.deleted.push_back(UniDeleted{std::move(k), false});
    }
    return out;
  }();
  co_return impl_->leave("delete_multi_objects", {}, std::move(result));
}

// ---- writes -----------------------------------------------------------------------------------------

UniFuture<UniPutObjectOutput> FakeBackend::put_object_from_buffer(std::string bucket, std::string key,
                                                                  std::optional<UniChunks> content,
                                                                  std::int64_t content_length,
                                                                  UniWriteOptions options,
                                                                  std::optional<UniMetaParameters> meta,
                                                                  std::optional<UniRateLimiter>) {
  if (auto e = co_await impl_->enter("put_object_from_buffer", bucket, key)) co_return std::unexpected(*e);
  std::string data = content ? concat(*content) : std::string();
  if (content_length >= 0 && static_cast<std::uint64_t>(content_length) != data.size()) {
    co_return std::unexpected(server_error(400, "IncompleteBody", "the body does not match its Content-Length"));
  }
  auto result = impl_->put(bucket, key, object_with(std::move(data), options, std::move(meta)), options);
  co_return impl_->leave("put_object_from_buffer", key, std::move(result));
}

UniFuture<UniPutObjectOutput> FakeBackend::put_object_from_stream(std::string bucket, std::string key,
                                                                  UniBody content, std::int64_t content_length,
                                                                  UniWriteOptions options,
                                                                  std::optional<UniMetaParameters> meta,
                                                                  std::optional<UniRateLimiter>) {
  if (auto e = co_await impl_->enter("put_object_from_stream", bucket, key)) co_return std::unexpected(*e);
  std::string data;
  if (content) {
    auto read = co_await read_all(*content);
    if (!read) co_return std::unexpected(read.error());
    data = std::move(*read);
  }
  if (content_length >= 0 && static_cast<std::uint64_t>(content_length) != data.size()) {
    co_return std::unexpected(server_error(400, "IncompleteBody", "the body does not match its Content-Length"));
  }
  auto result = impl_->put(bucket, key, object_with(std::move(data), options, std::move(meta)), options);
  co_return impl_->leave("put_object_from_stream", key, std::move(result));
}

UniFuture<UniPutObjectOutput> FakeBackend::put_object_from_file(std::string bucket, std::string key,
                                                                std::string file_path, std::int64_t content_length,
                                                                std::optional<std::string>, UniWriteOptions options,
                                                                std::optional<UniMetaParameters> meta,
                                                                std::optional<UniRateLimiter>) {
  if (auto e = co_await impl_->enter("put_object_from_file", bucket, key)) co_return std::unexpected(*e);
  auto data = read_file(file_path, content_length);
  if (!data) co_return std::unexpected(data.error());
  auto result = impl_->put(bucket, key, object_with(std::move(*data), options, std::move(meta)), options);
  co_return impl_->leave("put_object_from_file", key, std::move(result));
}

UniFuture<UniAppendObjectOutput> FakeBackend::append_object_from_file(std::string bucket, std::string key,
                                                                      std::string file_path,
                                                                      std::int64_t content_length,
                                                                      std::optional<std::int64_t> offset,
                                                                      std::optional<std::uint64_t>,
                                                                      UniWriteOptions options,
                                                                      std::optional<UniRateLimiter>) {
  if (options.sse) {
    co_return std::unexpected(client_error_from_str("append_object_from_file::sse is not supported for qoz client"));
  }
  if (auto e = co_await impl_->enter("append_object_from_file", bucket, key)) co_return std::unexpected(*e);
  auto data = read_file(file_path, content_length);
  if (!data) co_return std::unexpected(data.error());
  auto result = impl_->append(bucket, key, std::move(*data), offset, options);
  co_return impl_->leave("append_object_from_file", key, std::move(result));
}

UniFuture<UniAppendObjectOutput> FakeBackend::append_object_from_buffer(std::string bucket, std::string key,
                                                                        std::optional<UniChunks> content,
                                                                        std::int64_t,
                                                                        std::optional<std::int64_t> offset,
                                                                        std::optional<std::uint64_t>,
                                                                        UniWriteOptions options,
                                                                        std::optional<UniRateLimiter>) {
  if (options.sse) {
    co_return std::unexpected(
        client_error_from_str("append_object_from_buffer::sse is not supported for qoz client"));
  }
  if (auto e = co_await impl_->enter("append_object_from_buffer", bucket, key)) co_return std::unexpected(*e);
  auto result = impl_->append(bucket, key, content ? concat(*content) : std::string(), offset, options);
  co_return impl_->leave("append_object_from_buffer", key, std::move(result));
}

// ---- renames and copies -------------------------------------------------------------------------------

UniFuture<UniRenameObjectOutput> FakeBackend::rename_object(std::string bucket, std::string key, std::string new_key,
                                                            bool, bool forbid_overwrite) {
  if (new_key.empty()) co_return std::unexpected(client_error_from_str("empty new key"));
  if (auto e = co_await impl_->enter("rename_object", bucket, key)) co_return std::unexpected(*e);
  UniResult<UniRenameObjectOutput> result = [&]() -> UniResult<UniRenameObjectOutput> {
    std::lock_guard lock(impl_->mutex);
    auto b = impl_->bucket(bucket);
    if (!b) return std::unexpected(b.error());
    auto& objects = (*b)->objects;
    if (!objects.contains(key)) return std::unexpected(no_such_key(key));
    if (new_key == key) return answered<UniRenameObjectOutput>();
    if (forbid_overwrite && objects.contains(new_key)) return std::unexpected(object_exists(new_key));
    if ((*b)->hns && key.ends_with('/')) {
      if (new_key.starts_with(key)) return std::unexpected(invalid_argument("a folder cannot move into itself"));
      std::vector<std::pair<std::string, Object>> moved;
      for (auto it = objects.lower_bound(key); it != objects.end() && it->first.starts_with(key);) {
        moved.emplace_back(new_key + it->first.substr(key.size()), std::move(it->second));
        it = objects.erase(it);
      }
      for (auto& [k, o] : moved) {
        o.last_modified = now();
        objects.insert_or_assign(k, std::move(o));
      }
    } else {
      auto node = objects.extract(key);
      node.mapped().last_modified = now();
      objects.insert_or_assign(new_key, std::move(node.mapped()));
    }
    Impl::make_parents(**b, new_key);
    return answered<UniRenameObjectOutput>();
  }();
  co_return impl_->leave("rename_object", key, std::move(result));
}

UniFuture<UniRenameFolderOutput> FakeBackend::rename_folder(std::string bucket, std::string key, std::string new_key,
                                                            bool recursive_mkdir, bool forbid_overwrite) {
  auto rename = rename_object(std::move(bucket), std::move(key), std::move(new_key), recursive_mkdir, forbid_overwrite);
  auto renamed = co_await std::move(rename);
  if (!renamed) co_return std::unexpected(renamed.error());
  co_return answered<UniRenameFolderOutput>();
}

UniFuture<UniCopyObjectOutput> FakeBackend::copy_object(std::string bucket, std::string key, std::string src_bucket,
                                                        std::string src_key,
                                                        std::optional<std::string> copy_source_if_match,
                                                        std::optional<std::string> meta_directive,
                                                        UniWriteOptions options,
                                                        std::optional<UniMetaParameters> meta,
                                                        std::optional<UniSse>) {
  if (src_key.empty()) co_return std::unexpected(client_error_from_str("invalid source object name"));
  if (auto e = co_await impl_->enter("copy_object", bucket, key)) co_return std::unexpected(*e);
  UniResult<UniCopyObjectOutput> result = [&]() -> UniResult<UniCopyObjectOutput> {
    std::lock_guard lock(impl_->mutex);
    auto src = impl_->readable(src_bucket, src_key);
    if (!src) return std::unexpected(src.error());
    if (copy_source_if_match && !etag_matches(*copy_source_if_match, src->etag)) {
      return std::unexpected(precondition_failed());
    }
    auto b = impl_->bucket(bucket);
    if (!b) return std::unexpected(b.error());
    const auto it = (*b)->objects.find(key);
    const Object* current = it == (*b)->objects.end() ? nullptr : &it->second;
    if (auto e = write_conditions(current, options.if_match, options.forbid_overwrite, key)) return std::unexpected(*e);
    Object copy = *src;
    copy.object_type = "Normal";
    copy.directory = (*b)->hns && key.ends_with('/');
    copy.tags.clear();
    copy.last_modified = now();
    if (meta_directive == "REPLACE") {
      Object given = object_with({}, options, meta);
      copy.meta = given.meta;
      copy.content_type = given.content_type;
      copy.cache_control = given.cache_control;
      copy.content_disposition = given.content_disposition;
      copy.content_encoding = given.content_encoding;
      copy.content_language = given.content_language;
      copy.expires = given.expires;
    } else if (meta_directive == "REPLACE_NEW" && meta) {
      auto keep = [](std::string& to, const std::string& from) {
        if (!from.empty()) to = from;
      };
      keep(copy.content_type, options.content_type.value_or(meta->content_type));
      keep(copy.cache_control, meta->cache_control);
      keep(copy.content_disposition, meta->content_disposition);
      keep(copy.content_encoding, meta->content_encoding);
      keep(copy.content_language, meta->content_language);
      for (auto& [k, v] : meta->meta) copy.meta.insert_or_assign(k, v);
      if (meta->expires) copy.expires = meta->expires;
    }
    auto out = answered<UniCopyObjectOutput>();
    out.etag = copy.etag;
    (*b)->objects.insert_or_assign(key, std::move(copy));
    Impl::make_parents(**b, key);
    return out;
  }();
  co_return impl_->leave("copy_object", key, std::move(result));
}

UniFuture<UniSetObjectMetaOutput> FakeBackend::set_object_meta(std::string bucket, std::string key,
                                                               std::optional<std::string>, UniMetaParameters params) {
  if (auto e = co_await impl_->enter("set_object_meta", bucket, key)) co_return std::unexpected(*e);
  UniResult<UniSetObjectMetaOutput> result = [&]() -> UniResult<UniSetObjectMetaOutput> {
    std::lock_guard lock(impl_->mutex);
    auto b = impl_->bucket(bucket);
    if (!b) return std::unexpected(b.error());
    const auto it = (*b)->objects.find(key);
    if (it == (*b)->objects.end()) return std::unexpected(no_such_key(key));
    Object& o = it->second;
    auto keep = [](std::string& to, std::string& from) {
      if (!from.empty()) to = std::move(from);
    };
    keep(o.content_type, params.content_type);
    keep(o.cache_control, params.cache_control);
    keep(o.content_disposition, params.content_disposition);
    keep(o.content_encoding, params.content_encoding);
    keep(o.content_language, params.content_language);
    if (params.expires) o.expires = params.expires;
    o.meta = std::move(params.meta);
    o.last_modified = now();
    return answered<UniSetObjectMetaOutput>();
  }();
  co_return impl_->leave("set_object_meta", key, std::move(result));
}

// ---- multipart uploads ----------------------------------------------------------------------------------

UniFuture<UniCreateMultipartUploadOutput> FakeBackend::create_multipart_upload(
    std::string bucket, std::string key, UniWriteOptions options, std::optional<UniMetaParameters> meta) {
  if (auto e = co_await impl_->enter("create_multipart_upload", bucket, key)) co_return std::unexpected(*e);
  UniResult<UniCreateMultipartUploadOutput> result = [&]() -> UniResult<UniCreateMultipartUploadOutput> {
    std::lock_guard lock(impl_->mutex);
    auto b = impl_->bucket(bucket);
    if (!b) return std::unexpected(b.error());
    const auto it = (*b)->objects.find(key);
    const Object* current = it == (*b)->objects.end() ? nullptr : &it->second;
    if (auto e = write_conditions(current, options.if_match, options.forbid_overwrite, key)) return std::unexpected(*e);
    const std::string id = fmt::format("upload-{:08}", impl_->next_upload++);
    impl_->uploads.emplace(id, Upload{bucket, key, object_with({}, options, std::move(meta)), {}});
    auto out = answered<UniCreateMultipartUploadOutput>();
    out.upload_id = id;
    return out;
  }();
  co_return impl_->leave("create_multipart_upload", key, std::move(result));
}

UniFuture<UniUploadPartOutput> FakeBackend::upload_part_from_buffer(std::string bucket, std::string key,
                                                                    std::string upload_id, std::int64_t part_number,
                                                                    std::optional<UniChunks> content, std::int64_t,
                                                                    std::optional<UniRateLimiter>,
                                                                    std::optional<UniSse>,
                                                                    std::optional<std::uint64_t>) {
  if (auto e = co_await impl_->enter("upload_part_from_buffer", bucket, key)) co_return std::unexpected(*e);
  auto result = impl_->add_part(upload_id, part_number, content ? concat(*content) : std::string());
  co_return impl_->leave("upload_part_from_buffer", key, std::move(result));
}

UniFuture<UniUploadPartOutput> FakeBackend::upload_part_from_stream(std::string bucket, std::string key,
                                                                    std::string upload_id, std::int64_t part_number,
                                                                    UniBody content, std::int64_t,
                                                                    std::optional<UniRateLimiter>,
                                                                    std::optional<UniSse>) {
  if (auto e = co_await impl_->enter("upload_part_from_stream", bucket, key)) co_return std::unexpected(*e);
  std::string data;
  if (content) {
    auto read = co_await read_all(*content);
    if (!read) co_return std::unexpected(read.error());
    data = std::move(*read);
  }
  auto result = impl_->add_part(upload_id, part_number, std::move(data));
  co_return impl_->leave("upload_part_from_stream", key, std::move(result));
}

UniFuture<UniUploadPartOutput> FakeBackend::upload_part_from_file(std::string bucket, std::string key,
                                                                  std::string upload_id, std::int64_t part_number,
                                                                  std::string file_path, std::int64_t content_length,
                                                                  std::optional<std::string>,
                                                                  std::optional<UniRateLimiter>,
                                                                  std::optional<UniSse>) {
  if (auto e = co_await impl_->enter("upload_part_from_file", bucket, key)) co_return std::unexpected(*e);
  auto data = read_file(file_path, content_length);
  if (!data) co_return std::unexpected(data.error());
  auto result = impl_->add_part(upload_id, part_number, std::move(*data));
  co_return impl_->leave("upload_part_from_file", key, std::move(result));
}

UniFuture<UniUploadPartCopyOutput> FakeBackend::upload_part_copy(std::string bucket, std::string key,
                                                                 std::string src_bucket, std::string src_key,
                                                                 std::string upload_id, std::int64_t part_number,
                                                                 std::optional<std::string> copy_source_range,
                                                                 std::optional<std::string> copy_source_if_match,
                                                                 std::optional<UniSse>, std::optional<UniSse>) {
  if (copy_source_range && !copy_source_range->empty() && !copy_source_range->starts_with("bytes=")) {
    co_return std::unexpected(client_error_from_str("invalid copy source range format"));
  }
  if (auto e = co_await impl_->enter("upload_part_copy", bucket, key)) co_return std::unexpected(*e);
  std::string piece;
  {
    std::lock_guard lock(impl_->mutex);
    auto src = impl_->readable(src_bucket, src_key);
    if (!src) co_return std::unexpected(src.error());
    if (copy_source_if_match && !etag_matches(*copy_source_if_match, src->etag)) {
      co_return std::unexpected(precondition_failed());
    }
    auto r = range_of(copy_source_range, src->data->size());
    if (!r) co_return std::unexpected(invalid_argument("malformed x-qoz-copy-source-range"));
    piece = src->data->substr(r->first, r->second);
  }
  auto part = impl_->add_part(upload_id, part_number, std::move(piece));
  UniResult<UniUploadPartCopyOutput> result = [&]() -> UniResult<UniUploadPartCopyOutput> {
    if (!part) return std::unexpected(part.error());
    auto out = answered<UniUploadPartCopyOutput>();
    out.etag = part->etag;
    out.part_number = part->part_number;
    return out;
  }();
  co_return impl_->leave("upload_part_copy", key, std::move(result));
}

UniFuture<UniHeadUploadedPartOutput> FakeBackend::do_head_uploaded_part(std::string, std::string, std::string,
                                                                        std::int64_t, std::optional<UniSse>) {
  co_return std::unexpected(client_error_from_str("do_head_uploaded_part is not supported for qoz client"));
}

UniFuture<UniGetObjectOutput> FakeBackend::do_get_uploaded_part(std::string bucket, std::string key,
                                                                std::string upload_id, std::int64_t part_number,
                                                                std::optional<std::string> if_match,
                                                                std::optional<std::string> range,
                                                                std::optional<UniRateLimiter>,
                                                                std::optional<UniSse>) {
  if (auto e = co_await impl_->enter("do_get_uploaded_part", bucket, key)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  const auto u = impl_->uploads.find(upload_id);
  if (u == impl_->uploads.end()) co_return std::unexpected(no_such_upload(upload_id));
  const auto p = u->second.parts.find(part_number);
  if (p == u->second.parts.end()) co_return std::unexpected(server_error(400, "InvalidPart", "no such part"));
  if (if_match && !etag_matches(*if_match, p->second.etag)) co_return std::unexpected(precondition_failed());
  const auto& data = p->second.data;
  auto r = range_of(range, data->size());
  if (!r) co_return std::unexpected(r.error());
  auto out = answered<UniGetObjectOutput>(range && !range->empty() ? 206 : 200);
  if (range && !range->empty()) {
    out.content_range = fmt::format("bytes {}-{}/{}", r->first, r->first + r->second - 1, data->size());
  }
  out.etag = p->second.etag;
  out.hash_crc64ecma = p->second.crc64;
  out.content_length = static_cast<std::int64_t>(r->second);
  std::vector<UniChunk> chunks;
  if (r->second > 0) chunks.push_back(UniChunk{data, std::as_bytes(std::span(data->data() + r->first, r->second))});
  out.body = make_chunk_stream(std::move(chunks));
  co_return out;
}

UniFuture<UniCompleteMultipartUploadOutput> FakeBackend::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<UniCompletedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) {
  if (auto e = co_await impl_->enter("complete_multipart_upload", bucket, key)) co_return std::unexpected(*e);
  UniResult<UniCompleteMultipartUploadOutput> result = [&]() -> UniResult<UniCompleteMultipartUploadOutput> {
    std::lock_guard lock(impl_->mutex);
    const auto u = impl_->uploads.find(upload_id);
    if (u == impl_->uploads.end() || u->second.bucket != bucket || u->second.key != key) {
      return std::unexpected(no_such_upload(upload_id));
    }
    if (parts.empty()) return std::unexpected(server_error(400, "InvalidPart", "no parts to complete"));
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
    std::string data;
    std::uint64_t crc = 0;
    for (const auto& p : parts) {
      const auto found = u->second.parts.find(p.part_number);
      if (found == u->second.parts.end() || !etag_matches(p.etag, found->second.etag)) {
        return std::unexpected(server_error(400, "InvalidPart", fmt::format("part {} does not match", p.part_number)));
      }
      crc = base::crc64_combine(crc, found->second.crc64, found->second.data->size());
      data += *found->second.data;
    }
    auto b = impl_->bucket(bucket);
    if (!b) return std::unexpected(b.error());
    const auto it = (*b)->objects.find(key);
    const Object* current = it == (*b)->objects.end() ? nullptr : &it->second;
    if (auto e = write_conditions(current, if_match, forbid_overwrite, key)) return std::unexpected(*e);
    Object o = u->second.proto;
    o.crc64 = crc;
    o.etag = fmt::format("\"{:016x}-{}\"", crc, parts.size());
    o.data = std::make_shared<const std::string>(std::move(data));
    o.last_modified = now();
    auto out = answered<UniCompleteMultipartUploadOutput>();
    out.etag = o.etag;
    out.hash_crc64ecma = crc;
    (*b)->objects.insert_or_assign(key, std::move(o));
    Impl::make_parents(**b, key);
    impl_->uploads.erase(u);
    return out;
  }();
  co_return impl_->leave("complete_multipart_upload", key, std::move(result));
}

UniFuture<UniAbortMultipartUploadOutput> FakeBackend::abort_multipart_upload(std::string bucket, std::string key,
                                                                             std::string upload_id) {
  if (auto e = co_await impl_->enter("abort_multipart_upload", bucket, key)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  if (impl_->uploads.erase(upload_id) == 0) co_return std::unexpected(no_such_upload(upload_id));
  co_return answered<UniAbortMultipartUploadOutput>(204);
}

UniFuture<UniListMultipartUploadsOutput> FakeBackend::list_multipart_uploads(std::string bucket, std::string prefix,
                                                                             std::string key_marker,
                                                                             std::string upload_id_marker,
                                                                             std::int64_t max_uploads) {
  if (auto e = co_await impl_->enter("list_multipart_uploads", bucket, prefix)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  std::vector<UniMultipartUpload> all;
  for (const auto& [id, u] : impl_->uploads) {
    if (u.bucket == bucket && u.key.starts_with(prefix)) all.push_back(UniMultipartUpload{u.key, id});
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return std::tie(a.key, a.upload_id) < std::tie(b.key, b.upload_id);
  });
  auto out = answered<UniListMultipartUploadsOutput>();
  const std::int64_t limit = max_uploads < 0 ? kMaxKeys : max_uploads;
  for (auto& u : all) {
    if (!key_marker.empty() && std::tie(u.key, u.upload_id) <= std::tie(key_marker, upload_id_marker)) continue;
    if (static_cast<std::int64_t>(out.uploads.size()) >= limit) {
      out.is_truncated = true;
      break;
    }
    out.uploads.push_back(u);
  }
  if (out.is_truncated && !out.uploads.empty()) {
    out.next_key_marker = out.uploads.back().key;
    out.next_upload_id_marker = out.uploads.back().upload_id;
  }
  co_return out;
}

// ---- tags, links, signing ------------------------------------------------------------------------------

UniFuture<UniPutObjectTagsOutput> FakeBackend::put_object_tags(std::string bucket, std::string key, UniTextMap tags) {
  if (auto e = co_await impl_->enter("put_object_tags", bucket, key)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->bucket(bucket);
  if (!b) co_return std::unexpected(b.error());
  const auto it = (*b)->objects.find(key);
  if (it == (*b)->objects.end()) co_return std::unexpected(no_such_key(key));
  it->second.tags = std::move(tags);
  co_return answered<UniPutObjectTagsOutput>();
}

UniFuture<UniGetObjectTagsOutput> FakeBackend::get_object_tags(std::string bucket, std::string key) {
  if (auto e = co_await impl_->enter("get_object_tags", bucket, key)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->bucket(bucket);
  if (!b) co_return std::unexpected(b.error());
  const auto it = (*b)->objects.find(key);
  if (it == (*b)->objects.end()) co_return std::unexpected(no_such_key(key));
  auto out = answered<UniGetObjectTagsOutput>();
  out.tags = it->second.tags;
  co_return out;
}

UniFuture<UniDeleteObjectTagsOutput> FakeBackend::delete_object_tags(std::string bucket, std::string key) {
  if (auto e = co_await impl_->enter("delete_object_tags", bucket, key)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->bucket(bucket);
  if (!b) co_return std::unexpected(b.error());
  const auto it = (*b)->objects.find(key);
  if (it == (*b)->objects.end()) co_return std::unexpected(no_such_key(key));
  it->second.tags.clear();
  co_return answered<UniDeleteObjectTagsOutput>(204);
}

UniFuture<UniPutSymlinkOutput> FakeBackend::put_symlink(std::string bucket, std::string key,
                                                        std::string target_bucket, std::string target_key,
                                                        UniWriteOptions options,
                                                        std::optional<UniMetaParameters> meta) {
  if (options.sse || options.if_match) {
    co_return std::unexpected(client_error_from_str("put_symlink::sse|if_match is not supported for qoz client"));
  }
  if (target_key.empty()) co_return std::unexpected(client_error_from_str("empty symlink target key"));
  if (auto e = co_await impl_->enter("put_symlink", bucket, key)) co_return std::unexpected(*e);
  Object link = object_with({}, options, std::move(meta));
  link.object_type = "Symlink";
  link.symlink_bucket = std::move(target_bucket);
  link.symlink_target = std::move(target_key);
  auto put = impl_->put(bucket, key, std::move(link), options);
  if (!put) co_return std::unexpected(put.error());
  co_return answered<UniPutSymlinkOutput>();
}

UniFuture<UniGetSymlinkOutput> FakeBackend::get_symlink(std::string bucket, std::string key) {
  if (auto e = co_await impl_->enter("get_symlink", bucket, key)) co_return std::unexpected(*e);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->bucket(bucket);
  if (!b) co_return std::unexpected(b.error());
  const auto it = (*b)->objects.find(key);
  if (it == (*b)->objects.end()) co_return std::unexpected(no_such_key(key));
  if (it->second.object_type != "Symlink") {
    co_return std::unexpected(invalid_argument("the object is not a symbolic link"));
  }
  auto out = answered<UniGetSymlinkOutput>();
  out.target_bucket = it->second.symlink_bucket;
  out.target_key = it->second.symlink_target;
  out.last_modified = std::chrono::time_point_cast<std::chrono::seconds>(it->second.last_modified);
  co_return out;
}

UniFuture<UniPreSignedUrlOutput> FakeBackend::pre_signed_url(std::string method, std::string bucket, std::string key,
                                                             std::int64_t expires, UniTextMap header, UniTextMap,
                                                             std::string, std::optional<bool>, bool) {
  co_return UniPreSignedUrlOutput{
      fmt::format("http://fake.invalid/{}/{}?method={}&expires={}", bucket, key, method, expires > 0 ? expires : 3600),
      std::move(header)};
}

boost::asio::awaitable<void> FakeBackend::close() { co_return; }

boost::asio::awaitable<UniResult<void>> FakeBackend::refresh_credential(std::string, std::string,
                                                                        std::optional<std::string>) {
  if (auto e = co_await impl_->enter("refresh_credential", {}, {})) co_return std::unexpected(*e);
  co_return UniResult<void>{};
}

std::string_view FakeBackend::directory_marker_header() const noexcept {
  return options_.directory_service ? "x-jov-is-folder" : "x-qoz-directory";
}

}  // namespace qoz::nc::testing
