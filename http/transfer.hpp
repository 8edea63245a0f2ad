// Internal: one request/response exchange on a libcurl easy handle.
//
// Ownership. prepare() builds the easy handle on the caller's thread before the transfer is
// shared; everything in `setup_` is fixed from then on. From start() on, every other field is read
// and written on the engine's strand only: libcurl's callbacks (on_header, on_write, on_read) run
// there inside Engine::with_curl, and callers reach the transfer through operations posted or
// dispatched to the strand. A caller waits as a Waiter and is resumed on its own executor by
// complete(), which also detaches the cancellation handler there.
//
// Cancellation. Cancellation is emitted on the awaiting coroutine's executor (task abort, race,
// timeout), and Asio's cancellation slots are not thread-safe, so the handler is installed in the
// operation's initiation, on that executor, before the operation is handed to the strand. The
// handler only posts to the strand, naming the wait it belongs to (`wait_id`); the strand runs
// posts in order, so the cancel always finds its wait registered, and a cancel that arrives after
// its wait ended is ignored rather than hitting the next one.
//
// States.
// - Phase (the easy handle): prepared -> running (in the multi handle) -> finished (removed and
//   cleaned up), with running -> looking_up -> running for each look-up of the host (below). A
//   transfer cancelled or dropped before the strand starts it goes from prepared straight to its
//   end without ever running.
// - Host look-ups (a client with a resolver hook, no proxy, a host name in the URL). The hook is
//   asked exactly when libcurl is about to open a new connection to the host, never on the guess
//   that the pool has none to offer: the transfer starts without addresses, and when libcurl finds
//   no pooled connection it wants the name resolved, which on_resolver_start refuses, so that the
//   transfer ends with a note that it wants a look-up (`lookup_.wanted`). on_done then takes it out
//   of the multi handle (looking_up) and asks the hook on the strand; the answer goes into a DNS
//   cache of the transfer's own (`lookup_.dns`) and the transfer is added again, from its start.
//   Nothing was sent or received by then, except that libcurl may have written request body bytes
//   to a pooled connection that turned out dead; libcurl could not send a streamed body twice
//   either, so that transfer fails as libcurl would fail it. The addresses therefore serve only
//   the connections of the transfer that looked them up and die with it: no other transfer, and
//   no later one, connects on them. libcurl's own DNS cache keeps nothing of the host (its
//   time-out is 0): a redirect that needs a connection before any look-up is resolved by libcurl
//   itself, since a restart would begin again at the first URL, and so is a name that the loaded
//   look-up does not match (libcurl resolves a non-ASCII host in its ASCII form): a transfer asks
//   the hook once at most. A cancel or a drop during a look-up asks the hook to stop; on a
//   thread's private loop the waiter is answered only once the look-up has ended, so that the
//   sender leaves nothing of it waiting on the loop.
// - Exchange (what the caller sees): awaiting_head -> streaming_body -> ended. The head completes
//   with the first final head that is neither interim (1xx) nor a redirect being followed; a
//   failure before that ends the exchange at once. The body ends when libcurl reports the
//   transfer done; `download_.error` holds why it broke, if it did.
// - Request body (`upload_`): the source is pulled by a coroutine on the strand, one chunk at a
//   time (SourceState more -> fetching -> more ... -> ended), into `upload_.queue`, which on_read
//   drains into libcurl's buffer. The first chunk is asked for right after the request head is
//   handed to libcurl, the next one as soon as only the chunk being sent is left. A source that
//   answers at once does so inline (the fetch starts on the strand), so libcurl stays fed; when
//   libcurl asks while the queue is empty it is paused (`upload_.curl_waiting`) and resumed by the
//   fetch. Back-pressure: at most one fetch is in flight and at most two chunks are held, so a
//   slow network slows the source instead of filling memory. Each fetch has its own cancellation
//   signal, emitted on the strand when the exchange ends.
//   A small body of declared length (no "Expect") is instead pulled whole while the transfer is
//   still prepared, checked against the declared length, and handed to libcurl in memory before the
//   transfer runs: the head and the body leave in one write, and libcurl can send the request
//   again on a new connection when a pooled one turns out closed.
// - Response body (`download_`, `reader_`): on_write copies what libcurl received straight into
//   a staging block that becomes the waiting reader's chunk (next_chunk); with no reader waiting
//   it queues blocks. RecvState: flowing; paused once `response_window_bytes` are queued
//   (back-pressure), resumed when the reader drains it; held once a waiting reader's block filled
//   up and was handed over, until the reader is back, so the bytes wait in the socket and then go
//   straight into its next block. A reader whose block did not fill during a libcurl call is
//   woken once that call returns (Engine::note_filled), so one wake-up carries everything a
//   socket event delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <curl/curl.h>

#include "http/engine.hpp"
#include "http/http_client.hpp"

namespace qoz::http::detail {

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlTarget {
  std::string host;      // lower case, without IPv6 brackets
  long port = 0;
  bool host_is_literal = false;
  std::string host_key;  // "host:port"
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  explicit Transfer(std::shared_ptr<Engine> engine);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Builds the easy handle from the request (any thread, before start). ErrorKind::build on refusal.
  Result<void> prepare(Request request);
  const UrlTarget& target() const noexcept { return setup_.target; }

  // The operations below are called from an initiation, on the awaiting coroutine's executor.

  // Hands the transfer to the engine; `out` receives the response head or the error before the
  // waiter completes.
  void start(Waiter waiter, Result<Response>* out);

  // A body read: `out` is filled before the waiter completes.
  void read_chunk(Waiter waiter, Result<std::optional<Chunk>>* out);

  // Abandons the exchange (response dropped). Any thread.
  void abandon();

  // Set before the head completes; read by the response's owner after it has.
  std::optional<std::uint64_t> announced_length() const noexcept { return head_.announced_length; }

  // Strand only, called by the engine.
  void on_done(CURLcode code);
  CURL* easy() const noexcept { return easy_; }
  Engine* engine() const noexcept { return engine_.get(); }
  void set_socket(curl_socket_t fd) noexcept { socket_ = fd; }
  curl_socket_t socket() const noexcept { return socket_; }
  // Hands the waiting reader what there is for it: bytes copied straight in, queued bytes, the
  // error or the end. Strand only.
  void serve_body_waiter();
  const std::string& host_key() const noexcept { return setup_.target.host_key; }

 private:
  enum class Phase : std::uint8_t { prepared, running, looking_up, finished };
  enum class Exchange : std::uint8_t { awaiting_head, streaming_body, ended };
  enum class SourceState : std::uint8_t { more, fetching, ended };
  enum class RecvState : std::uint8_t { flowing, paused, held_for_reader };
  enum class WaitKind : std::uint8_t { head, body };

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* self);
  static int on_resolver_start(void* resolver_state, void* reserved, void* self);

  bool wants_resolver() const noexcept;
  // Takes the transfer out of the multi handle and asks the resolver hook (on_done, strand).
  void look_up();
  using Addresses = std::expected<std::vector<TcpEndpoint>, std::string>;
  // Strand, once the look-up's coroutine has ended.
  void on_looked_up(Addresses addresses);
  // Loads the addresses into the transfer's own DNS cache, for the connections it opens from its
  // next start on.
  Result<void> use_addresses(const std::vector<TcpEndpoint>& addresses);

  void begin();
  void head_complete();
  void fail_head(Error e);
  void fetch_body_chunk();
  void on_body_chunk(std::expected<std::optional<Chunk>, std::string> r);
  void start_gathering();
  // Takes one answer of the source while a small body is gathered; true when the next is wanted.
  bool gather_step(std::expected<std::optional<Chunk>, std::string> r);
  void fail_gathering(Error e);
  void cancel_fetch();
  void abort_with(Error e);
  void finish_easy();
  void update_pause();
  // Stops libcurl reading once the waiting reader's block filled up and was handed over, so that
  // the bytes after it stay in the socket until the reader is back, instead of being queued.
  void pause_after_fill();
  void finish_body_wait();
  // Installs the waiter's cancellation handler; on the waiter's executor, in the initiation.
  std::uint64_t install_cancel(Waiter& w, WaitKind kind);
  void cancel_wait(WaitKind kind, std::uint64_t wait_id);
  Error classify(CURLcode code) const;
  bool recv_paused() const noexcept { return download_.recv != RecvState::flowing; }

  std::shared_ptr<Engine> engine_;
  CURL* easy_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  // Numbers the waits of this transfer (any thread), so that a late cancel is told apart.
  std::atomic<std::uint64_t> next_wait_id_{0};

  // Fixed by prepare().
  struct Setup {
    UrlTarget target;
    Method method = Method::get;
    std::optional<std::uint64_t> declared_length;
    Slist header_list;
    // A small body of declared length, without "Expect": read whole before the request starts and
    // handed to libcurl in memory, so that it leaves in the same write as the head.
    bool gather_body = false;
  } setup_;

  // Strand only from start() on.
  Phase phase_ = Phase::prepared;
  Exchange exchange_ = Exchange::awaiting_head;
  bool abandoned_ = false;  // the response was dropped: nothing more is delivered
  // Set on the strand once the exchange ended and everything received was handed over: no work
  // of the strand is left for this transfer, so dropping its response (abandon) posts nothing.
  std::atomic<bool> settled_{false};
  void note_if_settled() noexcept;

  struct ShareDeleter {
    void operator()(CURLSH* s) const noexcept { curl_share_cleanup(s); }
  };
  // Strand only. The look-up of the transfer's host, if it made one.
  struct Lookup {
    bool wanted = false;  // libcurl wanted the host resolved; set by on_resolver_start
    std::unique_ptr<CURLSH, ShareDeleter> dns;  // the transfer's own DNS cache (after the easy handle)
    Slist entry;  // "host:port:address,..." as loaded into `dns`
    std::shared_ptr<boost::asio::cancellation_signal> cancel;  // of the look-up in flight
    // Why the exchange was aborted during the look-up, for its waiter once the look-up ended.
    std::optional<Error> held_error;
  } lookup_;

  struct Upload {
    std::unique_ptr<BodySource> source;
    SourceState source_state = SourceState::ended;
    bool curl_waiting = false;  // libcurl asked for bytes while none were queued, and is paused
    std::deque<Chunk> queue;
    std::size_t front_offset = 0;  // bytes of queue.front() already handed to libcurl
    std::uint64_t sent = 0;  // handed to libcurl; of a gathered body, received from the source
    std::string joined;      // a gathered body that came in several pieces
    std::optional<Error> error;  // the source failed or broke the declared length
    std::shared_ptr<boost::asio::cancellation_signal> fetch_cancel;  // of the fetch in flight
    // Gathering a small body: the request's time limit runs from its start, as it would while
    // libcurl waited for a streamed body.
    std::chrono::steady_clock::time_point gather_started{};
    std::unique_ptr<boost::asio::steady_timer> gather_timer;
  } upload_;

  struct Head {
    int status = 0;
    std::vector<Header> headers;
    long redirects_seen = 0;
    std::optional<std::uint64_t> announced_length;
    Waiter waiter;
    std::uint64_t wait_id = 0;
    Result<Response>* out = nullptr;
  } head_;

  // Received bytes not yet handed to a reader: a staging block filled for a next_chunk() reader,
  // then queued blocks, filled one after another.
  struct Block {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
  };
  struct Download {
    std::deque<Block> queue;
    std::size_t front_offset = 0;
    std::size_t queued = 0;
    std::unique_ptr<std::byte[]> staging;
    std::size_t staging_len = 0;
    RecvState recv = RecvState::flowing;
    std::optional<Error> error;
  } download_;

  // The body reader waiting on the strand, if any.
  struct Reader {
    Waiter waiter;
    std::uint64_t wait_id = 0;
    Result<std::optional<Chunk>>* chunk_out = nullptr;
    bool wake_noted = false;  // the engine wakes it once the current libcurl call returns
  } reader_;
};

}  // namespace qoz::http::detail
