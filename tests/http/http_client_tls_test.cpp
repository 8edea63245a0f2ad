#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/http_client.hpp"
#include "test_pki.hpp"

namespace qoz::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers every request on a TLS connection with "ok", then closes it.
class TlsServer {
 public:
  TlsServer(const testing::TestPki& pki, bool require_client_cert)
      : ctx_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    ctx_.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    if (require_client_cert) {
      ctx_.add_certificate_authority(asio::buffer(pki.root_cert_pem));
      ctx_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/k", acceptor_.local_endpoint().port()); }
  int served() const { return served_; }

 private:
  void loop() {
    while (true) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stopping_) return;
      if (ec) continue;
      asio::ssl::stream<tcp::socket&> tls(s, ctx_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      asio::streambuf buf;
      asio::read_until(tls, buf, "\r\n\r\n", ec);
      if (ec) continue;
      asio::write(tls, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")), ec);
      if (!ec) ++served_;
      tls.shutdown(ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
};

class HttpClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPki(testing::make_test_pki()); }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override {
    work_.emplace(asio::make_work_guard(io_));
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  Result<std::string> fetch(ClientConfig config, const std::string& url) {
    auto client = HttpClient::create(io_.get_executor(), std::move(config));
    if (!client) return std::unexpected(client.error());
    return asio::co_spawn(
               io_,
               [c = *client, url]() -> asio::awaitable<Result<std::string>> {
                 Request req;
                 req.url = url;
                 auto r = co_await c->send(std::move(req));
                 if (!r) co_return std::unexpected(r.error());
                 std::string body;
                 while (true) {
                   auto chunk = co_await r->body.next_chunk();
                   if (!chunk) co_return std::unexpected(chunk.error());
                   if (!*chunk) break;
                   body += (*chunk)->as_string_view();
                 }
                 co_return body;
               },
               asio::use_future)
        .get();
  }

  static testing::TestPki* pki_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

testing::TestPki* HttpClientTlsTest::pki_ = nullptr;

TEST_F(HttpClientTlsTest, UnknownRootFailsUnlessTrustedOrVerificationIsOff) {
  TlsServer server(*pki_, false);

  auto refused = fetch({}, server.url());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::connect) << refused.error().to_string();

  ClientConfig trusting;
  trusting.extra_root_certificates_pem = pki_->root_cert_pem;
  auto trusted = fetch(trusting, server.url());
  ASSERT_TRUE(trusted.has_value()) << trusted.error().to_string();
  EXPECT_EQ(*trusted, "ok");

  ClientConfig unchecked;
  unchecked.verify_certificates = false;
  auto accepted = fetch(unchecked, server.url());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
  EXPECT_EQ(*accepted, "ok");
}

TEST_F(HttpClientTlsTest, ClientIdentityFromPem) {
  TlsServer server(*pki_, true);
  ClientConfig config;
  config.extra_root_certificates_pem = pki_->root_cert_pem;

  EXPECT_FALSE(fetch(config, server.url()).has_value());

  config.client_identity_pem = pki_->client_cert_pem + pki_->client_key_pem;
  auto with_identity = fetch(config, server.url());
  ASSERT_TRUE(with_identity.has_value()) << with_identity.error().to_string();
  EXPECT_EQ(*with_identity, "ok");

  config.client_identity_pem = pki_->client_cert_pem;
  config.client_key_pem = pki_->client_key_pem;
  auto separate_key = fetch(config, server.url());
  ASSERT_TRUE(separate_key.has_value()) << separate_key.error().to_string();
}

TEST_F(HttpClientTlsTest, RefusesUnusableTlsMaterial) {
  struct Case {
    std::string name;
    ClientConfig config;
  };
  std::vector<Case> cases(3);
  cases[0].name = "root without certificate";
  cases[0].config.extra_root_certificates_pem = "not a certificate";
  cases[1].name = "identity without key";
  cases[1].config.client_identity_pem = pki_->client_cert_pem;
  cases[2].name = "identity without certificate";
  cases[2].config.client_identity_pem = pki_->client_key_pem;
  for (auto& c : cases) {
    auto client = HttpClient::create(io_.get_executor(), c.config);
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().kind, ErrorKind::build) << c.name;
  }
}

}  // namespace
}  // namespace qoz::http
