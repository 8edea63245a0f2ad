#include "scripted_server.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace qoz::http::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string take_line(asio::streambuf& buf, tcp::socket& s) {
  asio::read_until(s, buf, "\r\n");
  std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  auto end = all.find("\r\n");
  std::string line = all.substr(0, end);
  buf.consume(end + 2);
  return line;
}

std::string take_bytes(asio::streambuf& buf, tcp::socket& s, std::size_t n) {
  if (buf.size() < n) asio::read(s, buf, asio::transfer_exactly(n - buf.size()));
  std::string out(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
  buf.consume(n);
  return out;
}

}  // namespace

std::optional<std::string> WireRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

int WireRequest::count(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                        [&](const auto& h) { return iequals(h.first, name); }));
}

ScriptedServer::ScriptedServer(Handler handler)
    : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  boost::system::error_code ec;
  acceptor_.cancel(ec);
  // Wake the blocked accept with a connection of our own.
  {
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  acceptor_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  for (auto& t : threads_) t.join();
}

std::string ScriptedServer::url(std::string_view path_and_query) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path_and_query);
}

std::vector<WireRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string ScriptedServer::ok(std::string_view body, std::string_view extra_headers) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(), extra_headers, body);
}

void ScriptedServer::accept_loop() {
  while (true) {
    auto s = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*s, ec);
    if (stopping_) return;
    if (ec) continue;
    int id = ++accepted_;
    std::lock_guard lock(mutex_);
    sockets_.push_back(s);
    threads_.emplace_back([this, s, id] { serve(s, id); });
  }
}

bool ScriptedServer::wait_closed_connections(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(closed_mutex_);
  return closed_cv_.wait_for(lock, limit, [&] { return closed_.load() >= n; });
}

void ScriptedServer::serve(std::shared_ptr<tcp::socket> s, int id) {
  struct CountClose {
    ScriptedServer& server;
    ~CountClose() {
      {
        std::lock_guard lock(server.closed_mutex_);
        ++server.closed_;
      }
      server.closed_cv_.notify_all();
    }
  } count_close{*this};
  asio::streambuf buf;
  try {
    while (!stopping_) {
      WireRequest req;
      req.connection = id;
      req.request_line = take_line(buf, *s);
      auto sp1 = req.request_line.find(' ');
      auto sp2 = req.request_line.rfind(' ');
      req.method = req.request_line.substr(0, sp1);
      req.target = req.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      for (std::string line = take_line(buf, *s); !line.empty(); line = take_line(buf, *s)) {
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      if (early_) {
        if (auto early = early_(req)) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
          }
          asio::write(*s, asio::buffer(early->raw));
          boost::system::error_code ec;
          s->shutdown(tcp::socket::shutdown_send, ec);
          return;
        }
      }
      if (auto ex = req.header("Expect"); ex && iequals(*ex, "100-continue") && answer_expect_) {
        asio::write(*s, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")));
      }
      if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
        req.chunked = true;
        while (true) {
          std::size_t size = std::stoul(take_line(buf, *s), nullptr, 16);
          if (size == 0) {
            while (!take_line(buf, *s).empty()) {
            }
            break;
          }
          req.body += take_bytes(buf, *s, size);
          take_line(buf, *s);
        }
      } else if (auto cl = req.header("Content-Length")) {
        req.body = take_bytes(buf, *s, std::stoul(*cl));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      if (reply.hang) {
        char c;
        boost::system::error_code ec;
        while (!ec) s->read_some(asio::buffer(&c, 1), ec);
        return;
      }
      asio::write(*s, asio::buffer(reply.raw));
      if (reply.stream) reply.stream(*s);
      if (reply.close) {
        boost::system::error_code ec;
        s->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
    }
  } catch (const std::exception&) {
    // The client went away.
  }
}

}  // namespace qoz::http::testing
