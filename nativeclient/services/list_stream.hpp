// ListStream: a pull interface over the paged listing of one bucket below one prefix.
//
// Protocol. The stream is created cheaply; the first page request starts one background lister
// task (list_pager.cpp) that issues timed list_objects requests one at a time and sends each answer
// as one page into a bounded channel (capacity `page_channel_capacity`, 0 meaning 3), so that the
// next pages are fetched while the consumer works. With a listing concurrency, every listed object
// comes with a read stream opened and started by the lister: a page then goes out in pieces, each
// with the objects whose streams got a read-ahead permit at once, so the concurrency bounds the
// streams holding a permit. Pages arrive in request order; the page marked
// last ends the listing, after which requests answer nothing without touching the channel. A failed
// request reaches the consumer after the pages before it and is answered again on every later
// request. A truncated answer without a continuation token is such a failure ("the listing was cut
// short ..."): the listing never restarts from the beginning.
//
// State and locks: `state_` (an RwLock) guards the start: receivers take it shared, so concurrent
// callers each take the next page (a page goes to exactly one caller); the start and close take it
// exclusively (the lock is FIFO, so once a close waits, new requests queue behind it). The cells
// finished/error/current_prefix of the started listing have their own small mutex.
// Close: refuses a stream never started ("ListStream is closed"); on a started one it closes the
// channel and then the read-ahead permits (so a lister waiting for a permit that only the streams
// already handed out could free gives up; those streams keep theirs) and joins the lister, which
// ends at its next send, at most after its request in flight;
// pages already queued stay receivable, then "no next page error" once, then nothing.
// Memory: at most capacity + 1 pages of max_keys entries are held.
// Dropping a stream closes its channel; the lister then ends at its next send.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/rwlock.hpp"
#include "base/task.hpp"
#include "nativeclient/services/client_core.hpp"
#include "nativeclient/services/permits.hpp"

namespace qoz::nc {

class ReadStream;

// The two open options of a listing's read streams (ListStreamOptions::step_options), handed to
// their opener unchanged: the first window fetched at the stream's full chunk size (else 1 MiB),
// and chunks kept for re-reads once they were handed out.
struct ReadStreamFlags {
  bool full_first_window = true;
  bool keep_history = false;
};

// Opens (does not start) a read stream of the object `key` of `bucket`, described by its listing
// entry, with the listing's flags. Must not fail. The client gives one (QozClient::object_stream_opener).
using ObjectStreamOpener = std::function<std::shared_ptr<ReadStream>(
    const std::string& bucket, const std::string& key, const UniObjectMeta& entry, ReadStreamFlags flags)>;

// Keeps an entry when its running counter modulo `modulus` equals `remainder` (moduli >= 1);
// objects and common prefixes each have two stages (see build_list_page).
struct ListPartition {
  std::int64_t object_modulus = 1, object_remainder = 0;
  std::int64_t second_modulus = 1, second_remainder = 0;
};

struct ListStreamOptions {
  std::string bucket{};
  std::string prefix{};
  std::int64_t max_keys = 1000;
  std::string delimiter{};  // "/" for level by level, empty for flat
  bool recursive = false;  // with a delimiter: also list every common prefix, breadth first
  std::string continuation_token{};
  std::string start_after{};  // sent only while the first prefix is listed
  std::uint64_t page_channel_capacity = 0;  // 0: 3
  std::optional<ListPartition> partition{};
  // 1 or more: the lister opens a read stream for every listed object and starts it with one of
  // this many read-ahead permits (see the top of the file); needs `open_object`.
  std::uint64_t listing_concurrency = 0;
  std::optional<std::string> fixed_key{};  // replaces each object's key when its stream is opened
  ReadStreamFlags step_options{};          // how each object's stream is opened
  ObjectStreamOpener open_object{};
};

// One page as the lister sends it.
struct ListPageData {
  std::vector<UniObjectMeta> objects;
  std::string prefix;              // the prefix this page lists
  std::string continuation_token;  // the token sent with the request of this page
  std::optional<std::vector<UniCommonPrefix>> common_prefixes;  // absent when the answer held none
  // With a listing concurrency: one started read stream per object, in the same order.
  std::optional<std::vector<std::shared_ptr<ReadStream>>> object_results;
  std::size_t left_out = 0;  // entries of the answer the back end left out (UniListObjectsOutput)
};

struct ListPageMessage {
  bool last = false;
  UniResult<ListPageData> result;
};

// A received page; its prefix goes to current_prefix(). The read streams of a listing with a
// concurrency are handed on with it (dropping one closes it and frees its permit).
struct RawListPage {
  std::vector<UniObjectMeta> objects;
  std::optional<std::vector<UniCommonPrefix>> common_prefixes;
  std::optional<std::vector<std::shared_ptr<ReadStream>>> object_results;
  std::size_t left_out = 0;
};

struct ListPage {
  std::vector<UniObjectMeta> objects;
  std::optional<std::vector<std::string>> common_prefixes;
  std::optional<std::vector<std::shared_ptr<ReadStream>>> object_results;
  std::size_t left_out = 0;
};

class ListStream : public std::enable_shared_from_this<ListStream> {
 public:
  ListStream(ClientCoreRef client, ListStreamOptions options);
  ~ListStream();
  ListStream(const ListStream&) = delete;
  ListStream& operator=(const ListStream&) = delete;

  // The next page, nothing once the listing is complete, or the error.
  boost::asio::awaitable<UniResult<std::optional<ListPage>>> next();
  boost::asio::awaitable<UniResult<std::optional<RawListPage>>> next_page();
  // Idempotent; never fails.
  boost::asio::awaitable<void> close();
  // The prefix of the most recently received page (the stream's prefix until one came); nothing
  // before the lister started.
  boost::asio::awaitable<std::optional<std::string>> current_prefix();

  const ListStreamOptions& options() const noexcept { return options_; }

 private:
  using PageChannel = base::Channel<ListPageMessage>;
  struct Cells {
    std::mutex mutex;
    bool finished = false;
    std::optional<UniError> error;
    std::string current_prefix;
  };
  struct Background {
    std::shared_ptr<PageChannel> channel;
    std::shared_ptr<Cells> cells;
    SharedSemaphore permits;  // null without a listing concurrency
    base::JoinHandle<void> lister;
  };

  Background start_background_list();
  boost::asio::awaitable<UniResult<std::optional<RawListPage>>> receive(Background& background);

  const ClientCoreRef client_;
  const ListStreamOptions options_;
  base::RwLock state_lock_;
  std::optional<Background> state_;  // guarded by state_lock_
  std::atomic<bool> closed_{false};
};

// The page's objects and common prefixes of one answer, through the partition filter; `counters`
// run across pages (objects, objects past the first stage, prefixes, prefixes past the first stage).
// Without a filter the answer's vectors are taken over whole, without touching an entry.
void build_list_page(UniListObjectsOutput& answer, const std::optional<ListPartition>& partition,
                     std::int64_t (&counters)[4], std::vector<UniObjectMeta>& objects,
                     std::vector<UniCommonPrefix>& common_prefixes);

// Takes objects off the front of `queue`, one per permit: `first` plus any of `permits` free right
// now (it never waits for more), and opens with `open` (the key is `fixed_key` when given, else the
// entry's) and starts one read stream for each with its permit. Answers the objects taken, in
// order, and their streams; the rest stay queued.
boost::asio::awaitable<std::pair<std::vector<UniObjectMeta>, std::vector<std::shared_ptr<ReadStream>>>>
open_object_read_streams(const std::string& bucket, std::deque<UniObjectMeta>& queue, const ObjectStreamOpener& open,
                         const SharedSemaphore& permits, OwnedPermit first, const std::optional<std::string>& fixed_key,
                         ReadStreamFlags flags);

// The lister task of one stream (list_pager.cpp). Sends every page into `channel` and closes it at
// its end. `permits` (the stream's own semaphore of listing_concurrency permits) is present exactly
// when the objects' read streams are opened.
boost::asio::awaitable<void> run_background_list(ClientCoreRef client, ListStreamOptions options,
                                                 std::shared_ptr<base::Channel<ListPageMessage>> channel,
                                                 SharedSemaphore permits);

}  // namespace qoz::nc
