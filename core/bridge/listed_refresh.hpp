// Completion of the entries a directory listing leaves incomplete.
//
// A listed object whose kind the page leaves undecided, or whose modification time the page does
// not carry, is described by a HEAD of its key; common prefixes and spaces never are. The HEAD is
// given by the caller (the bridge's scheduled HEAD, or a test's fake), so this module owns only
// the rules: which entry needs a HEAD, how the answer merges with what the listing knew, and how
// one page's HEADs run as an ordered batch.
//
// Each incomplete entry gets one HEAD, never retried here (the SDKs below retry): its error is the
// entry's answer, and the batch ends with the first error in entry order, a stopping scheduler's
// EINTR included. An entry whose HEAD finds nothing is gone since it was listed and is left out.
//
// The batch keeps the entries' order. At most `limit` entries are between the start of their HEAD
// and the delivery of their result; results are delivered strictly in entry order, so an early
// answer keeps its slot until every earlier entry is delivered. The first error (in entry order)
// ends the batch; HEADs still running are aborted. Entries found gone are left out.
//
// Each HEAD runs as a task spawned on `executor` whose join handle the batch keeps; the HEADs still
// running when the batch fails are aborted and joined before it answers (a batch cancelled while
// it waits aborts them without waiting).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/bridge/nc_bridge.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs::bridge {

// The HEAD of one key, described as a listed object: nothing when the object is gone.
using ListedHeadAnswer = std::expected<std::optional<ListedEntry>, FsError>;
using ListedHead = std::function<boost::asio::awaitable<ListedHeadAnswer>(std::string key)>;

// Whether the listing left the entry incomplete: an object whose kind or time is unknown.
bool listed_entry_needs_head(const ListedEntry& entry);

// What the HEAD says about an entry, merged with the listing's marker verdict: when the listing saw
// a folder marker and the HEAD gives no verdict, the refreshed entry keeps the verdict and the
// listed kind (a folder then has size 0).
ListedEntry merge_listed_head(const ListedEntry& listed, ListedEntry described);

// One entry: unchanged when complete, else its HEAD merged with it; nothing when it is gone, the
// HEAD's error when it fails.
boost::asio::awaitable<ListedHeadAnswer> refresh_listed_attr(ListedEntry entry, const ListedHead& head);

// The entries of one page, refreshed as an ordered batch of at most `limit` (raised to 1) at once.
boost::asio::awaitable<std::expected<std::vector<ListedEntry>, FsError>> refresh_listed_attrs(
    boost::asio::any_io_executor executor, std::vector<ListedEntry> entries, std::size_t limit, ListedHead head);

}  // namespace qoz::fs::bridge
