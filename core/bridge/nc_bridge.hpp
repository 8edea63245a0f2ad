// The bridge to the native client as the core sees it: only the calls the core makes so far.
// The bridge itself (built from the runtime configuration, owning the native-client runtime and
// client) implements this interface; tests use a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/bridge/credential_client.hpp"
#include "core/bridge/streams.hpp"
#include "core/fs_error.hpp"
#include "core/scheduler/request_context.hpp"

namespace qoz::fs {
class FsScheduler;
struct BackendCallScope;
}

namespace qoz::fs::bridge {

class RandomReadWriteStream;
class SharedSessionHook;

// A native-client error as the service or the client raised it.
struct NcClientError {
  std::string message;
};
struct NcServerError {
  std::uint16_t status_code = 0;
  std::string code;
  std::string request_id;
  std::string ec;
  std::string message;
};
using NcError = std::variant<NcClientError, NcServerError>;

// A refused or failed put of an empty object, classified as create needs it.
struct PutFailure {
  enum class Kind : std::uint8_t { not_found, conflict, other } kind = Kind::other;  // 404; 409 or 412; else
  FsError error = FsError::errno_value(err::eio);  // the mapped error
};

// The status of a key: the object itself, or the folder form (key + "/").
struct ObjectStatus {
  std::string key;  // the key that answered
  bool is_dir = false;
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  std::map<std::string, std::string> user_metadata;
  std::optional<std::uint64_t> crc64 = std::nullopt;  // files with a stored CRC-64
  // FILETIME (100 ns units since 1601-01-01 UTC); 1970-01-01 when unknown, earlier or a folder
  // known only through its contents.
  std::uint64_t mtime = 116444736000000000ULL;
};

// The first bytes of an object and the size of the whole object.
struct ObjectPrefix {
  std::string bytes;
  std::uint64_t object_size = 0;
};

// The quota of the configured bucket (directory-service space); all byte counts as the service's
// decimal texts, unparsed.
struct QuotaRecord {
  std::string quota;
  std::string storage_size_quota;
};
struct BucketQuota {
  std::optional<QuotaRecord> quota;
  std::optional<std::string> storage_size_used;
};

// One object as a status query found it.
struct ObjectStat {
  std::string etag;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::uint64_t query_epoch = 0;  // the publish counter read before the request
  std::optional<std::uint64_t> crc64;  // files only; a stored 0 counts as none
};

// What is stored under one key, as the lookup calls see it. An implicit directory has no object
// of its own: only keys below it exist; its key ends in "/", it has no etag, metadata or size and
// its modification time is 1970-01-01.
enum class StatKind : std::uint8_t { file = 0, directory = 1, implicit_directory = 2 };
struct StatEntry {
  std::optional<std::uint64_t> crc64;  // files only; a stored 0 counts as none
  std::string etag;                    // empty for an implicit directory
  std::map<std::string, std::string> user_meta;
  std::uint64_t query_epoch = 0;  // the publish counter read before the first request
  std::uint64_t size = 0;         // 0 for every kind of directory
  // FILETIME (100 ns units since 1601-01-01 UTC); 1970-01-01 when unknown or earlier.
  std::uint64_t mtime = 116444736000000000ULL;
  bool is_file = false;
  StatKind kind = StatKind::file;
  std::string key;  // the internal key that answered
  bool marker_seen = false;  // the folder-marker headers or metadata gave a verdict
};

// The header attributes a rewrite of an object carries over; the user metadata travels apart.
struct MetaWriteRequest {
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  // The object's Expires header, in whole seconds as the service holds it (years up to 9999): a
  // rewrite of the object sends it again unchanged.
  std::optional<std::chrono::sys_seconds> expires;
  friend bool operator==(const MetaWriteRequest&, const MetaWriteRequest&) = default;
};

// The request a metadata write of a directory starts from: the directory content type and nothing
// else (other inodes start from the same request with no content type).
MetaWriteRequest new_meta_session();

// An object as a metadata writer needs it: its kind, identity, user metadata and the attributes
// a rewrite keeps.
struct MetaStat {
  bool is_file = true;
  std::string etag;  // empty when the service gave none
  std::uint64_t size = 0;
  std::optional<std::uint64_t> crc64;
  std::map<std::string, std::string> user_meta;
  MetaWriteRequest base;
  std::optional<std::string> storage_class;  // the object's, kept by a rewrite; none when unset
  std::uint64_t query_epoch = 0;             // the publish counter read before the HEAD
  // The object's modification time as a FILETIME; 1970-01-01 when unknown or earlier.
  std::uint64_t mtime = 116444736000000000ULL;
};

// The condition of a symbolic-link object's put.
struct PutCondition {
  enum class Kind : std::uint8_t { create_only, any, if_match } kind = Kind::create_only;
  std::string etag;  // for if_match
};

// What a random read-write stream opened for a metadata write or a truncate starts from: the
// user metadata to give the object, the attributes a rewrite keeps and, when the object exists,
// its etag, size and CRC-64 (a stream without an etag creates the object when it is closed).
struct RandomWriteOpenInputs {
  std::map<std::string, std::string> user_meta;
  MetaWriteRequest base;
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> crc64;
};

// The stored object a stream starts from: its etag, size and (when known) CRC-64.
struct StreamBase {
  std::string etag;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> crc64;
  friend bool operator==(const StreamBase&, const StreamBase&) = default;
};

// What a random-write open asks for: the user metadata and headers the object is to carry (none
// given: the stream keeps no record of its own, so a commit writes the object without any), and
// where the stream starts: on a base the caller already knows, or empty, nothing asked of the
// service (false: under the local write policy its commit replaces whatever is stored then; true:
// a new object, whose commit never replaces an object stored meanwhile).
struct RandomWriteOpenRequest {
  UserMeta user_metadata;
  MetaWriteRequest attributes;  // the headers the object is written with (content type, ...)
  std::variant<bool, StreamBase> mode = false;
};

// The stream registered for (key, inode number), whether it was already live, and the base it
// records (none for an object that did not exist).
struct RandomWriteOpenOutcome {
  std::shared_ptr<RandomReadWriteStream> stream;
  bool reused = false;
  std::optional<StreamBase> base;
};

// One entry of a directory listing: an object, a common prefix (a folder the delimiter grouped),
// or a space at the root of an instance mount. Keys are internal keys, mount prefix included.
struct ListedEntry {
  bool attrs_present = true;          // false for a space known by name alone
  std::optional<std::uint64_t> crc64;  // files with a non-zero CRC-64 only
  std::string etag;                    // may be empty
  std::map<std::string, std::string> user_meta;
  std::int64_t size = 0;
  std::uint64_t mtime = 0;             // Windows FILETIME
  bool not_directory = false;          // classified as a file (an undecided kind counts as a file)
  std::string key;
  std::uint64_t query_epoch = 0;       // publish epoch read when the listing began
  bool attrs_complete = false;         // kind certain and modification time known
  bool own_attrs = false;              // stands for a stored object
  bool marker_known = false;           // the folder-marker metadata gave a verdict
  bool is_common_prefix = false;       // a common prefix or a space, not an object
};

// A directory's whole listing, in service order. `generation`: only for the root of an instance
// mount served from the bridge's space snapshot, that snapshot's generation.
struct DirectoryListing {
  std::optional<std::uint64_t> generation;
  std::vector<ListedEntry> entries;
};

// What a copy needs to know of its source object (the object it expects to copy).
struct ObjectIdentity {
  std::string etag;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> crc64;
};

// One object of a flat listing.
struct ListedObject {
  std::string key;  // internal key
  std::string etag;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point last_modified{};
};

class NCBridge {
 public:
  virtual ~NCBridge() = default;

  // The native-client runtime, where the core's asynchronous work runs.
  virtual boost::asio::any_io_executor runtime() const = 0;
  // The object-key prefix the root inode stands for: empty, or ending in "/".
  virtual std::string root_key() const = 0;
  // False for a directory-service instance mount, whose root lists spaces.
  virtual bool has_namespace() const = 0;
  // The native client's I/O buffer budget and its use, in bytes.
  virtual std::uint64_t io_buffer_limit() const = 0;
  virtual std::uint64_t io_buffer_used() const = 0;
  // The client the credential watcher refreshes.
  virtual std::shared_ptr<CredentialClient> credential_client() = 0;
  // The quota of the configured bucket. The object-storage back end answers every call with the
  // client error "get_bucket_quota not supported for qoz client". No deadline of its own: callers
  // bound it.
  virtual boost::asio::awaitable<std::expected<BucketQuota, NcError>> get_bucket_quota() = 0;
  // At most `max_bytes` from the start of the object under the internal key (one ranged read),
  // with the whole object's size. Errors mapped to error numbers as the native client's errors
  // are everywhere (404 ENOENT, 403 EACCES, ...).
  virtual boost::asio::awaitable<std::expected<ObjectPrefix, FsError>> get_object_prefix(
      std::string key, std::uint64_t max_bytes) = 0;
  // Puts an empty object under the internal key with the user metadata and exactly one
  // precondition: if-match on `if_match` when given, else forbid-overwrite. The reply's etag, if
  // the service gave one.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, PutFailure>> put_object(
      std::string key, std::map<std::string, std::string> metadata, std::optional<std::string> if_match) = 0;
  // The file or folder status of the key; nothing when neither exists (a 404 other than the
  // service's "0006-00000001").
  virtual boost::asio::awaitable<std::expected<std::optional<ObjectStatus>, FsError>> get_file_status(
      std::string key) = 0;
  // Deletes the object at `key`; with `if_match`, only while its etag is that one (ESTALE when it
  // is not). An object already gone (404) is a delete done. A refusal maps by its status alone:
  // 400 EINVAL, 403 EACCES, 409 EEXIST, 412 ESTALE, 416 ERANGE, 429 EAGAIN, 431 E2BIG, else EIO.
  virtual boost::asio::awaitable<std::expected<void, FsError>> delete_object(std::string key,
                                                                            std::optional<std::string> if_match) = 0;
  // Deletes a folder's marker object at `key` (no conditions) for rmdir. A missing marker (404) is
  // a delete done; a refusal maps as the other service calls do, the service's error code first.
  virtual boost::asio::awaitable<std::expected<void, FsError>> delete_directory_marker(std::string key) = 0;
  // The same delete, only while the object at `key` is still the one with etag `if_match` (ESTALE
  // when another has replaced it). The default is `delete_object` with that condition.
  virtual boost::asio::awaitable<std::expected<void, FsError>> delete_directory_marker_if(std::string key,
                                                                                         std::string if_match);

  // Namespace calls. Keys are the core's internal keys; service errors arrive mapped to error
  // numbers (a missing object is ENOENT).
  //
  // Lists `prefix` page by page and answers true at the first object that counts: keys in
  // `excluded` never count, and the object whose key equals `prefix` counts only when
  // `count_prefix_object`.
  virtual boost::asio::awaitable<std::expected<bool, FsError>> prefix_has_visible_object_excluding(
      std::string prefix, std::unordered_set<std::string> excluded, bool count_prefix_object) = 0;
  // The same listing of a folder's `prefix` with its own object not counted, answering also
  // whether that object (the folder's "/" marker, the first key of the listing) was listed. A bridge
  // that cannot tell answers it as listed.
  // `own_etag` is that object's etag as the listing showed it (none when not listed or without one).
  struct FolderProbe {
    bool visible = false;
    bool own_object = false;
    std::optional<std::string> own_etag;
  };
  virtual boost::asio::awaitable<std::expected<FolderProbe, FsError>> probe_folder_excluding(
      std::string prefix, std::unordered_set<std::string> excluded);
  // The object at `key` as given, including keys under the hidden prefix (a folder's under the key
  // it was found under, with or without its "/"); nothing when there is none. ESTALE when the object's marker names the other kind or
  // it is a file without an etag (a folder may have none): it is not the copy that was made.
  virtual boost::asio::awaitable<std::expected<std::optional<ObjectStat>, FsError>> hidden_object_stat(
      std::string key, bool is_dir) = 0;
  // Writes the empty directory marker object at `key` (ending in "/").
  virtual boost::asio::awaitable<std::expected<void, FsError>> create_dir_marker(std::string key) = 0;

  // Lookup calls. Keys are internal keys; nothing found is a normal answer, not an error.
  //
  // The status of the key as the service reports it: the object at the key, its folder marker
  // (key + "/"), or an implicit directory when only keys below the folder form exist (the entry's
  // key is then the folder form). A reply for a sibling key ("ab" asked, "abc" answered) is
  // nothing.
  virtual boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> get_file_status_entry(
      std::string key) = 0;
  // The object at exactly this key, looked up as a directory or as a file: the status probe when
  // the key's form agrees (ends in "/" for a directory; the empty key only as a file), otherwise
  // a listing of the key. An answer for another key (a folder marker or an implicit directory
  // asked as a file) is nothing; an object of the other kind is answered as it is, for the caller
  // to judge: an inode whose object changed kind is stale, not gone. The entry's query epoch is
  // the publish counter read before the first request.
  virtual boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> lookup_object_any_kind(
      std::string key, bool is_dir) = 0;
  // Whether the namespace (space) `name` exists on a directory-service instance mount. False for
  // a 404; an internal error on a mount bound to one namespace or for a name that is not one
  // path component.
  virtual boost::asio::awaitable<std::expected<bool, FsError>> namespace_exists(std::string name) = 0;
  // Metadata and setattr calls. Keys are internal keys; errors are mapped to error numbers.
  //
  // The object at the key (or, for a key ending in "/", its directory marker) with its user
  // metadata and the attributes a rewrite keeps; nothing when there is none.
  virtual boost::asio::awaitable<std::expected<std::optional<MetaStat>, FsError>> stat_for_meta(std::string key) = 0;
  // Replaces the object's user metadata whole with `meta` (an empty map clears it); the content
  // is not touched.
  virtual boost::asio::awaitable<std::expected<void, FsError>> set_object_meta(
      std::string key, std::map<std::string, std::string> meta) = 0;
  // Writes an empty object at the key with the user metadata, replacing whatever is there (a
  // truncate to 0 of a closed file). The reply's etag, if the service gave one.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, FsError>> put_empty_object(
      std::string key, std::map<std::string, std::string> meta) = 0;
  // Puts a symbolic-link object: the body is the link target, the content type
  // "application/octet-stream", the user metadata attached even when empty, under the condition.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, PutFailure>> put_symlink_object(
      std::string key, std::string target, std::map<std::string, std::string> meta, PutCondition condition) = 0;
  // The shared metadata-session hook (shared_session_hook.hpp): installed at most once (false for
  // a second one). check answers the stream that writes the key, or null (always null without a
  // hook); release answers whether the hook keeps the session: whether `stream` is still the one
  // registered for (key, ino) (always false without a hook).
  virtual bool install_shared_session_hook(std::shared_ptr<SharedSessionHook> hook) = 0;
  virtual bool has_shared_session_hook() const = 0;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>>
  check_shared_session(std::string key, std::uint64_t ino) = 0;
  virtual boost::asio::awaitable<std::expected<bool, FsError>> release_shared_session(
      std::string key, std::uint64_t ino, std::shared_ptr<RandomReadWriteStream> stream) = 0;
  // Links the bridge to the file-system scheduler, once (false for a second link); the link does
  // not keep the scheduler alive.
  virtual bool attach_scheduler(std::weak_ptr<FsScheduler> scheduler) = 0;
  // The object at exactly `key` by its HEAD, described under the caller's key (its kind from the
  // folder-marker verdict, the key form or the stored mode). With `scheduled` and a live linked
  // scheduler it runs as a "metadata" request of that scheduler (EINTR once it stops, nothing
  // sent); otherwise directly in the calling task. `scope` is what the caller's work runs under
  // (its captured request context and the lease of an enclosing listing): a HEAD made inside a
  // request of the same scheduler runs at once, without waiting for a second permit. Its answer
  // counts as complete: the listing that asked for it never asks again, whether or not the HEAD
  // decided the kind or gave a time.
  virtual boost::asio::awaitable<std::expected<std::optional<StatEntry>, FsError>> run_bridge_call(
      std::string key, bool scheduled, BackendCallScope scope) = 0;

  // Stream calls. Keys are the core's internal keys; a key that does not map is its mapping error
  // and opens nothing.
  //
  // A read stream on the object as the caller knows it (size, etag, CRC-64); sends nothing and
  // fetches nothing until the first read. `stream_id` only names the stream in logs.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<ReadStream>, FsError>> open_read_stream(
      std::string key, std::int64_t stream_id, std::uint64_t size, std::optional<std::string> etag,
      std::optional<std::uint64_t> crc64) = 0;
  // A sequential write stream for the key with the user metadata; with `append_to`, it continues
  // that stored object (writes start at its size).
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<WriteStream>, FsError>> open_write_stream(
      std::string key, UserMeta user_metadata, std::optional<StreamBase> append_to) = 0;
  // The random read-write stream of (key, inode number): the live one (reused, handed back as it
  // is whatever the request's mode: the caller applies a truncate itself), or a new one.
  virtual boost::asio::awaitable<std::expected<RandomWriteOpenOutcome, FsError>> open_random_write_stream(
      std::string key, std::int64_t ino, RandomWriteOpenRequest request) = 0;
  // Listing calls.
  //
  // Every entry of the directory `key` (its internal key ending in "/", or empty for the root),
  // all pages at once, with "/" as delimiter: objects (the directory's own marker, hidden keys and
  // keys pending deletion included; filtering is the caller's) and common prefixes. The root of an
  // instance mount lists its spaces, from the space snapshot when the bridge keeps one. Objects
  // the page leaves incomplete (kind or time unknown) are described by scheduled HEADs, one page
  // at a time; `capture` is the request context the listing runs under (an enclosing metadata
  // request lends them a lease, an I/O request has them run one after another).
  virtual boost::asio::awaitable<std::expected<DirectoryListing, FsError>> bridge_list_directory(
      std::string key, ContextCapture capture) = 0;
  // Instance mounts: the generation of the current space snapshot; nothing without a snapshot
  // cache or before its first load. A snapshot past its lifetime starts the one background
  // refresh (and is still answered).
  virtual std::optional<std::uint64_t> space_snapshot_generation() = 0;
  // Whether the bridge keeps a space snapshot at all (instance mounts with a nonzero
  // instance_space_cache_ttl); without one the root's listing ages like any other directory's.
  virtual bool keeps_space_snapshot() const = 0;
  // The generation of the last root listing the core applied; raised only, never lowered.
  virtual std::uint64_t applied_space_generation() const = 0;
  virtual void raise_applied_space_generation(std::uint64_t generation) = 0;
  // Rename and hidden-copy calls. Keys are internal keys.
  //
  // Whether the two keys may be renamed into each other: both map to locations (their mapping
  // error otherwise, ENAMETOOLONG for a key over the limit) in the same namespace (else EXDEV).
  virtual std::expected<void, FsError> plan_rename_locations(const std::string& old_key,
                                                             const std::string& new_key) const = 0;
  // The locally known keys below a directory that a rename from `old_key` to `new_key` rewrites:
  // each must lie in the rename's namespace (EXDEV), under `old_key` (EINVAL) and fit the key
  // limit once rewritten (ENAMETOOLONG).
  virtual std::expected<void, FsError> rename_source_destination(
      const std::string& old_key, const std::string& new_key, const std::vector<std::string>& descendant_keys) const = 0;
  // The same checks for every object below `old_key` on the service (a flat listing, stopping at
  // the first violation); nothing is listed when the new key is not longer than the old one.
  virtual boost::asio::awaitable<std::expected<void, FsError>> check_rename_key_lengths(std::string old_key,
                                                                                        std::string new_key) = 0;
  // Moves the object (or, with `recursive`, the folder and everything below it) to `new_key`;
  // returns once the move is done. `forbid_overwrite`: an existing destination is refused.
  virtual boost::asio::awaitable<std::expected<void, FsError>> rename(std::string old_key, std::string new_key,
                                                                      bool recursive, bool forbid_overwrite) = 0;
  // How a failed rename left the service: `unchanged` when it was refused before any request that
  // changes the service was sent (nothing moved); `moved` when the folder's contents moved and
  // only an object under the old name stays (removing what another client stored there failed, or
  // the folder object did not take its "/" form's key at the new name: bytes or a version another
  // client wrote there, or that step failed); `unknown` when anything may have moved.
  struct RenameFailure {
    enum class State : std::uint8_t { unknown, unchanged, moved };
    FsError error;
    State state = State::unknown;
  };
  // `rename`, telling also how a failure left the service. The default cannot tell: every failure
  // of `rename` is `unknown`.
  virtual boost::asio::awaitable<std::expected<void, RenameFailure>> rename_with_outcome(std::string old_key,
                                                                                        std::string new_key,
                                                                                        bool recursive,
                                                                                        bool forbid_overwrite);
  // A fresh key under the hidden-object prefix in the namespace of `key` (EINVAL for an instance
  // mount key without a space, EXDEV/ENAMETOOLONG as the locations say).
  virtual std::expected<std::string, FsError> make_hidden_key(const std::string& key) = 0;
  // Copies the object at `key`, as long as it is still `source` (its etag), to `hidden_key` on the
  // service; the copy's etag.
  virtual boost::asio::awaitable<std::expected<std::string, FsError>> copy_to_hidden_key(std::string key,
                                                                                         std::string hidden_key,
                                                                                         ObjectIdentity source) = 0;
  // The hidden-object areas of the mount: the prefixes under which hidden copies live (one for a
  // mount with a fixed namespace; none for an instance mount, whose spaces each have their own).
  virtual std::vector<std::string> hidden_object_roots() const = 0;
  // At most `max_keys` objects below `prefix` (a flat listing), in key order.
  virtual boost::asio::awaitable<std::expected<std::vector<ListedObject>, FsError>> list_objects(
      std::string prefix, std::size_t max_keys) = 0;

  // Closes the native client and its runtime; called once, last, at unmount.
  virtual void shutdown() = 0;
};

}  // namespace qoz::fs::bridge
