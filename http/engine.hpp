// Internal: the libcurl multi handle of one client, driven on a strand of the caller's executor.
// libcurl tells us which sockets to watch and when to wake it; Asio waits on them. Every call into
// libcurl for handles owned by the engine happens on the strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/http_client.hpp"

namespace qoz::http::detail {

class Transfer;

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// A suspended caller: the completion handler of its asynchronous operation with the executor it
// resumes on and its cancellation slot.
struct Waiter {
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  std::move_only_function<void()> resume;
  explicit operator bool() const noexcept { return static_cast<bool>(resume); }
};

template <class Handler>
Waiter make_waiter(Handler&& handler) {
  Waiter w;
  w.executor = boost::asio::get_associated_executor(handler);
  w.slot = boost::asio::get_associated_cancellation_slot(handler);
  w.resume = [h = std::forward<Handler>(handler)]() mutable { std::move(h)(); };
  return w;
}

// Resumes a waiter on its own executor, never inline.
void complete(Waiter w);

struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Reusable receive buffers: a body chunk handed to a reader returns its buffer here when the reader
// drops it, so steady downloads allocate nothing.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  explicit BufferPool(std::size_t block_size, std::size_t max_free)
      : block_size_(block_size), max_free_(max_free) {}
  std::size_t block_size() const noexcept { return block_size_; }
  std::unique_ptr<std::byte[]> acquire();
  // Hands the first n bytes of a block out as a chunk; the block comes back when the chunk dies.
  Chunk share(std::unique_ptr<std::byte[]> block, std::size_t n);

 private:
  struct Return {
    std::shared_ptr<BufferPool> pool;
    void operator()(std::byte* p) const noexcept;
  };
  std::size_t block_size_;
  std::size_t max_free_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Who runs the executor. `private_loop`: a thread's private loop (base/private_loop.hpp), which
  // its thread runs only until nothing is left on it. The engine then leaves nothing waiting
  // there once its last transfer ended: no idle timer (idle connections are swept when the next
  // transfer starts), libcurl's timer cancelled, idle sockets not watched.
  enum class Drive : std::uint8_t { strand, private_loop };

  // `buffers`: a pool of free body blocks shared with other engines of the same client; null for
  // a pool of the engine's own.
  Engine(boost::asio::any_io_executor executor, ClientConfig config, std::shared_ptr<BufferPool> buffers = nullptr,
         Drive drive = Drive::strand);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Validates the configuration and prepares TLS material; ErrorKind::build on refusal.
  Result<void> init();

  const ClientConfig& config() const noexcept { return config_; }
  bool on_private_loop() const noexcept { return drive_ == Drive::private_loop; }
  Strand& strand() noexcept { return strand_; }
  BufferPool& buffers() noexcept { return *buffers_; }
  const std::shared_ptr<BufferPool>& shared_buffers() const noexcept { return buffers_; }

  // Applies the client-wide options to a new easy handle.
  Result<void> configure_easy(CURL* easy, Transfer* transfer);

  // Strand only.
  void add(std::shared_ptr<Transfer> t);
  void remove(Transfer* t);
  // A transfer copied bytes straight into its waiting reader's block; the reader is woken once
  // libcurl returns, so that one wake-up carries everything a socket event delivered.
  void note_filled(std::weak_ptr<Transfer> t) { filled_.push_back(std::move(t)); }

  // Every call into libcurl that may run callbacks goes through here. Work that libcurl asks for
  // meanwhile (its zero time-out, sockets found ready, readers to wake) is done inline once the
  // outermost call returns, instead of being posted: a post from a worker wakes another thread,
  // and each such hop costs more than the work itself.
  template <class F>
  void with_curl(F&& f) {
    ++curl_depth_;
    std::forward<F>(f)();
    if (--curl_depth_ == 0) settle();
  }

 private:
  struct Socket {
    explicit Socket(Strand& s) : descriptor(s) {}
    boost::asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool read_armed = false;
    bool write_armed = false;
    bool closed = false;
    bool shut = false;  // shut down by us while idle; libcurl closes it when it next looks
    bool ours = false;  // opened through on_open_socket, so its close reaches on_close_socket
    std::chrono::steady_clock::time_point idle_since{};
    std::string host_key;
  };

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* engine, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* engine);
  static curl_socket_t on_open_socket(void* transfer, curlsocktype purpose, curl_sockaddr* addr);
  static int on_close_socket(void* engine, curl_socket_t fd);
  static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* engine);

  std::shared_ptr<Socket> socket_for(curl_socket_t fd);
  // Stops watching `s` for good (the caller erases it from sockets_).
  void forget(Socket& s);
  void arm(const std::shared_ptr<Socket>& s, curl_socket_t fd);
  void on_ready(const std::shared_ptr<Socket>& s, curl_socket_t fd, int direction);
  void action(curl_socket_t fd, int mask);
  void reap();
  void wake_filled();
  // Runs what the last libcurl calls left to do, in rounds, on the strand; beyond a fair number of
  // rounds the rest is posted so other work on the strand gets its turn.
  void settle();
  // Pooled connections: shut down those idle longer than the idle time-out and the oldest beyond
  // the per-host idle limit (the peer sees the close at once; libcurl finds them dead and drops
  // them), then arm the timer for the next one to age out.
  void sweep_idle();
  void schedule_sweep();
  // Whether a connection that has just become idle calls for a sweep now: not while the idle
  // timer is armed (it fires no later than this connection ages out) unless its host holds more
  // idle connections than it may keep. Spares a sweep and a timer re-arm per request.
  bool sweep_needed_for(const Socket& idle) const;

  // Stops waiting for libcurl's next deadline (private loop, no transfer left).
  void drop_timer();

  ClientConfig config_;
  Drive drive_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  bool timer_armed_ = false;
  std::vector<std::weak_ptr<Transfer>> filled_;
  int curl_depth_ = 0;
  bool settling_ = false;
  bool settle_posted_ = false;
  bool timeout_due_ = false;
  struct Ready {
    std::shared_ptr<Socket> socket;
    curl_socket_t fd;
    int mask;
  };
  std::vector<Ready> ready_;
  std::shared_ptr<BufferPool> buffers_;
  boost::asio::steady_timer idle_timer_;
  bool idle_timer_armed_ = false;  // a wait of idle_timer_ is pending and will sweep
  bool sweep_posted_ = false;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<X509Ptr> extra_roots_;
  bool use_proxy_ = false;

  friend class Transfer;
};

}  // namespace qoz::http::detail
