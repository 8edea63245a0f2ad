// What lookup and the attribute paths call in neighbouring operation families, as seams on the
// dispatcher: the backend-visibility query of a child key (directories and listing) and the
// user-metadata load (attribute changes and user metadata). The owning family fills them when the
// dispatcher is built; until then an empty backend-visibility seam fails the lookup with an
// internal error, and an empty user-metadata seam serves the inode's attributes as the last
// observation left them (the observation already cached the object's user metadata).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/nc_bridge.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// What the service shows of one child key once pending deletes and hidden keys are set aside.
struct VisibleLookup {
  enum class Kind : std::uint8_t { found, absent, hidden };
  Kind kind = Kind::absent;
  std::optional<bridge::StatEntry> entry;  // found: the status entry (file, folder or implicit folder)
  bool negative_recorded = false;          // absent: whether a negative-name record was stored
};

struct LookupSeams {
  // lookup_visible_backend(dispatcher, parent, name, key, parent generation read at the start).
  std::function<boost::asio::awaitable<std::expected<VisibleLookup, FsError>>(
      const FuseDispatcher&, std::uint64_t, std::string, std::string, std::uint64_t)>
      lookup_visible_backend;
  // load_user_meta_attrs(dispatcher, ino, inode, whether the caller holds the inode's metadata mutex):
  // the inode's effective attributes once its user metadata is loaded.
  std::function<boost::asio::awaitable<std::expected<AttrSnapshot, FsError>>(const FuseDispatcher&, std::uint64_t,
                                                                           InodeRef, bool)>
      load_user_meta;
};

}  // namespace qoz::fs
