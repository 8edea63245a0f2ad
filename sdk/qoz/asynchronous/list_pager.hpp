// The pages of one ListObjectsType2 listing, in order, each next page asked for while the page
// before it is still read and decoded.
//
// What callers can rely on. `next()` hands out the listing's pages one after another, exactly as
// list_objects_type2 answers them, and then std::nullopt. A page that fails ends the listing: its
// error is the answer to that call and to every later one, and no page after it is handed out,
// also not one that was asked for before the failure was known. A truncated page without a
// continuation token is handed out; the call after it fails ("the listing was cut short"), as
// going on would list the folder again from its start.
//
// How it gets ahead. The service writes whether more pages follow and the next page's token
// before the entries. The page call tells the pager as soon as it has read that lead
// (ListLeadListener), and the lead of page K starts the request for page K+1 as a task of its
// own, so that request travels, and the service works on it, while page K's entries arrive and
// decode. At most three pages are asked for and not yet handed out (the one the caller waits for
// and two beyond it), so a caller that comes back for its pages a little late does not hold up the
// requests, and memory stays bounded by three pages. A page must end with the token its lead
// told: when it ends with another (a retried attempt that answered otherwise), the pages asked for
// on the strength of that lead are dropped and the page's own token is asked for instead.
//
// Threads. One caller at a time (the pager is not shared). Leads arrive on the page tasks, which
// run on the caller's worker (spawn_here); the state both sides touch is under one mutex, held for
// the bookkeeping and while page tasks are started or aborted (neither runs any of the task
// inline); waiting for a task happens outside it.
//
// Cancellation and lifetime. Cancelling a `next()` leaves the page it waited for running; the
// next call waits for it again. A dropped page's task is aborted and waited for by the next
// `next()`. Dropping the pager aborts the page tasks it started; they hold the SDK client
// (shared) until they unwind.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "sdk/qoz/asynchronous/operations.hpp"

namespace qoz::sdk {

// One page call: the page for `input`, telling `on_lead` its lead as soon as it is known.
using ListPageCall = std::function<Op<ListObjectsType2Output>(const ListObjectsType2Input& input,
                                                              ListLeadListener on_lead)>;

class ListObjectsType2Pager {
 public:
  // The pages of the listing `first` names (its continuation token, if any, is where it starts),
  // through `client`.
  ListObjectsType2Pager(std::shared_ptr<QozSdkClient> client, ListObjectsType2Input first);
  // The same through another page call (tests put one in that holds a page back).
  ListObjectsType2Pager(ListPageCall call, ListObjectsType2Input first);
  ~ListObjectsType2Pager();
  ListObjectsType2Pager(const ListObjectsType2Pager&) = delete;
  ListObjectsType2Pager& operator=(const ListObjectsType2Pager&) = delete;

  // The next page, std::nullopt after the last one.
  Op<std::optional<ListObjectsType2Output>> next();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qoz::sdk
