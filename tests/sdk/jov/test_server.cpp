#include "tests/sdk/jov/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace qoz::jov::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

bool SeenRequest::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return true;
  }
  return false;
}

TestServer::TestServer(Handler handler, const std::string& address)
    : handler_(std::move(handler)), address_(address), acceptor_(io_, {asio::ip::make_address(address), 0}) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        for (;;) {
          bhttp::request_parser<bhttp::string_body> parser;
          parser.body_limit(256u << 20);
          boost::system::error_code rec;
          co_await bhttp::async_read(s, buffer, parser, asio::redirect_error(asio::use_awaitable, rec));
          if (rec) co_return;
          auto& req = parser.get();
          SeenRequest seen;
          seen.method = std::string(req.method_string());
          seen.target = std::string(req.target());
          for (const auto& field : req) {
            std::string name(field.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            seen.headers.emplace_back(std::move(name), std::string(field.value()));
          }
          seen.body = req.body();
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(seen);
          }
          Reply reply = handler_(seen);
          if (reply.close_without_answer) co_return;
          if (reply.hold) continue;
          if (reply.raw) {
            boost::system::error_code raw_ec;
            co_await asio::async_write(s, asio::buffer(*reply.raw), asio::redirect_error(asio::use_awaitable, raw_ec));
            co_return;
          }
          bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
          for (const auto& [n, v] : reply.headers) res.insert(n, v);
          const bool explicit_length = res.find(bhttp::field::content_length) != res.end();
          res.body() = std::move(reply.body);
          if (!explicit_length) res.prepare_payload();
          if (seen.method == "HEAD") res.body().clear();
          res.keep_alive(req.keep_alive());
          bhttp::serializer<false, bhttp::string_body> sr{res};
          if (seen.method == "HEAD") sr.split(true);
          boost::system::error_code wec;
          if (seen.method == "HEAD") {
            co_await bhttp::async_write_header(s, sr, asio::redirect_error(asio::use_awaitable, wec));
          } else {
            co_await bhttp::async_write(s, sr, asio::redirect_error(asio::use_awaitable, wec));
          }
          if (wec || !req.keep_alive()) co_return;
        }
      }, asio::detached);
    }
  }, asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TestServer::~TestServer() {
  io_.stop();
  thread_.join();
}

std::string TestServer::endpoint() const {
  const bool v6 = address_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace qoz::jov::testing
