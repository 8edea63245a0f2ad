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
// - Deletes can rebuild the markers of parent folders that the delete left without any object;
//   a rebuild never changes the result of the operation that asked for it (failures are logged).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/services/client_core.hpp"
#include "nativeclient/services/permits.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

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

struct DeleteOptions {
  std::optional<std::string> acl;
  std::optional<BatchDeleteOptions> batch_delete;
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

class QozClient : public std::enable_shared_from_this<QozClient> {
 public:
  static constexpr std::size_t kWalkPermits = 10;

  // `extra_semaphore`: a limit shared by every folder walk of this client; none gives each walk
  // its own limit of kWalkPermits entries in flight.
  QozClient(ClientCoreRef core, SharedSemaphore extra_semaphore = nullptr)
      : core_(std::move(core)), extra_semaphore_(std::move(extra_semaphore)) {}

  const ClientCoreRef& core() const noexcept { return core_; }
  const UniClientRef& backend() const noexcept { return core_->backend; }

  // Status of one key, with folder semantics. With `absent_when_missing`, a missing key answers
  // nothing instead of its not-found error.
  UniFuture<std::optional<ObjectStatus>> get_object_status(std::string bucket, std::string key,
                                                           bool absent_when_missing);

  UniFuture<void> delete_object(std::string bucket, std::string key, std::optional<std::string> version_id,
                                std::optional<std::string> if_match, std::optional<DeleteOptions> options,
                                bool recursive);
  // Writes an empty folder marker for every ancestor folder of `key` that has no entry at all.
  boost::asio::awaitable<void> rebuild_parent_folder(std::string bucket, std::string key,
                                                     std::optional<std::string> acl, BucketType type);
  UniFuture<void> delete_multi_objects(std::string bucket, std::vector<std::string> keys,
                                       BatchDeleteOptions options);

  UniFuture<void> rename_object(std::string bucket, std::string key, std::string src_bucket, std::string src_key,
                                std::string src_etag, std::optional<RenameOptions> options,
                                std::int64_t src_size, std::uint64_t src_crc64);
  UniFuture<void> rename_folder(std::string dst_bucket, std::string dst_folder, std::string src_bucket,
                                std::string src_folder, std::optional<RenameOptions> options);

  // The copy phase of a folder rename; `copied` receives, page by page, the keys it recreated.
  using CopiedPages = std::vector<std::vector<std::string>>;
  UniFuture<void> walk_folder(std::string bucket, std::string dst_folder, std::string src_bucket,
                              std::string src_folder, const RenameOptions& options, CopiedPages& copied);

 private:
  UniFuture<BucketType> bucket_type(std::string bucket);
  UniFuture<void> rename_by_copy(std::string bucket, std::string key, std::string src_bucket, std::string src_key,
                                 std::string src_etag, const RenameOptions& options, std::int64_t src_size,
                                 std::uint64_t src_crc64);
  // Deletes exactly the keys a walk copied: by batches per listing page on a flat bucket; one by
  // one, deepest first, then the source folder itself on a hierarchical one.
  UniFuture<void> delete_copied(std::string bucket, std::string src_folder, BucketType type, CopiedPages pages,
                                const BatchDeleteOptions& options);

  const ClientCoreRef core_;
  const SharedSemaphore extra_semaphore_;
};

}  // namespace qoz::nc
