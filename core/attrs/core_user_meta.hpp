// User metadata of objects: the inode's metadata cache and how it is loaded, the write-session
// registry operations, metadata sessions on random read-write streams, and the one writer that
// persists an inode's object metadata after an attribute change.
//
// What callers can rely on:
// - Every metadata refresh and update of one inode runs under the inode's metadata mutex
//   (DispatcherLocks::inode_meta_mutex): ensure_user_meta_loaded and the two entry points take it
//   themselves; callers of load_user_meta and persist_object_meta hold it.
// - persist_object_meta answers the complete map it wrote (or kept) and never leaves a session it
//   acquired unreleased: every session handle it takes is let go before it answers.
// - Roads: the direct road replaces the object's metadata with one request; the session road goes
//   through the stream that writes the object (a file open for random writing, reached through the
//   bridge's shared-session hook) or through a stream opened for this one write. Without a random
//   opener installed (StreamOpeners::random), a write that would need a stream of its own goes by
//   the direct road instead, so nothing is only cached for lack of a stream.
// - A file whose object this inode never settled (content_state) and that no stream writes keeps
//   the change in its cache, dirty, and sends nothing: an object under its key is not this file's
//   yet. The release after the file's own commit writes the entry (persist_inode_meta_if_dirty).
// - An inode's cached user metadata counts as the object's complete metadata once its content is
//   settled (content_state): the state a lookup that read the object, or a publish of the
//   object's etag, leaves.
//
// Nothing here retries; every failure ends the operation that met it. No lock is held across an
// await except the metadata mutex of the entry points.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/nc_bridge.hpp"
#include "core/attrs/windows_meta.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/inode_table/records.hpp"
#include "core/inode_table/write_session.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// --- Write-session registry -------------------------------------------------------------------
// The live session (open, not stopped, held) registered under `key` that the file's writers
// write through, or null: the oldest live one (find_active_write_entity says why).
WriteEntityRef find_live_write_session(const Inode& inode, const std::string& key);
// A handle (not a writer) on the newest live session under `key`, when that one can still be
// joined, or null. For a detached inode the session only has to be live.
std::shared_ptr<InodeWriteSession> borrow_live_write_session(const Inode& inode, const std::string& key);
// Whose stream a registration brings: the file's (the stream the native client keeps for the
// file's writers, opened by a writer or handed over by the hook), which replaces every older
// session of the key; or one of its own (a metadata write, a truncate), which replaces nothing:
// the file's writers go on with their own stream beside it.
enum class StreamRole : std::uint8_t { file, own };
// Registers `stream` under `key`: joins the session that already holds this very stream, or
// makes a new session (a file's stream stops every older session of the key) whose stream runs on
// `runtime` and whose abandoned-open cleanup `cleanups` owns (the dispatcher's write_cleanups). The
// internal error "inode write entity stopped" when the session holding the stream can no longer be
// joined.
std::expected<std::shared_ptr<InodeWriteSession>, FsError> register_write_session(
    Inode& inode, const std::string& key, std::shared_ptr<bridge::RandomReadWriteStream> stream, bool writer,
    std::optional<boost::asio::any_io_executor> runtime, std::shared_ptr<WriteCleanups> cleanups,
    StreamRole role = StreamRole::file);
// Test seam: the registry's sessions in registration order (empty without a registry).
std::vector<WriteEntityRef> clone_session_list(const Inode& inode);

// --- Inode properties as this module reads them -------------------------------------------------
bool user_meta_complete(const Inode& inode);
// Unlinked or key-stale.
bool meta_detached(const Inode& inode);
// The inode's cached map (or an empty map) with its current POSIX keys.
UserMetaMap object_user_meta_for(const Inode& inode);

// --- Loading ------------------------------------------------------------------------------------
// The effective attributes after reading the complete metadata a shared stream holds for the
// object (when there is one) into the cache. The caller holds the metadata mutex.
boost::asio::awaitable<std::expected<AttrSnapshot, FsError>> load_user_meta(FuseDispatcher d, InodeRef inode,
                                                                            std::uint64_t ino);
boost::asio::awaitable<std::expected<AttrSnapshot, FsError>> ensure_user_meta_loaded(FuseDispatcher d,
                                                                                     InodeRef inode,
                                                                                     std::uint64_t ino);

// Fills the lookup family's user-metadata load (load_user_meta when the caller holds the inode's
// metadata mutex, ensure_user_meta_loaded otherwise).
void install_user_meta_seams(FuseDispatcher& d);

// --- Streams of their own ---------------------------------------------------------------------
// Whether the dispatcher can open random read-write streams (its random opener is installed).
bool can_open_own_stream(const FuseDispatcher& d);
// A random read-write stream of its own on `key` (never a writer's), through the dispatcher's
// random opener; the internal error "stream openers are not installed" without one.
boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> open_own_stream(
    const FuseDispatcher& d, std::string key, bridge::RandomWriteOpenInputs inputs);

// --- Sessions -------------------------------------------------------------------------------------
// A session a metadata write goes through: flush asks the write to flush the stream to the object;
// publish makes the flush's etag the inode's and a refused flush (412, 409) ESTALE.
struct MetaSession {
  std::shared_ptr<InodeWriteSession> handle;
  bool flush = false;
  bool publish = false;
};
// The outcome of an acquisition: a session; none (the metadata can only be kept locally); or the
// direct road, when a stream of its own would be needed and no stream opener is installed.
struct MetaAcquisition {
  std::optional<MetaSession> session;
  bool direct = false;
};
boost::asio::awaitable<std::expected<MetaAcquisition, FsError>> acquire_meta_session(
    const FuseDispatcher& d, const InodeRef& inode, std::uint64_t ino, const std::string& key,
    std::uint8_t load_state);
// The stream's complete user metadata with the inode's POSIX keys written in.
std::expected<UserMetaMap, FsError> session_stream_user_meta(const Inode& inode,
                                                              const bridge::RandomReadWriteStream& stream);
// What a read lease saw. `meta` is none when there was no session and none was to be opened,
// and also when a stream could not tell: the session's stream held no metadata because its object
// carries none, or a stream was due but the dispatcher has no random opener. `ask_object` marks
// those two cases, where the object itself can still be asked.
struct LeaseRead {
  std::optional<UserMetaMap> meta;
  bool ask_object = false;
};
// Reads the object's user metadata through a short-lived session.
boost::asio::awaitable<std::expected<LeaseRead, FsError>> read_meta_through_lease(
    const FuseDispatcher& d, const InodeRef& inode, std::uint64_t ino, const std::string& key, bool open_allowed);

// --- Persisting -----------------------------------------------------------------------------------
using MetaChange = std::function<void(UserMetaMap&)>;
// A POSIX change: writes the record's keys.
MetaChange posix_change(PosixMeta record);
// A Windows change: the Windows keys of `update`, then the inode's POSIX record taken when the
// change is applied, with the change's access and modification times (where given) and its
// change time.
MetaChange windows_change(WindowsMetaUpdate update, FileTime change_anchor, InodeRef inode,
                          std::optional<FileTime> atime, std::optional<FileTime> mtime, FileTime ctime);
// Writes the inode's complete object metadata: what the object carries, the inode's current POSIX
// keys, then `change` (load_state as acquire_meta_session takes it).
boost::asio::awaitable<std::expected<UserMetaMap, FsError>> persist_object_meta(
    const FuseDispatcher& d, const InodeRef& inode, std::uint64_t ino, const std::string& key, MetaChange change,
    std::uint8_t load_state);

// --- Entry points (each under the inode's metadata mutex) ----------------------------------------
// Writes a dirty cached map to the object; success without a request when the entry is clean or
// the metadata is not complete.
boost::asio::awaitable<std::expected<void, FsError>> flush_dirty_user_meta(FuseDispatcher d, InodeRef inode,
                                                                          std::uint64_t ino, std::string key);
// The inode's current user metadata, keeping the cache in step: a live writer's map (regular
// files whose metadata is not complete), the local map (no object of its own, detached, or
// nothing better known), the cached map with the current POSIX keys, or what
// fetch_current_user_meta finds.
boost::asio::awaitable<std::expected<UserMetaMap, FsError>> current_user_meta(FuseDispatcher d, InodeRef inode,
                                                                             std::uint64_t ino, std::string key);
// The fetching step of current_user_meta (the caller holds the metadata mutex): a directory's
// marker metadata first; then through a read lease that may open a stream of its own (`lease`),
// else (or when no stream could tell) from a stat of the object (gone is ENOENT). The cache takes
// a map that differs from it, keeping its flag.
boost::asio::awaitable<std::expected<UserMetaMap, FsError>> fetch_current_user_meta(const FuseDispatcher& d,
                                                                                   const InodeRef& inode,
                                                                                   std::uint64_t ino,
                                                                                   const std::string& key, bool lease);

}  // namespace qoz::fs
