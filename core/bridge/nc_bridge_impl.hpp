// NcBridge: the bridge the core sees (NCBridge), over one native client and its runtime.
//
// It owns the native-client runtime (shared), the client facade and the namespace configuration,
// all fixed at construction. The core calls it from any thread; every accessor is read-only.
// The service calls map the internal key to its location first (a key that does not map is its
// mapping error and sends nothing), go through the client's timed calls and answer with error
// numbers; none of them retries (the SDKs below retry) and none keeps state between calls.
//
// shutdown() runs once, last, from a plain thread: through the blocking entry it closes the random
// read-write context (its lock waited for at most 10 seconds; a failed or skipped close keeps the
// client's folders and the staged data in them, and is logged), then the client with a bound of
// 10 seconds (a close that takes longer is abandoned and logged by the close itself), and leaves
// the runtime to be dropped with the bridge. A second call does nothing;
// a call from a runtime worker is refused by the blocking entry and logged, and leaves the close
// to a later call.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/atomic_shared_ptr.hpp"
#include "base/mutex.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "core/bridge/nc_bridge.hpp"
#include "core/bridge/nc_location.hpp"
#include "core/bridge/shared_session_hook.hpp"
#include "core/bridge/space_directory_cache.hpp"
#include "nativeclient/qoz_client.hpp"
#include "nativeclient/services/quota_limiter.hpp"

namespace qoz::nc {
class ListStream;
struct RawListPage;
}  // namespace qoz::nc

namespace qoz::fs::bridge {

struct NcBridgeParts {
  NamespaceConfig names;
  std::shared_ptr<base::Runtime> runtime;
  std::shared_ptr<nc::QozClient> client;
  std::shared_ptr<nc::QuotaLimiter> buffer_limiter;  // the client's I/O buffer budget
  bool remove_local_folders = true;                  // the close removes the client's temp folders
  std::optional<nc::UniSse> sse;                     // the mount's encryption choice, sent with reads
  // The object service's file status carries no metadata: a hit there is described by a HEAD.
  StorageType storage_type = StorageType::qoz;
  // The options every write of the bridge starts from (storage class, encryption).
  nc::UniWriteOptions write_options;
  // The settings of the random read-write context, built at the first random-write open.
  nc::RandomWriteOptions random_write;
  // Instance mounts: the lifetime of the bridge's snapshot of the spaces (instance_space_cache_ttl);
  // zero keeps no snapshot and lists the spaces on every root listing.
  base::Duration instance_space_cache_ttl{};
};

class NcRandomStream;
class NcBridge;

// Found (the object's description), not found (nothing), or the error as an error number.
using HeadAnswer = std::expected<std::optional<nc::UniHeadObjectOutput>, FsError>;

// The folder-marker verdict of a HEAD: its headers first, then the object's user metadata.
std::optional<bool> head_marker(const nc::UniHeadObjectOutput& head);

// A failed put as create and conversion tell its cases apart: 404, 409 or 412, anything else.
PutFailure put_failure_of(const nc::UniError& error);

// A directory's list stream as the bridge opens it (the directory's prefix, "/" as delimiter,
// 1000 keys a page): the listed namespace, the bridge it came from, the stream and the publish
// epoch read before it was opened.
struct DirListingStream {
  std::string namespace_id;
  std::shared_ptr<NcBridge> bridge;
  std::shared_ptr<nc::ListStream> stream;
  std::uint64_t epoch = 0;
};
// Fails with an internal error on the root of an instance mount (its entries are spaces, not
// objects) and with the key's mapping error.
std::expected<DirListingStream, FsError> open_dir_listing_stream(std::shared_ptr<NcBridge> bridge,
                                                                 const std::string& key);

// The options every put of the bridge starts from: nothing set but the mount's encryption.
nc::UniWriteOptions sse_put_options(const NcBridge& bridge);
// A symbolic link's put: an octet stream, create-only, replacing the given etag, or unconditional.
nc::UniWriteOptions symlink_put_options(const NcBridge& bridge, PutCondition condition);
// The excluded internal keys of a prefix listing as object keys of the listed namespace; a key of
// another namespace is an internal error.
std::expected<std::unordered_set<std::string>, FsError> excluded_keys_to_nc(const NcBridge& bridge,
                                                                           std::string_view namespace_id,
                                                                           std::unordered_set<std::string> keys);
// The root key of the space a GetNamespace answer names, which must be the space asked for.
std::expected<std::string, FsError> namespace_dir_key(const NamespaceConfig& names, std::string_view space_id,
                                                      const nc::UniNamespace& space);
// An object of a listing page or of a HEAD under its internal key; `marker` is the folder-marker
// verdict of its metadata (or of the HEAD's headers).
ListedEntry object_attr_from_nc(const nc::UniObjectMeta& object, std::string key, std::optional<bool> marker);
// A page's objects, then its common prefixes, in page order; the first key that does not map back
// is the error.
std::expected<std::vector<ListedEntry>, FsError> object_attrs_from_page(const NcBridge& bridge,
                                                                        std::string_view namespace_id,
                                                                        const nc::RawListPage& page);
// A described object as a stat entry stamped with the publish counter read now; none is EIO.
std::expected<StatEntry, FsError> nc_file_status_to_entry(std::optional<ListedEntry> attr);
// The client's move of `from` to `to` (one namespace): a file, or with `recursive` a folder; the
// status calls decide which, and whether a file goes into an existing directory.
boost::asio::awaitable<nc::UniResult<void>> async_rename(std::shared_ptr<nc::QozClient> client, NcLocation from,
                                                         NcLocation to, bool recursive, nc::RenameOptions options);
// A failure of `async_rename_with_outcome`: the client's error and how it left the service.
struct ClientRenameFailure {
  nc::UniError error;
  NCBridge::RenameFailure::State state = NCBridge::RenameFailure::State::unknown;
};
// `async_rename`, telling also how a failure left the service.
boost::asio::awaitable<std::expected<void, ClientRenameFailure>> async_rename_with_outcome(
    std::shared_ptr<nc::QozClient> client, NcLocation from, NcLocation to, bool recursive, nc::RenameOptions options);

class NcBridge final : public NCBridge {
 public:
  static constexpr std::uint64_t kCloseBoundSeconds = 10;

  explicit NcBridge(NcBridgeParts parts);
  ~NcBridge() override;

  boost::asio::any_io_executor runtime() const override;
  std::string root_key() const override;
  bool has_namespace() const override;
  std::uint64_t io_buffer_limit() const override;
  std::uint64_t io_buffer_used() const override;
  std::shared_ptr<CredentialClient> credential_client() override;
  boost::asio::awaitable<std::expected<BucketQuota, NcError>> get_bucket_quota() override;
  boost::asio::awaitable<std::expected<ObjectPrefix, FsError>> get_object_prefix(std::string key,
                                                                                std::uint64_t max_bytes) override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, PutFailure>> put_object(
      std::string key, std::map<std::string, std::string> metadata, std::optional<std::string> if_match) override;
  boost::asio::awaitable<std::expected<std::optional<ObjectStatus>, FsError>> get_file_status(
      std::string key) override;
  boost::asio::awaitable<std::expected<void, FsError>> delete_directory_marker(std::string key) override;
  boost::asio::awaitable<std::expected<void, FsError>> delete_directory_marker_if(std::string key,
                                                                                 std::string if_match) override;
  boost::asio::awaitable<std::expected<void, FsError>> delete_object(std::string key,
                                                                    std::optional<std::string> if_match) override;
  void shutdown() override;

  // Namespace calls (nc_bridge_namespace.cpp).
  boost::asio::awaitable<std::expected<bool, FsError>> prefix_has_visible_object_excluding(
      std::string prefix, std::unordered_set<std::string> excluded, bool count_prefix_object) override;
  boost::asio::awaitable<std::expected<FolderProbe, FsError>> probe_folder_excluding(
      std::string prefix, std::unordered_set<std::string> excluded) override;
  boost::asio::awaitable<std::expected<std::optional<ObjectStat>, FsError>> hidden_object_stat(std::string key,
                                                                                              bool is_dir) override;
  boost::asio::awaitable<std::expected<void, FsError>> create_dir_marker(std::string key) override;

  // Lookup calls (nc_bridge_lookup.cpp).
  boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> get_file_status_entry(
      std::string key) override;
  boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> lookup_object_any_kind(
      std::string key, bool is_dir) override;
  boost::asio::awaitable<std::expected<bool, FsError>> namespace_exists(std::string name) override;
  // Metadata and setattr calls (nc_bridge_meta.cpp).
  boost::asio::awaitable<std::expected<std::optional<MetaStat>, FsError>> stat_for_meta(std::string key) override;
  boost::asio::awaitable<std::expected<void, FsError>> set_object_meta(std::string key,
                                                                      std::map<std::string, std::string> meta) override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, FsError>> put_empty_object(
      std::string key, std::map<std::string, std::string> meta) override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, PutFailure>> put_symlink_object(
      std::string key, std::string target, std::map<std::string, std::string> meta, PutCondition condition) override;
  bool install_shared_session_hook(std::shared_ptr<SharedSessionHook> hook) override;
  bool has_shared_session_hook() const override { return session_hook_.installed(); }
  boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> check_shared_session(
      std::string key, std::uint64_t ino) override;
  boost::asio::awaitable<std::expected<bool, FsError>> release_shared_session(
      std::string key, std::uint64_t ino, std::shared_ptr<RandomReadWriteStream> stream) override;
  // Stream calls (nc_bridge_streams.cpp).
  boost::asio::awaitable<std::expected<std::shared_ptr<ReadStream>, FsError>> open_read_stream(
      std::string key, std::int64_t stream_id, std::uint64_t size, std::optional<std::string> etag,
      std::optional<std::uint64_t> crc64) override;
  boost::asio::awaitable<std::expected<std::shared_ptr<WriteStream>, FsError>> open_write_stream(
      std::string key, UserMeta user_metadata, std::optional<StreamBase> append_to) override;
  boost::asio::awaitable<std::expected<RandomWriteOpenOutcome, FsError>> open_random_write_stream(
      std::string key, std::int64_t ino, RandomWriteOpenRequest request) override;
  // The random read-write context's answers for the shared metadata sessions: the live stream of
  // (location, inode number), or null; and whether `stream` is the very stream registered for
  // (location, inode number). Before the first random-write open: null and false.
  boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> random_write_check(
      NcLocation location, std::uint64_t ino);
  boost::asio::awaitable<std::expected<bool, FsError>> random_write_release(
      NcLocation location, std::uint64_t ino, std::shared_ptr<RandomReadWriteStream> stream);
  // Whether a random-write open has reached the context's mutex yet.
  bool random_write_started() const noexcept { return random_write_started_.load(); }
  bool attach_scheduler(std::weak_ptr<FsScheduler> scheduler) override;
  // The object at exactly `key`, found by a listing of one key with the key as prefix; a HEAD
  // completes an entry whose kind the listing leaves open.
  boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> list_single_key(std::string key);
  // Whether the configured bucket is hierarchical (asked once, then kept; false for a space).
  boost::asio::awaitable<bool> hierarchical(const std::string& bucket);
  boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> run_bridge_call(
      std::string key, bool scheduled, BackendCallScope scope) override;
  // Listing calls (nc_bridge_listing.cpp).
  boost::asio::awaitable<std::expected<DirectoryListing, FsError>> bridge_list_directory(
      std::string key, ContextCapture capture) override;
  std::optional<std::uint64_t> space_snapshot_generation() override;
  bool keeps_space_snapshot() const override { return space_cache_ != nullptr; }
  std::uint64_t applied_space_generation() const override;
  void raise_applied_space_generation(std::uint64_t generation) override;
  // The list stream of the directory at `key` (see open_dir_listing_stream) and its namespace.
  std::expected<std::pair<std::string, std::shared_ptr<nc::ListStream>>, FsError> open_list_stream(
      const std::string& key) const;
  // Every space of the instance as a root entry, in ascending key order, page by page.
  boost::asio::awaitable<std::expected<std::vector<ListedEntry>, FsError>> bridge_list_namespaces();
  // Test seam: waits for the background refresh of the space snapshot, if one was started.
  boost::asio::awaitable<void> join_space_refresh();
  // Rename and hidden-copy calls (nc_bridge_rename.cpp).
  std::expected<void, FsError> plan_rename_locations(const std::string& old_key,
                                                     const std::string& new_key) const override;
  std::expected<void, FsError> rename_source_destination(const std::string& old_key, const std::string& new_key,
                                                         const std::vector<std::string>& descendant_keys) const override;
  boost::asio::awaitable<std::expected<void, FsError>> check_rename_key_lengths(std::string old_key,
                                                                                std::string new_key) override;
  boost::asio::awaitable<std::expected<void, FsError>> rename(std::string old_key, std::string new_key, bool recursive,
                                                              bool forbid_overwrite) override;
  boost::asio::awaitable<std::expected<void, RenameFailure>> rename_with_outcome(std::string old_key,
                                                                                std::string new_key, bool recursive,
                                                                                bool forbid_overwrite) override;
  std::expected<std::string, FsError> make_hidden_key(const std::string& key) override;
  boost::asio::awaitable<std::expected<std::string, FsError>> copy_to_hidden_key(std::string key,
                                                                                 std::string hidden_key,
                                                                                 ObjectIdentity source) override;
  std::vector<std::string> hidden_object_roots() const override;
  boost::asio::awaitable<std::expected<std::vector<ListedObject>, FsError>> list_objects(std::string prefix,
                                                                                         std::size_t max_keys) override;

  // HEAD of one native-client location: a "no such key" 404 is not found, every other failure
  // its error number.
  boost::asio::awaitable<HeadAnswer> head_location(NcLocation location);
  // HEAD of one location: with `scheduled` and a live linked scheduler a "metadata" request of it
  // under `scope` (EINTR once it stops, nothing sent), otherwise directly in the calling task.
  boost::asio::awaitable<HeadAnswer> head_scheduled(NcLocation location, bool scheduled, BackendCallScope scope);
  // The linked scheduler while it lives; null without a link.
  std::shared_ptr<FsScheduler> linked_scheduler() const;
  // HEAD of one internal key, run directly in the calling task; a key that does not map is its
  // mapping error and sends nothing.
  boost::asio::awaitable<HeadAnswer> head_key(std::string key);

  const NamespaceConfig& names() const noexcept { return parts_.names; }
  const std::shared_ptr<nc::QozClient>& client() const noexcept { return parts_.client; }
  const std::optional<nc::UniSse>& sse() const noexcept { return parts_.sse; }
  StorageType storage_type() const noexcept { return parts_.storage_type; }

 private:
  // The listing of a folder's prefix behind the emptiness probes: whether an object counts and
  // whether the prefix's own object was listed.
  boost::asio::awaitable<std::expected<FolderProbe, FsError>> list_folder_prefix(
      std::string prefix, std::unordered_set<std::string> excluded, bool count_prefix_object);

  // The random read-write context: built at the first random-write open under its mutex
  // (concurrent first opens build one; a failed build leaves none and the next open tries again).
  // The mutex serialises the build, every open, load and currency check on the context, and the
  // shutdown closes it under the same mutex. The checks and releases of a bridge that no
  // random-write open has reached yet take no lock; once one has (`random_write_started_`), they
  // wait for the mutex, so a build under way holds them back. Nothing under the mutex waits for the
  // service (but the build's folder). `random_write_context_or_build` runs with the mutex held. The
  // adapters handed out for its streams are kept per native stream, so that the core sees the same
  // object for the same stream.
  boost::asio::awaitable<std::expected<std::shared_ptr<nc::rw::RandomWriteStreamContext>, FsError>>
  random_write_context_or_build();
  std::shared_ptr<RandomReadWriteStream> random_adapter(const std::shared_ptr<nc::rw::RandomWriteStreamContext>& context,
                                                        const nc::rw::RandomReadWriteStreamRef& stream,
                                                        const NcLocation& location, std::int64_t ino);
  // Closes the random read-write context (waiting for its mutex at most kCloseBoundSeconds);
  // false when it could not be closed cleanly, so its staged data must stay on disk.
  boost::asio::awaitable<bool> close_random_write();

  const NcBridgeParts parts_;
  std::shared_ptr<CredentialClient> credentials_;
  std::shared_ptr<base::Mutex> random_write_mutex_ = std::make_shared<base::Mutex>();
  base::AtomicSharedPtr<nc::rw::RandomWriteStreamContext> random_write_context_;
  std::atomic<bool> random_write_started_{false};
  std::mutex adapters_mutex_;
  std::map<const nc::rw::RandomReadWriteStream*, std::weak_ptr<NcRandomStream>> adapters_;  // adapters_mutex_
  std::atomic<bool> shutdown_started_{false};
  SharedSessionSlot session_hook_;
  // The scheduler link of the lookup calls: set once, never owning.
  std::atomic<std::uint8_t> bucket_layout_{0};  // 0 unknown, 1 flat, 2 hierarchical
  mutable std::mutex scheduler_mutex_;
  std::weak_ptr<FsScheduler> scheduler_;
  bool scheduler_linked_ = false;

  // Listing state (nc_bridge_listing.cpp): the space snapshot of an instance mount (none without
  // a lifetime), the generation the core last applied, and the background refresh. Nothing waits
  // for the refresh, but its join handle is kept here: the shutdown (and the destructor) aborts it
  // before the native client is closed, so that no page request of it reaches a closed back end.
  // An aborted refresh ends as one dropped at the runtime's shutdown does: gate open again after
  // the back-off, snapshot unchanged, no log line.
  // The records of one page with the incomplete ones described by their HEADs (gone ones left out).
  boost::asio::awaitable<std::expected<std::vector<ListedEntry>, FsError>> complete_listed(
      std::vector<ListedEntry> records, ContextCapture capture);
  void start_space_refresh();
  void stop_space_refresh();
  std::shared_ptr<SpaceDirectoryCache> space_cache_;
  std::atomic<std::uint64_t> applied_space_generation_{0};
  std::mutex refresh_mutex_;
  std::optional<base::JoinHandle<void>> refresh_task_;  // guarded by refresh_mutex_
};

}  // namespace qoz::fs::bridge
