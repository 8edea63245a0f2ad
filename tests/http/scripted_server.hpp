// A tiny HTTP/1.1 server for the client's tests: blocking sockets, one thread per connection,
// answers scripted by the test. It records every request exactly as it arrived on the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qoz::http::testing {

struct WireRequest {
  std::string request_line;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  bool chunked = false;
  int connection = 0;  // 1 for the first accepted connection, and so on

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
  int count(std::string_view name) const;
};

struct Reply {
  Reply() = default;
  Reply(std::string r, bool c = false) : raw(std::move(r)), close(c) {}
  static Reply hanging() {
    Reply r;
    r.hang = true;
    return r;
  }
  static Reply closing() { return Reply("", true); }
  static Reply streaming(std::string head, std::function<void(boost::asio::ip::tcp::socket&)> fn) {
    Reply r(std::move(head));
    r.stream = std::move(fn);
    return r;
  }

  std::string raw;                 // written as is
  bool close = false;              // close the connection after writing
  bool hang = false;               // write nothing; wait until the client goes away
  std::function<void(boost::asio::ip::tcp::socket&)> stream;  // writes after `raw`
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const WireRequest&)>;
  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();

  std::uint16_t port() const noexcept { return port_; }
  std::string url(std::string_view path_and_query = "/") const;
  std::vector<WireRequest> requests() const;
  int connections() const noexcept { return accepted_.load(); }
  // Connections that the client closed (or that ended) so far.
  int closed_connections() const noexcept { return closed_.load(); }
  // Waits until at least `n` connections have closed; false if `limit` passes first.
  bool wait_closed_connections(int n, std::chrono::milliseconds limit) const;
  // Whether "Expect: 100-continue" is answered with an interim "100 Continue" (default yes).
  void answer_expect(bool on) noexcept { answer_expect_ = on; }
  // Called once the head has arrived; a reply it returns is sent before any body is read, and the
  // connection is then closed.
  void on_head(std::function<std::optional<Reply>(const WireRequest&)> early) { early_ = std::move(early); }

  // Full response text with Content-Length.
  static std::string ok(std::string_view body, std::string_view extra_headers = "");

 private:
  void accept_loop();
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> s, int id);

  Handler handler_;
  std::function<std::optional<Reply>(const WireRequest&)> early_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread acceptor_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  mutable std::mutex closed_mutex_;
  mutable std::condition_variable closed_cv_;
  std::atomic<bool> answer_expect_{true};
  mutable std::mutex mutex_;
  std::vector<WireRequest> requests_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
};

}  // namespace qoz::http::testing
