// ListStream: a pull interface over the paged listing of one bucket below one prefix.
//
// Protocol. The stream is created cheaply; the first page request starts one background lister
// task (list_pager.cpp) that issues timed list_objects requests one at a time and sends each answer
// as one page into a bounded channel (capacity `page_channel_capacity`, 0 meaning 3), so that the
// next pages are fetched while the consumer works. Pages arrive in request order; the page marked
// last ends the listing, after which requests answer nothing without touching the channel. A failed
// request reaches the consumer after the pages before it and is answered again on every later
// request. A truncated answer without a continuation token is such a failure ("the listing was cut
// short ..."): the listing never restarts from the beginning.
//
// State and locks: `state_` (an RwLock) guards the start: receivers take it shared, so concurrent
// callers each take the next page (a page goes to exactly one caller); the start and close take it
// exclusively (the lock is FIFO, so once a close waits, new requests queue behind it). The cells
// finished/error of the started listing have their own small mutex.
// Close: refuses a stream never started ("ListStream is closed"); on a started one it closes the
// channel (the lister ends at its next send, at most after its request in flight) and joins it;
// pages already queued stay receivable, then "no next page error" once, then nothing.
// Memory: at most capacity + 1 pages of max_keys entries are held.
// Dropping a stream closes its channel; the lister then ends at its next send.
#pragma once

#include <atomic>
#include <cstdint>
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

namespace qoz::nc {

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
};

// One page as the lister sends it.
struct ListPageData {
  std::vector<UniObjectMeta> objects;
  std::optional<std::vector<UniCommonPrefix>> common_prefixes;  // absent when the answer held none
};

struct ListPageMessage {
  bool last = false;
  UniResult<ListPageData> result;
};

struct RawListPage {
  std::vector<UniObjectMeta> objects;
  std::optional<std::vector<UniCommonPrefix>> common_prefixes;
};

struct ListPage {
  std::vector<UniObjectMeta> objects;
  std::optional<std::vector<std::string>> common_prefixes;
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

  const ListStreamOptions& options() const noexcept { return options_; }

 private:
  using PageChannel = base::Channel<ListPageMessage>;
  struct Cells {
    std::mutex mutex;
    bool finished = false;
    std::optional<UniError> error;
  };
  struct Background {
    std::shared_ptr<PageChannel> channel;
    std::shared_ptr<Cells> cells;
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

// The lister task of one stream (list_pager.cpp). Sends every page into `channel` and closes it at
// its end.
boost::asio::awaitable<void> run_background_list(ClientCoreRef client, ListStreamOptions options,
                                                 std::shared_ptr<base::Channel<ListPageMessage>> channel);

}  // namespace qoz::nc
