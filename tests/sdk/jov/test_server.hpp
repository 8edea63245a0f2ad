// A small HTTP server for the SDK's exchange tests: it records every request and answers with
// whatever the test's handler returns. Listens on an ephemeral port of a loopback address
// (127.0.0.1 unless given, e.g. "::1").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qoz::jov::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent on the wire
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;

  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close_without_answer = false;
  // Written as is instead of a composed answer; the connection is closed afterwards.
  std::optional<std::string> raw = std::nullopt;
  // Never answered: the server waits for the client to give up and close.
  bool hold = false;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit TestServer(Handler handler, const std::string& address = "127.0.0.1");
  ~TestServer();

  std::string endpoint() const;  // "http://127.0.0.1:<port>", "http://[::1]:<port>"
  std::uint16_t port() const noexcept { return port_; }
  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;

 private:
  Handler handler_;
  std::string address_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

// A loopback port nobody listens on.
std::uint16_t closed_port();

}  // namespace qoz::jov::testing
