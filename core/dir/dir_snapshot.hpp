// Turning one listing of a directory into its children and its ListingSnapshot: converting and
// merging listed entries per child name, materialising each child, removing local children the
// listing no longer shows, building the name-sorted snapshot and storing it in the directory's
// record. Every step runs inside one population, which holds the directory's shared namespace
// lock and its single-flight lock, so for one directory these steps never run twice at once.
//
// Generations: a directory record's listing generation (DirRecord::invalidations) moves whenever
// the directory's cached listing is invalidated (a local create, unlink or rename in it); its
// child-set version (DirRecord::generation) moves with every change of its child table, its own
// population's included. A snapshot is stored only while the listing generation read before the
// listing still holds, so a local change during the listing is never hidden by an older listing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bridge/nc_bridge.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;
class InodeTable;

// A converted listed entry, owned by one slot of a population's child map.
struct ChildRecord {
  std::optional<std::uint64_t> crc64;
  std::optional<std::string> etag;  // absent when the listing gave an empty one
  Instant listed_at{};
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;
  UserMetaMap user_meta;
  std::uint64_t query_epoch = 0;
  SharedText key;
  bool attrs_complete = false;
  bool own_attrs = false;
  bool marker_known = false;
  std::uint8_t kind = kind::file;
};

struct ChildSlot {
  std::optional<ChildRecord> record;
  bool prefix_seen = false;  // a common prefix without attributes named the child
};
using ChildMap = std::unordered_map<std::string, ChildSlot>;

// The child name of a listed key: the key without the directory key (when it starts with it) and
// without every trailing "/". Empty for the directory's own marker.
std::string child_name_from_key(std::string_view entry_key, std::string_view dir_key);

// Nothing for an entry without attributes.
std::optional<ChildRecord> child_record_from_listed_entry(const bridge::ListedEntry& entry);

// Keeps one of two records for the same name (see the rules in the source).
void merge_child_record(ChildSlot& slot, ChildRecord record);

// Adds a listed entry to the child map; an object entry without attributes is dropped (WARN).
void record_listed_entry(std::uint64_t dir, const std::string& name, const bridge::ListedEntry& entry,
                         ChildMap& children);

// The record to materialise for a slot, or nothing for a folder placeholder (a name known from a
// common prefix, or an object that a common prefix shows to be a folder).
std::optional<ChildRecord> child_to_materialize(ChildSlot& slot);

// Materialises one child and returns its snapshot entry; a table at its cap gives an entry with
// inode number 0 instead of an error.
std::expected<ListingSnapshotEntry, FsError> materialize_listed_child(const FuseDispatcher& d, std::uint64_t dir,
                                                                      const std::string& name,
                                                                      std::optional<ChildRecord> record,
                                                                      std::uint64_t generation,
                                                                      const SharedText& dir_key);

// Removes local children that the listing no longer shows, unless they must stay. At the root of
// an instance mount every child is a space folder: one that is gone is detached with everything
// evicted with it.
std::expected<void, FsError> reconcile_stale_children(const FuseDispatcher& d, std::uint64_t dir,
                                                      const std::unordered_set<std::string>& kept,
                                                      bool instance_root);

// The name-sorted snapshot: the listed entries, with every local child the table still holds
// (local kind and inode number win; listed attributes dropped when the kinds differ or the local
// child is a plain file still being written).
std::shared_ptr<const ListingSnapshot> build_listing_snapshot(const FuseDispatcher& d, std::uint64_t dir,
                                                             std::vector<ListingSnapshotEntry> entries);

// Stores the snapshot when the directory's listing generation is still `generation`; otherwise
// the directory's listing is left not fresh.
void store_dir_listing_snapshot(InodeTable& table, std::uint64_t dir, std::uint64_t generation,
                                std::shared_ptr<const ListingSnapshot> snapshot);

// The listing generation of a directory's record; nothing without a record.
std::optional<std::uint64_t> dir_generation(InodeTable& table, std::uint64_t dir);

// Marks the directory's listing as taken now (the record is created when missing).
void mark_dir_listing_fresh(InodeTable& table, std::uint64_t dir);

// The directory's own marker entry refreshes the directory inode (an object with attributes,
// listed as a directory), under the stale-observation rule.
void apply_listing_entry_to_dir_inode(const FuseDispatcher& d, std::uint64_t dir, const bridge::ListedEntry& entry);

// Links a listing record to the inode it describes; an inode out of the namespace refuses links
// (the record stops being current at once).
void link_listed_attrs(Inode& inode, const std::shared_ptr<ListedAttrs>& record);

// A regular file neither unlinked nor detached whose content the service has not confirmed.
bool inode_is_plain(const Inode& inode);

}  // namespace qoz::fs
