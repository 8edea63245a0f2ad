// QozClient: the native client's facade over one backend (object store or directory service).
//
// What callers can rely on:
// - The client is a shared, immutable handle over a ClientCore (backend, metrics, runtime,
//   copy settings) plus an optional shared limit for folder walks. Every operation is an
//   awaitable that runs on the native-client runtime, takes no locks across its waits and owns its
//   arguments.
// - Object status: a file-status reply names a key; it describes the requested key only when it
//   names that key itself or a key below "<key>/". Any other reply (a neighbour such as "dx" or
//   "dx/y" for "d") means the key does not exist.
// - Renames are copy-first, delete-last. A folder rename into its own subtree is refused before
//   any request. The delete phase of a copy-and-delete folder rename removes exactly the keys its
//   walk copied, never objects added under the source afterwards. The source delete of an object
//   moved by copy is conditional on the source's entity tag, so a source changed meanwhile stays.
// - Renames can rebuild the markers of parent folders that the move left without any object;
//   a rebuild never changes the result of the operation that asked for it (failures are logged).
// - A client built from its options (QozClient::create) also owns the local resources of the
//   streams: the read cache, the temp folder and its byte quota, the memory-buffer quota and its
//   buffer pool, the shared prefetch and part-upload limits, the bandwidth limiter of the data
//   calls and the gauge reporter; and its runtime when the options name none. They are fixed after
//   construction; close() releases them once (the first caller wins), bounded in time, and then
//   stops a runtime of its own. A random read-write context asked for in the options
//   is built with the client, kept in a slot under its own reader-writer lock and taken out (its
//   staging cleaned) by close().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/read/read_stream.hpp"
#include "nativeclient/rw/random_write_stream_context.hpp"
#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/client_core.hpp"
#include "nativeclient/services/gauge_reporter.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "nativeclient/services/permits.hpp"
#include "nativeclient/uni_client.hpp"
#include "nativeclient/write/write_stream.hpp"

namespace qoz::sdk {
class HostResolver;
}  // namespace qoz::sdk

namespace qoz::base {
class Runtime;
}  // namespace qoz::base

namespace qoz::nc {

class BlockCache;

// The native client's view of one entry.
struct ObjectStatus {
  std::string bucket;
  std::string key;  // always the requested key
  std::string etag;
  std::optional<std::string> crc32;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  std::optional<UniTime> last_modified;
  bool is_object = false;

  friend bool operator==(const ObjectStatus&, const ObjectStatus&) = default;
};

// Settings of a batched deletion.
struct BatchDeleteOptions {
  std::set<std::string, std::less<>> retry_codes = default_retry_codes();
  std::int64_t batch_size = 100;
  std::int64_t max_retries = 3;
  std::int64_t retry_interval = 1000;  // milliseconds
  std::int64_t page_size = 1000;

  static std::set<std::string, std::less<>> default_retry_codes();
  // The bounds a folder rename applies before use.
  std::int64_t bounded_batch_size() const noexcept;
  std::int64_t bounded_page_size() const noexcept;
  std::int64_t bounded_max_retries() const noexcept;
};

// The retryable codes a batch delete works with: a plain copy of `codes` for either back end.
std::set<std::string, std::less<>> copy_retry_codes(const std::set<std::string, std::less<>>& codes,
                                                    bool directory_service);

struct DeleteOptions {
  std::optional<std::string> acl;
  std::optional<BatchDeleteOptions> batch_delete;  // not read by delete_object
  bool rebuild_parent = false;
};

struct RenameOptions {
  std::optional<std::string> acl;
  std::optional<UniSse> dst_sse;
  std::optional<UniSse> src_sse;
  std::optional<BatchDeleteOptions> batch_delete;
  bool copy_metadata = false;
  bool recursive_mkdir = false;
  bool forbid_overwrite = false;
  bool rebuild_parent = false;
};

// Bucket type as the renames track it.
enum class BucketType : std::uint8_t { flat = 0, hierarchical = 1, undetermined = 2 };

// Message of the refusal to move a folder below itself.
inline constexpr std::string_view kRenameIntoOwnSubtree = "dst_folder is inside src_folder";
bool is_rename_into_own_subtree(const UniError& error) noexcept;

// The CRC-64 text of a file-status reply as a number: 0 when empty, signed, not decimal or too big.
std::uint64_t parse_crc64_text(std::string_view text) noexcept;
ObjectStatus object_status_from_file_status(std::string bucket, std::string key, UniGetFileStatusOutput reply);

// The storage service a client talks to.
enum class NcStorageType : std::uint8_t { qoz = 0, jov = 1, kestrovan_qoz = 2 };

// How a client signs its requests: with the access keys of its options, with an OAuth token pair
// (the directory service only), or with one of the identity system's own kinds (neither service).
enum class NcAuthType : std::uint8_t { access_key = 0, oauth = 1, yrb_token = 2, yrb_role = 3 };

// A service-domain kind; no backend accepts one.
enum class NcServiceDomainType : std::uint8_t { zqm = 0 };

// Settings of the random read-write context the client builds (new_random_write_context).
struct RandomWriteOptions {
  std::optional<std::int64_t> part_size;  // absent or < 1: the client's write part size
  // Request options of every object the streams write (absent: none sent).
  std::optional<std::string> content_type;
  std::optional<std::string> storage_class;
  std::optional<std::string> canned_acl;
  std::optional<UniMetaParameters> default_attrs;  // the attributes a stream starts with
  std::optional<UniSse> sse;                       // of every object, part and read of the streams
  std::optional<UniSse> src_sse;                   // of the stored objects the service copies from
  std::int64_t flush_interval_secs = 30;
  std::int64_t max_flush_once = 10;
  std::int64_t recycle_interval_secs = 60;
  std::int64_t recycle_closed_interval_secs = 120;  // <= 0: closed streams are kept
  std::int64_t max_open_disk_files = 1024;          // <= 0: unbounded
  bool remote_write_policy = false;  // a live stream over another version of the object is replaced
  bool writeback_close = false;      // close only records the request; needs the flush loop
  bool recycle_local_cache = false;  // the recycle loop may drop the local files of uploaded parts
  bool stream_flag = false;          // handed unchanged to every stream the context opens
  bool spare_flag = false;           // carried unchanged in the context's settings
};

using RandomWriteStreamOptions = RandomWriteOptions;

// Named setters of the put and random read-write options; each replaces its one field.
inline void set_content_type(UniWriteOptions& options, std::string content_type) {
  options.content_type = std::move(content_type);
}
// The entity tag the replaced object must have (sent as If-Match).
inline void set_put_text_option(UniWriteOptions& options, std::string if_match) {
  options.if_match = std::move(if_match);
}
inline void set_put_acl(UniWriteOptions& options, std::string canned_acl) { options.canned_acl = std::move(canned_acl); }
inline void set_sse_option(UniWriteOptions& options, UniSse sse) { options.sse = std::move(sse); }
inline void set_random_write_sse(RandomWriteOptions& options, UniSse sse) { options.sse = std::move(sse); }
inline void set_random_write_second_sse(RandomWriteOptions& options, UniSse sse) { options.src_sse = std::move(sse); }
// The encryption of what a rename writes at the destination, and of the source it reads.
inline void set_rename_sse(RenameOptions& options, UniSse sse) { options.dst_sse = std::move(sse); }
inline void set_rename_source_sse(RenameOptions& options, UniSse sse) { options.src_sse = std::move(sse); }
// The content type of an object-attribute record.
inline void set_meta_content_type(UniMetaParameters& meta, std::string content_type) {
  meta.content_type = std::move(content_type);
}

// The client's memory-buffer quota at one moment (three independent reads).
struct BufferQuotaSnapshot {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;  // 0: unlimited
  std::uint32_t wait_count = 0;
};

// Everything QozClient::create takes; the bridge fills it from the mount's configuration.
struct QozClientOptions {
  std::int64_t connection_timeout_ms = 10'000;
  std::int64_t request_timeout_ms = 120'000;
  std::string region;
  std::optional<std::string> endpoint;
  std::optional<std::string> read_cache_dir;  // absent: no read cache
  std::int64_t cache_block_size = 0;          // clamped to [1 MiB, 10 MiB]
  std::int64_t cache_capacity = 0;            // <= 0: unlimited
  std::optional<std::string> temp_dir;        // absent: no temp folder (memory staging only)
  std::int64_t temp_quota = 0;                // <= 0: unlimited
  NcAuthType auth_type = NcAuthType::access_key;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> security_token;
  std::string oauth_access_token;                  // auth_type oauth
  std::optional<std::string> oauth_refresh_token;  // auth_type oauth
  std::optional<NcServiceDomainType> service_domain_type;  // refused when present
  // The program's identity, sent to the service with every request's User-Agent.
  std::string app_name = "qoz-fuse-lite";
  std::string app_version = "1.0.1";
  std::int64_t read_part_size = 0;   // read-stream chunk size (<= 0: 8 MiB)
  std::int64_t write_part_size = 0;  // write and random-write part size (<= 0: 8 MiB)
  std::int64_t copy_part_size = 0;   // background copies
  std::int64_t max_retry_count = 3;  // negative: 0
  // Read streams: extra windows fetched ahead of a sequential reader (< 1: the stream's 3).
  std::int64_t read_stream_option_a = 0;
  std::int64_t prefetch_task_limit = 0;
  std::int64_t write_stream_permits = 0;    // parts a sequential stream uploads at once (<= 0: 3)
  std::int64_t upload_part_task_limit = 0;  // client-wide part-upload permits (< 1: none)
  std::int64_t extra_limit = 0;             // permits of server-side copies (< 1: none)
  std::int64_t buffer_quota = 0;            // < 0: 0 (unlimited); 1 .. 10 MiB - 1: 10 MiB
  // Body bandwidth of every data transfer, bytes per second (<= 0: unlimited), and its burst
  // (< 0: the rate; never below the rate).
  std::int64_t rate = 0;
  std::int64_t rate_capacity = 0;
  bool metrics_enabled = false;
  bool stream_flag_default = true;  // CRC-64 checks of reads, writes and copies
  bool dns_cache_async_refresh = false;
  bool unique_subfolders = true;  // cache and temp folders get a fresh sub-folder of their own
  bool verify_ssl = true;
  bool is_custom_domain = false;
  NcStorageType storage_type = NcStorageType::qoz;
  bool blocking_file_io = false;  // local files through plain blocking calls
  // The runtime everything runs on: its executor and its blocking pool. Neither given: the client
  // builds its own with new_nc_runtime(thread_count), owns it and stops it at close; one of them
  // alone is refused.
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  std::int64_t thread_count = 0;  // workers of a runtime built here (< 1: the processors, else 16)
  // Looks host names up instead of the system resolver (tests of the object back end).
  std::shared_ptr<sdk::HostResolver> resolver;
  // A random read-write context built with the client and kept in it (absent: none is built here).
  // When it cannot be built, the client is closed and released and its error is create's.
  std::optional<RandomWriteOptions> random_write;
};

// The local resources a client built from its options owns.
struct ClientResources {
  std::optional<std::string> temp_file_folder;
  std::shared_ptr<BlockCache> block_cache;
  std::optional<std::string> cache_folder;    // the folder the close removes
  std::shared_ptr<QuotaLimiter> temp_quota;   // limit 0: unlimited
  std::shared_ptr<QuotaLimiter> buffer_quota;
  std::shared_ptr<BufferPool> buffer_pool;
  std::shared_ptr<PrefetchPool> prefetch_pool;
  SharedSemaphore upload_part_semaphore;  // may be null
  std::int64_t read_part_size = 0;
  std::int64_t read_stream_option_a = 0;  // read-ahead depth of every read stream (< 1: 3)
  std::int64_t read_stream_option_b = 3;  // bodies a read stream asks again for, per window
  std::int64_t write_part_size = 0;
  std::int64_t write_stream_permits = 0;
  std::int64_t upload_part_task_limit = 0;
  bool stream_flag_default = true;
};

// Concurrent writers the memory-buffer quota must hold one whole part each for: fewer and two
// writers filling parts at once could wait for each other's buffers forever.
inline constexpr std::uint64_t kMinBufferedWriters = 2;

// A message when `quota` (limit 0: unlimited) cannot hold three parts of `part_size`.
std::optional<std::string> check_write_quota(const QuotaLimiter& quota, std::int64_t part_size);

// The native client's multi-thread runtime: `count` workers and as many blocking threads when
// count >= 1, else as many as the processors the system reports (16 when it reports none). A
// runtime that cannot be built is the client error "build runtime error" with the reason as cause
// and no request URL (the threads it did start are joined). Its threads are named after
// kNcRuntimeName ("qoz-nc-w0", "qoz-nc-b0", …).
UniResult<std::shared_ptr<base::Runtime>> new_nc_runtime(std::int64_t count);
inline constexpr std::string_view kNcRuntimeName = "qoz-nc";
// The thread count new_nc_runtime uses for `count` on a system reporting `processors`.
std::size_t nc_runtime_thread_count(std::int64_t count, unsigned processors) noexcept;

// What a sequential write stream is opened with (open_write_stream).
struct WriteStreamOpenRequest {
  UniWriteOptions put_options;
  std::optional<std::int64_t> part_size;         // absent or <= 0: the client's write part size
  std::string bucket;
  std::string key;
  std::optional<UniMetaParameters> object_meta;  // the user metadata to store; absent: none
  std::optional<write::EtagSize> etag_size;      // the object continued; absent: a new object
  std::optional<std::string> temp_file_folder;   // staging folder of the parts; absent: memory
  std::optional<UniSse> source_encryption;       // the encryption of the continued object's data
  std::shared_ptr<QuotaLimiter> write_quota;     // charged by staged part files; null: unlimited
};

// An opened sequential write stream, with where it writes and the runtime it runs on.
struct WriteStreamHandle {
  write::WriteStreamRef stream;
  std::string bucket;
  std::string key;
  boost::asio::any_io_executor runtime;
};

// What a read stream is opened on: the object as the caller knows it.
struct ReadOpen {
  std::string bucket;
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::uint64_t> crc64;
  std::optional<UniSse> sse;
};

class QozClient : public std::enable_shared_from_this<QozClient> {
 public:
  static constexpr std::size_t kWalkPermits = 10;
  static constexpr std::int64_t kDefaultPartSize = 8 * 1024 * 1024;
  static constexpr std::int64_t kMaxPartSize = 5LL * 1024 * 1024 * 1024;
  static constexpr std::uint64_t kMinBufferQuota = 10 * 1024 * 1024;

  // Builds the back end and the local resources; probes (never creates) the cache and temp
  // folders, which must not exist yet. Starts the gauge reporter when metrics are enabled.
  static UniFuture<std::shared_ptr<QozClient>> create(QozClientOptions options);

  // `extra_semaphore`: a limit shared by every folder walk of this client; none gives each walk
  // its own limit of kWalkPermits entries in flight. create() also hands it to the background
  // copies as their request semaphore (ClientCore::request_semaphore).
  QozClient(ClientCoreRef core, SharedSemaphore extra_semaphore = nullptr)
      : core_(std::move(core)), extra_semaphore_(std::move(extra_semaphore)) {}
  QozClient(ClientCoreRef core, SharedSemaphore extra_semaphore, ClientResources resources,
            std::unique_ptr<GaugeReporter> reporter);
  ~QozClient();

  const ClientCoreRef& core() const noexcept { return core_; }
  const UniClientRef& backend() const noexcept { return core_->backend; }
  const ClientResources& resources() const noexcept { return resources_; }

  // Stream factories (qoz_client_streams.cpp). A read stream sends nothing and fetches nothing
  // until its first read.
  std::shared_ptr<ReadStream> open_read_stream(ReadOpen open);
  // A read stream of `config`'s object with the client's read settings: its read cache, buffer
  // quota, read part size, read-ahead depth, body retries, CRC-64 checking and shared prefetch pool.
  // The config's own chunk size where it is above 0; the first-window and history flags are the
  // config's own. Built idle: it fetches nothing before its first read.
  std::shared_ptr<ReadStream> build_read_stream(ReadStreamConfig config) const;
  // The same, and with `start_now` its first window is started before the stream is answered.
  boost::asio::awaitable<std::shared_ptr<ReadStream>> build_read_stream(ReadStreamConfig config, bool start_now) const;
  // Sequential write streams: of an object that does not exist yet; of an existing object that
  // the stream continues (appends, or a new upload that carries its bytes over), which needs its
  // etag and size ("etag_size must not be none") and takes the encryption of its data. Both check
  // the write quota against three parts before anything is created.
  UniFuture<WriteStreamHandle> open_write_stream_for_new_object(std::string bucket, std::string key,
                                                                UniWriteOptions put_options,
                                                                std::optional<std::int64_t> part_size,
                                                                std::optional<UniMetaParameters> object_meta);
  // `object_meta` is stored with the new upload when the object is carried over: a stored object
  // keeps the user metadata only if the caller passes it again.
  UniFuture<WriteStreamHandle> open_write_stream_for_existing_object(std::string bucket, std::string key,
                                                                     UniWriteOptions put_options,
                                                                     std::optional<std::int64_t> part_size,
                                                                     std::optional<UniMetaParameters> object_meta,
                                                                     std::optional<write::EtagSize> etag_size,
                                                                     std::optional<UniSse> source_encryption);
  UniFuture<WriteStreamHandle> open_write_stream(WriteStreamOpenRequest request);
  // A listing over the client's back end: `options` with the listing's own values set from the
  // arguments. Sends nothing until its first page is asked for.
  std::shared_ptr<ListStream> new_list_stream(std::string bucket, std::string prefix, std::int64_t max_keys,
                                              std::string delimiter, bool recursive, std::string continuation_token,
                                              std::string start_after, ListStreamOptions options = {}) const;
  // The memory-buffer quota of the client's buffer pool; all zero without one.
  BufferQuotaSnapshot buffer_quota_snapshot() const noexcept;
  // The opener of a listing's per-object read streams (ListStreamOptions::open_object): a stream
  // built as build_read_stream builds it, described by the object's listing entry, with the
  // listing's flags and `sse`. It keeps the client alive while a listing holds it.
  ObjectStreamOpener object_stream_opener(std::optional<UniSse> sse = std::nullopt);
  // The client's random read-write context: a "read_write_stream" folder below the temp folder,
  // the temp quota checked against three parts, loops started. Needs a temp folder.
  UniFuture<std::shared_ptr<rw::RandomWriteStreamContext>> new_random_write_context(RandomWriteOptions options);
  UniFuture<std::shared_ptr<rw::RandomWriteStreamContext>> new_random_write_stream_context(
      RandomWriteStreamOptions options) {
    return new_random_write_context(std::move(options));
  }
  // Test seam: the context built with the client (QozClientOptions::random_write); null without
  // one, and after close().
  std::shared_ptr<rw::RandomWriteStreamContext> random_write_context() const;

  // Closes the client once: stops the gauge reporter, closes the back end and, with
  // `remove_folders`, removes the cache and temp folders; bounded by `timeout_secs`. A runtime the
  // client built itself is then shut down: its tasks are cancelled and, unless the close runs on
  // one of its own threads (then the last holder's release joins them), its threads joined.
  boost::asio::awaitable<void> close(std::optional<std::uint64_t> timeout_secs, bool remove_folders);

  // Status of one key, with folder semantics. With `absent_when_missing`, a missing key answers
  // nothing instead of its not-found error.
  UniFuture<std::optional<ObjectStatus>> get_object_status(std::string bucket, std::string key,
                                                           bool absent_when_missing);

  // One key, accounted; on success with `options` asking for it, the parent folders of the key are
  // rebuilt (bucket type asked first). The rebuild never changes the result.
  UniFuture<void> delete_object(std::string bucket, std::string key, std::optional<std::string> version_id,
                                std::optional<std::string> if_match, std::optional<DeleteOptions> options,
                                bool recursive);
  // A list of keys with the back end's multi-object delete; the keys that fail with a code of
  // `options.retry_codes` are sent again, alone, at most `max_retries` times `retry_interval` ms apart.
  UniFuture<void> delete_multi_objects(std::string bucket, std::vector<std::string> keys,
                                       BatchDeleteOptions options);

  // Writes an empty folder marker for every ancestor folder of `key` that has no entry at all; only
  // on a bucket known to be flat (`type` undetermined: asked first).
  boost::asio::awaitable<void> rebuild_parent_folder(std::string bucket, std::string key,
                                                     std::optional<std::string> acl, BucketType type);

  UniFuture<void> rename_object(std::string bucket, std::string key, std::string src_bucket, std::string src_key,
                                std::string src_etag, std::optional<RenameOptions> options,
                                std::int64_t src_size, std::uint64_t src_crc64);
  UniFuture<void> rename_folder(std::string dst_bucket, std::string dst_folder, std::string src_bucket,
                                std::string src_folder, std::optional<RenameOptions> options);

  // The copy phase of a folder rename; `copied` receives, in listing order, the entries it
  // recreated with the entity tag of the version listed (and copied). On a hierarchical source it
  // also receives, without a tag, every folder the listing descended into, at the place the listing
  // met it (so each folder comes before everything below it), and a folder whose listing found
  // nothing is recreated as a marker: the deletion removes these folders too.
  struct CopiedKey {
    std::string key;
    std::string etag;  // empty for a folder met as a common prefix
  };
  using CopiedKeys = std::vector<CopiedKey>;
  UniFuture<void> walk_folder(std::string bucket, std::string dst_folder, std::string src_bucket,
                              std::string src_folder, const RenameOptions& options, CopiedKeys& copied);

 private:
  UniFuture<BucketType> bucket_type(std::string bucket);
  UniFuture<void> rename_by_copy(std::string bucket, std::string key, std::string src_bucket, std::string src_key,
                                 std::string src_etag, const RenameOptions& options, std::int64_t src_size,
                                 std::uint64_t src_crc64);
  // Deletes exactly the versions a walk copied, each on the condition of the entity tag it was
  // copied with, so a key rewritten after its copy stays: a few at a time on a flat bucket, never
  // across a `page_size` cut; on a hierarchical one one by one, deepest first, the folders the
  // walk descended into included, each without recursion, then the source folder itself. A folder
  // still holding a kept key stays. Keys kept are logged and fail the rename with their names once
  // the rest is deleted.
  UniFuture<void> delete_copied(std::string bucket, std::string src_folder, BucketType type, CopiedKeys copied,
                                const BatchDeleteOptions& options);

  // The clean-up of close() without stopping a runtime the client built.
  boost::asio::awaitable<void> close_keeping_runtime(std::optional<std::uint64_t> timeout_secs, bool remove_folders);

  const ClientCoreRef core_;
  const SharedSemaphore extra_semaphore_;
  const ClientResources resources_;
  std::mutex reporter_mutex_;
  std::unique_ptr<GaugeReporter> reporter_;  // guarded by reporter_mutex_; taken by close()
  mutable std::shared_mutex random_write_mutex_;
  std::shared_ptr<rw::RandomWriteStreamContext> random_write_context_;  // guarded; set once, taken by close()
  std::atomic<bool> closed_{false};
};

}  // namespace qoz::nc
