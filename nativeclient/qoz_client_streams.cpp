// The stream factories of the client: read streams, sequential write streams and the random
// read-write context.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "nativeclient/qoz_client.hpp"
#include "nativeclient/services/init_folders.hpp"

namespace qoz::nc {

namespace {

std::int64_t bounded_part_size(std::int64_t part) {
  if (part <= 0) return QozClient::kDefaultPartSize;
  return std::min(part, QozClient::kMaxPartSize);
}

UniError refusal(std::string message) { return client_error_from_str(message); }

}  // namespace

std::shared_ptr<ReadStream> QozClient::build_read_stream(ReadStreamConfig c) const {
  c.block_cache = resources_.block_cache;
  c.buffer_quota = resources_.buffer_quota;
  if (c.chunk_size < 1) c.chunk_size = resources_.read_part_size;  // the stream takes 8 MiB below 1
  c.prefetch_depth = resources_.read_stream_option_a;  // the stream takes 3 below 1
  c.read_retries = static_cast<std::uint64_t>(std::max<std::int64_t>(resources_.read_stream_option_b, 0));
  c.check_crc = resources_.stream_flag_default;
  return ReadStream::create(std::move(c), core_, resources_.prefetch_pool);
}

boost::asio::awaitable<std::shared_ptr<ReadStream>> QozClient::build_read_stream(ReadStreamConfig config,
                                                                                 bool start_now) const {
  auto stream = build_read_stream(std::move(config));
  if (start_now) co_await stream->start_read_stream(std::nullopt);
  co_return stream;
}

std::shared_ptr<ReadStream> QozClient::open_read_stream(ReadOpen open) {
  ReadStreamConfig c;
  c.object_info_known = true;
  c.object_size = open.size;
  c.object_crc64 = open.crc64;  // absent: learnt from the service's answers
  c.etag = open.etag.value_or("");
  c.bucket = std::move(open.bucket);
  c.key = std::move(open.key);
  c.sse = std::move(open.sse);
  return build_read_stream(std::move(c));
}

std::shared_ptr<ListStream> QozClient::new_list_stream(std::string bucket, std::string prefix, std::int64_t max_keys,
                                                       std::string delimiter, bool recursive,
                                                       std::string continuation_token, std::string start_after,
                                                       ListStreamOptions options) const {
  options.bucket = std::move(bucket);
  options.prefix = std::move(prefix);
  options.max_keys = max_keys;
  options.delimiter = std::move(delimiter);
  options.recursive = recursive;
  options.continuation_token = std::move(continuation_token);
  options.start_after = std::move(start_after);
  return std::make_shared<ListStream>(core_, std::move(options));
}

ObjectStreamOpener QozClient::object_stream_opener(std::optional<UniSse> sse) {
  return [client = shared_from_this(), sse = std::move(sse)](const std::string& bucket, const std::string& key,
                                                             const UniObjectMeta& entry, ReadStreamFlags flags) {
    ReadStreamConfig c;
    c.bucket = bucket;
    c.key = key;
    c.sse = sse;
    c.full_first_window = flags.full_first_window;
    c.keep_history = flags.keep_history;
    // A listed size describes the object as listed, its entity tag and CRC-64 with it; without
    // one (or without an entity tag to hold the reads to) the stream learns the object from its
    // first answer.
    if (entry.content_length >= 0 && !entry.etag.empty()) {
      c.object_info_known = true;
      c.object_size = static_cast<std::uint64_t>(entry.content_length);
      c.etag = entry.etag;
      if (entry.hash_crc64ecma != 0) c.object_crc64 = entry.hash_crc64ecma;
    }
    return client->build_read_stream(std::move(c));
  };
}

namespace {

// The request both write-stream entries make: the client's staging folder and temp-file quota.
WriteStreamOpenRequest client_write_request(const ClientResources& resources, std::string bucket, std::string key,
                                            UniWriteOptions put_options, std::optional<std::int64_t> part_size,
                                            std::optional<UniMetaParameters> object_meta) {
  WriteStreamOpenRequest request;
  request.put_options = std::move(put_options);
  request.part_size = part_size;
  request.bucket = std::move(bucket);
  request.key = std::move(key);
  request.object_meta = std::move(object_meta);
  request.temp_file_folder = resources.temp_file_folder;
  request.write_quota = resources.temp_quota;
  return request;
}

}  // namespace

UniFuture<WriteStreamHandle> QozClient::open_write_stream_for_new_object(std::string bucket, std::string key,
                                                                         UniWriteOptions put_options,
                                                                         std::optional<std::int64_t> part_size,
                                                                         std::optional<UniMetaParameters> object_meta) {
  co_return co_await open_write_stream(client_write_request(resources_, std::move(bucket), std::move(key),
                                                            std::move(put_options), part_size,
                                                            std::move(object_meta)));
}

UniFuture<WriteStreamHandle> QozClient::open_write_stream_for_existing_object(
    std::string bucket, std::string key, UniWriteOptions put_options, std::optional<std::int64_t> part_size,
    std::optional<UniMetaParameters> object_meta, std::optional<write::EtagSize> etag_size,
    std::optional<UniSse> source_encryption) {
  if (!etag_size) co_return std::unexpected(refusal("etag_size must not be none"));
  WriteStreamOpenRequest request = client_write_request(resources_, std::move(bucket), std::move(key),
                                                        std::move(put_options), part_size, std::move(object_meta));
  request.etag_size = std::move(etag_size);
  request.source_encryption = std::move(source_encryption);
  co_return co_await open_write_stream(std::move(request));
}

UniFuture<WriteStreamHandle> QozClient::open_write_stream(WriteStreamOpenRequest request) {
  const std::int64_t part = bounded_part_size(request.part_size && *request.part_size > 0 ? *request.part_size
                                                                                          : resources_.write_part_size);
  if (request.write_quota) {
    if (auto refused = check_write_quota(*request.write_quota, part)) co_return std::unexpected(refusal(*refused));
  }
  if (resources_.buffer_pool) {
    const BufferDemand demand{static_cast<std::uint64_t>(part), kMinBufferedWriters};
    if (auto refused = check_buffer_quota(resources_.buffer_pool->limiter()->limit(),
                                          resources_.buffer_pool->block_size(), demand)) {
      co_return std::unexpected(refusal(*refused));
    }
  }
  WriteStreamHandle handle;
  handle.bucket = request.bucket;
  handle.key = request.key;
  handle.runtime = core_->executor;
  write::WriteStreamParams p;
  p.bucket = std::move(request.bucket);
  p.key = std::move(request.key);
  p.put_options = std::move(request.put_options);
  p.attributes = std::move(request.object_meta);
  p.etag_size = std::move(request.etag_size);
  p.source_sse = std::move(request.source_encryption);
  p.part_size = part;
  p.staging_folder = std::move(request.temp_file_folder);
  p.upload_concurrency = resources_.write_stream_permits > 0 ? resources_.write_stream_permits : 3;
  p.crc64_enabled = resources_.stream_flag_default;
  p.retry_limit = core_->max_retry_count;
  p.write_quota = std::move(request.write_quota);
  p.buffer_pool = resources_.buffer_pool;
  p.client = core_;
  p.shared_upload_limiter = resources_.upload_part_semaphore;
  auto opened = co_await write::new_write_stream(std::move(p));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  handle.stream = std::move(*opened);
  co_return handle;
}

UniFuture<std::shared_ptr<rw::RandomWriteStreamContext>> QozClient::new_random_write_context(
    RandomWriteOptions options) {
  if (!resources_.temp_file_folder) co_return std::unexpected(refusal("Temp file folder not set"));
  std::int64_t part = options.part_size && *options.part_size >= 1 ? *options.part_size : resources_.write_part_size;
  if (options.writeback_close && (options.flush_interval_secs <= 0 || options.max_flush_once <= 0)) {
    co_return std::unexpected(refusal("writeback close mode requires background flush to be enabled"));
  }
  const std::string folder = fmt::format("{}/read_write_stream", *resources_.temp_file_folder);
  auto created = co_await create_local_folder(core_->blocking, folder);
  if (!created) co_return std::unexpected(std::move(created.error()));
  if (part < 1) part = kDefaultPartSize;
  if (auto refused = check_write_quota(*resources_.temp_quota, part)) co_return std::unexpected(refusal(*refused));

  rw::ContextSettings s;
  s.client = core_;
  s.staging_root = folder;
  s.part_size = part;
  s.temp_file_quota = resources_.temp_quota->limit();
  s.shared_temp_quota = resources_.temp_quota;
  // The context's call permits: as many as a sequential stream's uploads.
  s.request_concurrency =
      resources_.write_stream_permits >= 1 ? static_cast<std::size_t>(resources_.write_stream_permits) : 3;
  s.max_open_disk_files = options.max_open_disk_files;
  // The loops' intervals are clamped to a year: beyond that the deadlines and age limits the loops
  // compute on the nanosecond clock would overflow.
  const auto interval = [](std::int64_t secs) {
    constexpr std::int64_t kMaxIntervalSecs = 365LL * 24 * 3600;
    return std::chrono::seconds(std::clamp<std::int64_t>(secs, 0, kMaxIntervalSecs));
  };
  s.flush_interval = interval(options.flush_interval_secs);
  s.max_flush_once = static_cast<std::size_t>(std::max<std::int64_t>(options.max_flush_once, 0));
  s.recycle_interval = interval(options.recycle_interval_secs);
  s.recycle_closed_interval = interval(options.recycle_closed_interval_secs);
  s.writeback_close = options.writeback_close;
  s.remote_write_policy = options.remote_write_policy;
  s.recycle_local_cache = options.recycle_local_cache;
  // Parts staged in memory come from the client's buffer pool, under its memory-buffer quota.
  s.memory_pool = resources_.buffer_pool;
  s.sse = std::move(options.sse);
  s.storage_class = std::move(options.storage_class);
  s.upload.content_type = std::move(options.content_type);
  s.upload.canned_acl = std::move(options.canned_acl);
  s.upload.src_sse = std::move(options.src_sse);
  s.default_attrs = std::move(options.default_attrs);
  s.stream_flag = options.stream_flag;
  s.spare_flag = options.spare_flag;
  co_return rw::RandomWriteStreamContext::create(std::move(s));
}

}  // namespace qoz::nc
