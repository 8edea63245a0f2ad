#include "emulator/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {
namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

// "address:port" of the client on `fd`; empty when the socket cannot say.
std::string peer_name(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

constexpr std::string_view kLog = "qoz_emulator::http";
constexpr std::size_t kChunk = 1 << 20;

// Beast's synchronous read over a plain socket descriptor.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        const auto n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_two(int fd, std::string_view a, std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  std::size_t total = a.size() + b.size();
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  while (total > 0) {
    const auto n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    total -= done;
    while (done > 0 && msg.msg_iovlen > 0) {
      if (done >= msg.msg_iov[0].iov_len) {
        done -= msg.msg_iov[0].iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      } else {
        msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + done;
        msg.msg_iov[0].iov_len -= done;
        done = 0;
      }
    }
  }
  return true;
}

class ParserBodyReader final : public BodyReader {
 public:
  ParserBodyReader(FdStream& stream, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::buffer_body>& parser, bool expect_continue, bool checksum)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue), checksum_(checksum) {}

  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    if (out.empty()) return 0;
    if (!started_) {
      started_ = true;
      if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) remaining_ = *parser_.content_length();
      if (expect_continue_ && !parser_.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!send_all(stream_.fd(), kContinue.data(), kContinue.size())) {
          return std::unexpected(std::string("connection lost"));
        }
      }
    }
    if (remaining_) return read_direct(out);
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      boost::system::error_code ec;
      http::read(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const auto n = out.size() - body.size;
      if (n > 0) return account(out.first(n));
      if (ec) return std::unexpected(ec.message());
    }
    return 0;
  }
  bool finished() const override { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }
  std::uint64_t bytes_read() const override { return total_; }
  std::uint64_t crc64() const { return crc64_; }

 private:
  std::size_t account(std::span<char> bytes) {
    if (checksum_) crc64_ = base::crc64_update(crc64_, std::string_view(bytes.data(), bytes.size()));
    total_ += bytes.size();
    return bytes.size();
  }

  // A body of announced length is received straight into the caller's memory, without the
  // parser's buffer in between.
  std::expected<std::size_t, std::string> read_direct(std::span<char> out) {
    auto& left = *remaining_;
    if (left == 0) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
    if (buffer_.size() > 0) {
      const auto n = std::min(want, buffer_.size());
      std::memcpy(out.data(), buffer_.data().data(), n);
      buffer_.consume(n);
      left -= n;
      return account(out.first(n));
    }
    for (;;) {
      const auto n = ::recv(stream_.fd(), out.data(), want, 0);
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        return account(out.first(static_cast<std::size_t>(n)));
      }
      if (n == 0) return std::unexpected(std::string("the body ended early"));
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }

  bool started_ = false;
  std::optional<std::uint64_t> remaining_;
  FdStream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expect_continue_;
  bool checksum_;
  std::uint64_t total_ = 0;
  std::uint64_t crc64_ = 0;
};

std::string status_line(int status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

// Sends the body bytes of an answer; false when the connection broke or was cut on purpose.
bool send_body(int fd, const Response& resp, std::string_view head) {
  std::uint64_t limit = resp.body_length();
  const bool truncated = resp.truncate_at && *resp.truncate_at < limit;
  if (truncated) limit = *resp.truncate_at;
  if (!resp.blob) {
    std::string body = resp.body.substr(0, static_cast<std::size_t>(limit));
    if (resp.corrupt && !body.empty()) body[0] = static_cast<char>(body[0] ^ 1);
    return send_two(fd, head, body) && !truncated;
  }
  if (!send_all(fd, head.data(), head.size())) return false;
  std::uint64_t sent = 0;
  const auto* path = resp.blob->file();
  if (path == nullptr) {
    // In memory, whole or as the parts of a joined object: sent from where the bytes are.
    if (resp.corrupt && limit > 0) {
      char first = 0;
      if (!resp.blob->read(resp.offset, std::span<char>(&first, 1))) return false;
      first = static_cast<char>(first ^ 1);
      if (!send_all(fd, &first, 1)) return false;
      sent = 1;
    }
    while (sent < limit) {
      const auto run = resp.blob->memory_at(resp.offset + sent);
      if (run.empty()) break;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(run.size(), limit - sent));
      if (!send_all(fd, run.data(), n)) return false;
      sent += n;
    }
    if (sent >= limit) return !truncated;
  }
  if (path != nullptr && !resp.corrupt) {
    const int file = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    off_t off = static_cast<off_t>(resp.offset);
    bool ok = true;
    while (sent < limit) {
      const auto n = ::sendfile(fd, file, &off, static_cast<std::size_t>(std::min<std::uint64_t>(limit - sent, 1u << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      sent += static_cast<std::uint64_t>(n);
    }
    ::close(file);
    return ok && !truncated;
  }
  std::vector<char> chunk(kChunk);
  while (sent < limit) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - sent, kChunk));
    if (!resp.blob->read(resp.offset + sent, std::span<char>(chunk.data(), n))) return false;
    if (resp.corrupt && sent == 0) chunk[0] = static_cast<char>(chunk[0] ^ 1);
    if (!send_all(fd, chunk.data(), n)) return false;
    sent += n;
  }
  return !truncated;
}

}  // namespace

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(const std::string& address,
                                                                          std::uint16_t port,
                                                                          Handler handler,
                                                                          Completion completion,
                                                                          bool checksum_bodies) {
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->handler_ = std::move(handler);
  server->completion_ = std::move(completion);
  server->checksum_bodies_ = checksum_bodies;

  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) {
      return std::unexpected("not an IP address: " + address);
    }
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) {
      return std::unexpected("not an IP address: " + address);
    }
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("cannot create a socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port,
                                       err == EADDRINUSE ? "the port is already in use" : std::strerror(err)));
  }
  if (::listen(fd, 512) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, std::strerror(err)));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  server->port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  server->listen_fd_ = fd;
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      cv_.wait(lock, [&] { return active_ == 0; });
      return;
    }
    stopping_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return active_ == 0; });
  }
  join_finished();
}

void HttpServer::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

bool HttpServer::pause(std::uint64_t ms) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

std::size_t HttpServer::open_connections() {
  std::lock_guard lock(mutex_);
  return active_;
}

bool HttpServer::wait_open_connections_at_most(std::size_t limit, std::uint64_t ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return active_ <= limit; });
}

void HttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE) {
        QLOG(warn, kLog, "out of file descriptors, refusing connections for a moment");
      }
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    join_finished();
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.insert(fd);
    ++active_;
    // The thread takes the lock before it touches its slot, so the slot is filled by then.
    const auto slot = workers_.emplace(workers_.end());
    *slot = std::thread([this, fd, slot] {
      serve(fd);
      linger_close(fd);
      std::lock_guard lock(mutex_);
      connections_.erase(fd);
      ::close(fd);
      finished_.push_back(std::move(*slot));
      workers_.erase(slot);
      --active_;
      cv_.notify_all();
    });
  }
}

// After an answer to a request whose body was not read, the client may still be sending it;
// closing at once would reset the connection and could destroy the answer in flight. The read side
// is drained for a moment first.
void HttpServer::linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval timeout{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::vector<char> sink(64 * 1024);
  std::size_t drained = 0;
  while (drained < (16u << 20)) {
    const auto n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

void HttpServer::serve(int fd) {
  FdStream stream(fd);
  const std::string peer = peer_name(fd);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::not_connected && ec != asio::error::shut_down && buffer.size() > 0) {
        const std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(fd, text.data(), text.size());
      }
      return;
    }
    const auto& msg = parser.get();
    Request req;
    req.peer = peer;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) {
      req.raw_query = req.target.substr(q + 1);
      req.query = parse_query(req.raw_query);
    }
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::string host = req.header_or("Host");
    if (!host.empty() && host.front() == '[') {
      const auto close = host.find(']');
      host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
      host = host.substr(0, colon);
    }
    req.host = base::ascii_lower(host);
    if (const auto cl = parser.content_length()) req.content_length = *cl;
    req.chunked = parser.chunked();
    if (const auto* expect = req.header("Expect")) req.expect_continue = base::iequals_ascii(base::trim_ascii_space(*expect), "100-continue");
    const bool keep_alive = msg.keep_alive();

    ParserBodyReader reader(stream, buffer, parser, req.expect_continue, checksum_bodies_);
    Response resp = handler_(req, reader);
    ExchangeSummary summary;
    if (resp.drop) {
      summary.body_length = reader.bytes_read();
      summary.body_crc64 = reader.crc64();
      completion_(req, resp, summary);
      return;
    }
    // An unread body cannot be skipped cheaply: the connection closes after the answer.
    const bool reuse = keep_alive && reader.finished() && !resp.truncate_at;
    std::string head = status_line(resp.status);
    for (const auto& [n, v] : resp.headers) {
      head += n;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    const std::uint64_t length = resp.head ? resp.declared_length.value_or(0) : resp.body_length();
    if (resp.status != 304 && resp.status != 204 && !(resp.status >= 100 && resp.status < 200)) {
      head += fmt::format("Content-Length: {}\r\n", length);
    }
    head += "Date: " + base::format_http_date(base::system_now()) + "\r\n";
    head += "Server: qoz-emulator\r\n";
    head += reuse ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // Logged before the answer goes out: a client that has its answer finds its request logged.
    summary.body_length = reader.bytes_read();
    summary.body_crc64 = reader.crc64();
    summary.answered = true;
    completion_(req, resp, summary);
    bool ok = false;
    if (resp.head || resp.status == 304 || resp.status == 204) {
      ok = send_all(fd, head.data(), head.size());
    } else {
      ok = send_body(fd, resp, head);
    }
    if (!ok || !reuse) return;
  }
}

}  // namespace qoz::emulator
