// The HTTP/1.1 server under the emulator: one thread per connection, blocking I/O, keep-alive,
// "Expect: 100-continue", chunked and fixed-length request bodies, and object bodies sent
// straight from memory or with sendfile(2).
//
// Every connection thread is joined: a thread that has served its connection parks itself in
// `finished_`, the acceptor joins the parked ones as it accepts, and `stop` joins the rest once
// the last connection is closed. A thread's thread-local state (the TLS library keeps some) is
// gone before `stop` returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/http_types.hpp"

namespace qoz::emulator {

struct ExchangeSummary {
  std::uint64_t body_length = 0;
  std::uint64_t body_crc64 = 0;
  bool answered = false;
};

class HttpServer {
 public:
  using Handler = std::function<Response(Request&, BodyReader&)>;
  using Completion = std::function<void(const Request&, const Response&, const ExchangeSummary&)>;

  // Binds and starts accepting; the error text names the address and the reason.
  static std::expected<std::unique_ptr<HttpServer>, std::string> start(const std::string& address,
                                                                       std::uint16_t port,
                                                                       Handler handler,
                                                                       Completion completion,
                                                                       bool checksum_bodies);
  ~HttpServer();
  std::uint16_t port() const { return port_; }
  void stop();
  // Waits up to `ms`, returning early when the server stops; false when stopped.
  bool pause(std::uint64_t ms);
  // Connections accepted and not yet closed.
  std::size_t open_connections();
  // Waits up to `ms` until at most `limit` connections are open; false when time ran out.
  bool wait_open_connections_at_most(std::size_t limit, std::uint64_t ms);

 private:
  HttpServer() = default;
  void accept_loop();
  void serve(int fd);
  static void linger_close(int fd);
  void join_finished();

  Handler handler_;
  Completion completion_;
  bool checksum_bodies_ = true;  // CRC-64 of every request body, for the request log
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<int> connections_;
  std::size_t active_ = 0;
  bool stopping_ = false;
  std::list<std::thread> workers_;     // connection threads still serving
  std::vector<std::thread> finished_;  // connection threads done serving, not joined yet
};

}  // namespace qoz::emulator
