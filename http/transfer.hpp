// Internal: one request/response exchange on a libcurl easy handle. State changes happen on the
// engine's strand only; callers reach it through posted operations and are woken through waiters.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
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
  const UrlTarget& target() const noexcept { return target_; }
  bool wants_resolver() const noexcept;
  // Pins the addresses the next connection to the target may use.
  Result<void> use_addresses(const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

  // Posts the transfer to the engine; `out` receives the response head or the error before the
  // waiter completes.
  void start(Waiter waiter, Result<Response>* out);

  // Body reads: exactly one of the outputs is filled before the waiter completes.
  void read_chunk(Waiter waiter, Result<std::optional<Chunk>>* out);
  void read_into(Waiter waiter, std::span<std::byte> dest, Result<std::size_t>* out);

  // Abandons the exchange (response dropped). Any thread.
  void abandon();

  std::optional<std::uint64_t> announced_length() const noexcept { return announced_length_; }

  // Strand only, called by the engine.
  void on_done(CURLcode code);
  CURL* easy() const noexcept { return easy_; }
  Engine* engine() const noexcept { return engine_.get(); }
  void set_socket(curl_socket_t fd) noexcept { socket_ = fd; }
  curl_socket_t socket() const noexcept { return socket_; }
  // Hands the waiting reader what there is for it: bytes copied straight in, queued bytes, the
  // error or the end. Strand only.
  void serve_body_waiter();
  const std::string& host_key() const noexcept { return target_.host_key; }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* self);

  void head_complete();
  void fail_head(Error e);
  void fetch_body_chunk();
  void abort_with(Error e);
  void finish_easy();
  void update_pause();
  // Stops libcurl reading once the waiting reader's buffer is full, so that the bytes after it
  // stay in the socket instead of being copied into the queue and then again.
  void pause_after_fill();
  void finish_body_wait();
  void install_cancel(Waiter& w, bool for_body);
  void cancel_wait(bool for_body);
  Error classify(CURLcode code) const;

  std::shared_ptr<Engine> engine_;
  CURL* easy_ = nullptr;
  bool in_multi_ = false;
  bool finished_ = false;
  bool started_ = false;
  Slist header_list_;
  Slist resolve_list_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  UrlTarget target_;
  Method method_ = Method::get;
  bool host_counted_ = false;

  // Request body.
  std::unique_ptr<BodySource> source_;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t body_sent_ = 0;
  std::deque<Chunk> upload_queue_;
  std::size_t upload_offset_ = 0;
  bool source_ended_ = false;
  bool fetching_ = false;
  bool send_paused_ = false;
  std::optional<Error> source_error_;
  boost::asio::cancellation_signal fetch_cancel_;

  // Response head.
  int status_ = 0;
  std::vector<Header> headers_;
  bool head_done_ = false;
  long redirects_seen_ = 0;
  Waiter head_waiter_;
  Result<Response>* head_out_ = nullptr;
  std::optional<std::uint64_t> announced_length_;

  // Response body. Received bytes go straight into the waiting reader's buffer (read_dest_) or a
  // staging block that becomes its chunk; otherwise into queued blocks, filled one after another.
  struct Block {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
  };
  std::deque<Block> body_queue_;
  std::size_t body_front_offset_ = 0;
  std::size_t body_queued_ = 0;
  bool recv_paused_ = false;
  bool held_for_reader_ = false;  // paused by pause_after_fill: lifted when the reader is back
  bool body_ended_ = false;
  std::optional<Error> body_error_;
  Waiter body_waiter_;
  Result<std::optional<Chunk>>* chunk_out_ = nullptr;
  Result<std::size_t>* read_out_ = nullptr;
  std::span<std::byte> read_dest_;
  std::size_t read_filled_ = 0;
  std::unique_ptr<std::byte[]> staging_;
  std::size_t staging_len_ = 0;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  bool abandoned_ = false;
  bool fill_noted_ = false;
};

}  // namespace qoz::http::detail
