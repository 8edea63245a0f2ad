// What lookup calls in a neighbouring operation family, as a seam on the dispatcher: the
// backend-visibility query of a child key (directories and listing). The owning family fills it
// when the dispatcher is built; until then lookup fails with an internal error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/nc_bridge.hpp"
#include "core/fs_error.hpp"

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
};

}  // namespace qoz::fs
