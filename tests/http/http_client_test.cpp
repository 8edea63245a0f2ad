#include "http/http_client.hpp"

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <future>
#include <numeric>
#include <thread>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/private_loop.hpp"
#include "base/run_blocking.hpp"
#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "base/task.hpp"
#include "scripted_server.hpp"

namespace qoz::http {
namespace {

namespace asio = boost::asio;
using testing::Reply;
using testing::ScriptedServer;
using testing::WireRequest;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class F>
  auto run(F&& f) {
    return asio::co_spawn(io_, std::forward<F>(f), asio::use_future).get();
  }

  std::shared_ptr<HttpClient> make_client(ClientConfig config = {}) {
    auto c = HttpClient::create(io_.get_executor(), std::move(config));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    return c ? *c : nullptr;
  }

  // Sends and reads the whole body.
  struct Outcome {
    Result<int> status = 0;
    std::vector<Header> headers;
    std::optional<std::uint64_t> announced;
    Result<std::string> body = std::string();
  };
  Outcome exchange(HttpClient& client, Request req) {
    return run([&]() -> asio::awaitable<Outcome> { co_return co_await exchange_in(client, std::move(req)); });
  }
  // The same inside a coroutine, so that several can start together.
  static asio::awaitable<Outcome> exchange_in(HttpClient& client, Request req) {
    Outcome o;
    auto r = co_await client.send(std::move(req));
    if (!r) {
      o.status = std::unexpected(r.error());
      co_return o;
    }
    o.status = r->status;
    o.headers = r->headers;
    o.announced = r->body.announced_length();
    std::string body;
    while (true) {
      auto c = co_await r->body.next_chunk();
      if (!c) {
        o.body = std::unexpected(c.error());
        co_return o;
      }
      if (!*c) break;
      body += (*c)->as_string_view();
    }
    o.body = body;
    co_return o;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

Request get(std::string url, std::vector<Header> headers = {}) {
  Request r;
  r.method = Method::get;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// A body source that yields the given pieces, then optionally fails.
class PiecesSource final : public BodySource {
 public:
  PiecesSource(std::vector<std::string> pieces, std::optional<std::string> fail = std::nullopt)
      : pieces_(std::move(pieces)), fail_(std::move(fail)) {}
  asio::awaitable<std::expected<std::optional<Chunk>, std::string>> next() override {
    if (next_ < pieces_.size()) co_return std::optional<Chunk>(Chunk::from_string(pieces_[next_++]));
    if (fail_) co_return std::unexpected(*fail_);
    co_return std::optional<Chunk>{};
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::string> fail_;
  std::size_t next_ = 0;
};

TEST_F(HttpClientTest, ResponseHeadersStayRawOrderedAndRepeated) {
  ScriptedServer server([](const WireRequest&) {
    return Reply{ScriptedServer::ok("hello",
                                    "X-Qoz-Request-Id: r1\r\nSet-Cookie: a=1\r\nX-Weird:   spaced value \t\r\n"
                                    "set-cookie: b=2\r\nX-Raw: \xe4\xb8\xad\r\nX-Empty:\r\n")};
  });
  auto client = make_client();
  auto o = exchange(*client, get(server.url("/k")));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(*o.status, 200);
  EXPECT_EQ(o.announced, 5u);
  EXPECT_EQ(o.body.value(), "hello");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : o.headers) got.emplace_back(h.name, h.value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"content-length", "5"}, {"x-qoz-request-id", "r1"}, {"set-cookie", "a=1"},
      {"x-weird", "spaced value"}, {"set-cookie", "b=2"}, {"x-raw", "\xe4\xb8\xad"}, {"x-empty", ""}};
  EXPECT_EQ(got, want);
  Response r;
  r.headers = o.headers;
  EXPECT_EQ(r.header("set-cookie"), "a=1");
  EXPECT_EQ(r.header("absent"), std::nullopt);
}

TEST_F(HttpClientTest, RequestGoesOutExactlyAsGiven) {
  ScriptedServer server([](const WireRequest&) { return Reply{ScriptedServer::ok("")}; });
  ClientConfig config;
  config.user_agent = "qv-test/1.0 (linux/x86_64)";
  auto client = make_client(config);
  auto o = exchange(*client, get(server.url("/b/../a//b/./c%20d?x=%2Fy&list-type=2"),
                                 {{"Host", "bucket.example.com"}, {"x-qoz-date", "20240101T000000Z"},
                                  {"X-Qoz-Meta-Empty", ""}, {"x-qoz-meta-a", "1"}}));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& w = reqs[0];
  EXPECT_EQ(w.request_line, "GET /b/../a//b/./c%20d?x=%2Fy&list-type=2 HTTP/1.1");
  EXPECT_EQ(w.header("Host"), "bucket.example.com");
  EXPECT_EQ(w.count("Host"), 1);
  EXPECT_EQ(w.header("User-Agent"), "qv-test/1.0 (linux/x86_64)");
  EXPECT_EQ(w.header("X-Qoz-Meta-Empty"), "");
  EXPECT_EQ(w.count("Accept"), 0);
  EXPECT_EQ(w.count("Expect"), 0);
  EXPECT_EQ(w.count("Transfer-Encoding"), 0);
  // Our headers keep their order.
  std::vector<std::string> ours;
  for (const auto& [n, v] : w.headers) {
    if (n.starts_with("x-qoz") || n.starts_with("X-Qoz")) ours.push_back(n);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"x-qoz-date", "X-Qoz-Meta-Empty", "x-qoz-meta-a"}));

  // A request's own User-Agent wins over the configured one.
  o = exchange(*client, get(server.url("/"), {{"User-Agent", "mine"}}));
  ASSERT_TRUE(o.status.has_value());
  EXPECT_EQ(server.requests().back().header("User-Agent"), "mine");
  EXPECT_EQ(server.requests().back().count("User-Agent"), 1);
}

TEST_F(HttpClientTest, UploadsWithDeclaredLengthChunkedOrEmpty) {
  ScriptedServer server([](const WireRequest& w) { return Reply{ScriptedServer::ok(w.body)}; });
  auto client = make_client();

  Request declared;
  declared.method = Method::put;
  declared.url = server.url("/obj");
  declared.headers = {{"Content-Length", "11"}};
  declared.body = std::make_unique<PiecesSource>(std::vector<std::string>{"hello", "", " world"});
  auto o = exchange(*client, std::move(declared));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(o.body.value(), "hello world");
  auto w = server.requests().back();
  EXPECT_FALSE(w.chunked);
  EXPECT_EQ(w.count("Content-Length"), 1);
  EXPECT_EQ(w.count("Expect"), 0);

  Request chunked;
  chunked.method = Method::post;
  chunked.url = server.url("/obj?append");
  chunked.body = std::make_unique<PiecesSource>(std::vector<std::string>{"a", "bc", "def"});
  o = exchange(*client, std::move(chunked));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(o.body.value(), "abcdef");
  w = server.requests().back();
  EXPECT_EQ(w.method, "POST");
  EXPECT_TRUE(w.chunked);
  EXPECT_EQ(w.count("Content-Length"), 0);

  Request empty;
  empty.method = Method::put;
  empty.url = server.url("/empty");
  o = exchange(*client, std::move(empty));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  w = server.requests().back();
  EXPECT_EQ(w.header("Content-Length"), "0");
  EXPECT_TRUE(w.body.empty());

  Request del;
  del.method = Method::del;
  del.url = server.url("/gone");
  del.headers = {{"Content-Length", "0"}};
  o = exchange(*client, std::move(del));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(server.requests().back().method, "DELETE");
  EXPECT_EQ(server.requests().back().count("Content-Length"), 1);
}

TEST_F(HttpClientTest, BadRequestBodiesFailAsBodyErrors) {
  ScriptedServer server([](const WireRequest& w) { return Reply{ScriptedServer::ok(w.body)}; });
  auto client = make_client();
  struct Case {
    std::string name;
    std::optional<std::string> length;
    std::vector<std::string> pieces;
    std::optional<std::string> fail;
    std::string message_part;
  };
  std::vector<Case> cases = {
      {"source error", std::nullopt, {"ab"}, "disk on fire", "disk on fire"},
      {"short of declared", "10", {"abc"}, std::nullopt, "ended after 3 of its declared 10"},
      {"longer than declared", "2", {"abc"}, std::nullopt, "longer than its declared length"},
  };
  for (auto& c : cases) {
    Request r;
    r.method = Method::put;
    r.url = server.url("/x");
    if (c.length) r.headers = {{"Content-Length", *c.length}};
    r.body = std::make_unique<PiecesSource>(c.pieces, c.fail);
    auto o = exchange(*client, std::move(r));
    ASSERT_FALSE(o.status.has_value()) << c.name;
    EXPECT_EQ(o.status.error().kind, ErrorKind::body) << c.name << ": " << o.status.error().to_string();
    EXPECT_NE(o.status.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << o.status.error().message;
  }
  // The client is still usable afterwards.
  auto o = exchange(*client, get(server.url("/after")));
  EXPECT_TRUE(o.status.has_value());
}

TEST_F(HttpClientTest, RefusesBadRequestsBeforeSending) {
  ScriptedServer server([](const WireRequest&) { return Reply{ScriptedServer::ok("")}; });
  auto client = make_client();
  struct Case {
    std::string name;
    Method method;
    std::string url;
    std::vector<Header> headers;
    bool with_body;
  };
  std::vector<Case> cases = {
      {"LF in value", Method::get, server.url("/"), {{"x-qoz-meta-a", "v\nInjected: 1"}}, false},
      {"CR in value", Method::get, server.url("/"), {{"x-qoz-meta-a", "v\r"}}, false},
      {"DEL in value", Method::get, server.url("/"), {{"x-a", "v\x7f"}}, false},
      {"colon in name", Method::get, server.url("/"), {{"x:a", "v"}}, false},
      {"empty name", Method::get, server.url("/"), {{"", "v"}}, false},
      {"bad Content-Length", Method::put, server.url("/"), {{"Content-Length", "-3"}}, true},
      {"two Content-Lengths", Method::put, server.url("/"), {{"Content-Length", "1"}, {"content-length", "2"}}, true},
      {"HEAD with body", Method::head, server.url("/"), {}, true},
      {"not a URL", Method::get, "::nonsense", {}, false},
      {"blank in URL", Method::get, server.url("/a b"), {}, false},
      {"other scheme", Method::get, "ftp://127.0.0.1/x", {}, false},
  };
  for (auto& c : cases) {
    Request r;
    r.method = c.method;
    r.url = c.url;
    r.headers = c.headers;
    if (c.with_body) r.body = make_chunks_source({Chunk::from_string("x")});
    auto o = exchange(*client, std::move(r));
    ASSERT_FALSE(o.status.has_value()) << c.name;
    EXPECT_EQ(o.status.error().kind, ErrorKind::build) << c.name << ": " << o.status.error().to_string();
  }
  EXPECT_EQ(server.connections(), 0);

  ClientConfig bad_agent;
  bad_agent.user_agent = "agent\r\nX: y";
  auto refused = HttpClient::create(io_.get_executor(), bad_agent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::build);
}

// Requests prepared on one thread, as a client's requests mostly are: the scheme, host and port
// known from the previous request never let a bad rest of the URL through, nor send a request for
// another port to the previous one.
TEST(HttpClientUrlTest, AKnownOriginNeitherPassesABadRestNorMisroutes) {
  ScriptedServer server([](const WireRequest&) { return Reply{ScriptedServer::ok("")}; });
  ScriptedServer other([](const WireRequest&) { return Reply{ScriptedServer::ok("")}; });
  struct OneThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~OneThread() {
      guard.reset();
      thread.join();
    }
  } loop;
  auto& io = loop.io;
  auto client = HttpClient::create(io.get_executor(), {});
  ASSERT_TRUE(client.has_value());
  auto status = [&](std::string url) {
    return asio::co_spawn(
               io,
               [&, url]() -> asio::awaitable<Result<int>> {
                 auto r = co_await (*client)->send(get(url));
                 if (!r) co_return std::unexpected(r.error());
                 co_return r->status;
               },
               asio::use_future)
        .get();
  };
  EXPECT_TRUE(status(server.url("/ok")).has_value());
  const std::string bad[] = {server.url("/a b"), server.url("/a\tb"), server.url("/a\x01"),
                             server.url("/x?q=\x7f"), server.url("/a") + std::string(1, '\0') + "b",
                             server.url("/") + std::string(70 * 1024, 'a') + " "};
  for (const auto& url : bad) {
    auto r = status(url);
    ASSERT_FALSE(r.has_value()) << url.substr(0, 40);
    EXPECT_EQ(r.error().kind, ErrorKind::build) << r.error().to_string();
    EXPECT_TRUE(status(server.url("/ok")).has_value());
  }
  EXPECT_TRUE(status(other.url("/there")).has_value());
  EXPECT_TRUE(status(server.url("/back")).has_value());
  EXPECT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests().back().target, "/there");
  EXPECT_EQ(server.requests().size(), 1u + std::size(bad) + 1u);
  EXPECT_EQ(server.requests().back().target, "/back");
  client->reset();
}

TEST_F(HttpClientTest, ConnectionRefusedIsAConnectError) {
  std::uint16_t port;
  {
    ScriptedServer gone([](const WireRequest&) { return Reply{}; });
    port = gone.port();
  }
  auto client = make_client();
  auto o = exchange(*client, get(fmt::format("http://127.0.0.1:{}/", port)));
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().kind, ErrorKind::connect) << o.status.error().to_string();
  EXPECT_TRUE(o.status.error().is_connect());
}

TEST_F(HttpClientTest, WholeRequestTimeLimitStrikes) {
  ScriptedServer server([](const WireRequest&) { return Reply::hanging(); });
  ClientConfig config;
  config.request_timeout = std::chrono::milliseconds(200);
  auto client = make_client(config);
  auto o = exchange(*client, get(server.url("/slow")));
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().kind, ErrorKind::timeout) << o.status.error().to_string();
  EXPECT_TRUE(o.status.error().is_timeout());
  EXPECT_FALSE(o.status.error().is_connect());
}

TEST_F(HttpClientTest, EmptyAnswersAndResetsAreSendErrors) {
  ScriptedServer server([](const WireRequest&) { return Reply::closing(); });
  auto client = make_client();
  auto o = exchange(*client, get(server.url("/")));
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().kind, ErrorKind::send) << o.status.error().to_string();
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  ScriptedServer server([](const WireRequest& w) {
    if (w.target == "/old") {
      return Reply{"HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 3\r\n\r\nold"};
    }
    return Reply{ScriptedServer::ok("new")};
  });
  auto client = make_client();
  auto o = exchange(*client, get(server.url("/old")));
  ASSERT_TRUE(o.status.has_value());
  EXPECT_EQ(*o.status, 302);
  EXPECT_EQ(o.body.value(), "old");
  EXPECT_EQ(server.requests().size(), 1u);

  ClientConfig follow;
  follow.max_redirects = 2;
  auto following = make_client(follow);
  o = exchange(*following, get(server.url("/old")));
  ASSERT_TRUE(o.status.has_value());
  EXPECT_EQ(*o.status, 200);
  EXPECT_EQ(o.body.value(), "new");
}

TEST_F(HttpClientTest, ExpectContinueOnlyWhenAskedAndInterimHeadsAreDropped) {
  ScriptedServer server([](const WireRequest& w) { return Reply{ScriptedServer::ok(w.body, "X-Final: 1\r\n")}; });
  auto client = make_client();
  std::string big(200'000, 'z');
  Request r;
  r.method = Method::put;
  r.url = server.url("/big");
  r.headers = {{"Content-Length", std::to_string(big.size())}, {"Expect", "100-continue"}};
  r.body = make_chunks_source({Chunk::from_string(big)});
  auto o = exchange(*client, std::move(r));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(*o.status, 200);
  EXPECT_EQ(o.body.value().size(), big.size());
  EXPECT_EQ(server.requests().back().header("Expect"), "100-continue");
  ASSERT_EQ(o.headers.size(), 2u);  // nothing of the interim 100 head
  EXPECT_EQ(o.headers[1].name, "x-final");
}

TEST_F(HttpClientTest, EarlyFinalAnswerToExpectContinueIsReturned) {
  ScriptedServer server([](const WireRequest&) { return Reply{ScriptedServer::ok("unused")}; });
  server.on_head([](const WireRequest&) -> std::optional<Reply> {
    return Reply{"HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndenied"};
  });
  auto client = make_client();
  Request r;
  r.method = Method::put;
  r.url = server.url("/big");
  r.headers = {{"Content-Length", "300000"}, {"Expect", "100-continue"}};
  r.body = make_chunks_source({Chunk::from_string(std::string(300000, 'x'))});
  auto o = exchange(*client, std::move(r));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(*o.status, 403);
  EXPECT_EQ(o.body.value(), "denied");
}

// Yields its pieces only after a round trip through the runtime, as a rate-limited source does.
class SlowSource final : public BodySource {
 public:
  explicit SlowSource(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::expected<std::optional<Chunk>, std::string>> next() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (next_ == pieces_.size()) co_return std::optional<Chunk>{};
    co_return std::optional<Chunk>(Chunk::from_string(pieces_[next_++]));
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// Sources that make the upload wait resume it; sources that answer at once are read ahead, many
// small pieces within one libcurl read among them. Either way the body arrives whole and in order.
TEST_F(HttpClientTest, SlowAndQuickSourcesStreamTheWholeBody) {
  ScriptedServer server([](const WireRequest& w) { return Reply{ScriptedServer::ok(w.body)}; });
  auto client = make_client();
  std::vector<std::string> pieces;
  std::string all;
  for (int i = 0; i < 40; ++i) {
    pieces.push_back(std::string(1000 + i * 997, static_cast<char>('a' + i % 26)));
    all += pieces.back();
  }
  for (int i = 0; i < 300; ++i) {
    pieces.push_back(std::string(1 + i % 7, static_cast<char>('A' + i % 26)));
    all += pieces.back();
  }
  for (bool slow : {true, false}) {
    for (bool declared : {true, false}) {
      Request r;
      r.method = Method::put;
      r.url = server.url("/upload");
      if (declared) r.headers = {{"Content-Length", std::to_string(all.size())}};
      if (slow) {
        r.body = std::make_unique<SlowSource>(pieces);
      } else {
        r.body = std::make_unique<PiecesSource>(pieces);
      }
      auto o = exchange(*client, std::move(r));
      ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
      EXPECT_TRUE(o.body.value() == all) << "slow=" << slow << " declared=" << declared;
      EXPECT_EQ(server.requests().back().chunked, !declared);
    }
  }
}

// A small body goes out with the head, read whole from its source first; a larger one is streamed.
// Both reach the server with the same request line and the same headers in the same order, and a
// small body survives libcurl resending it when its pooled connection turns out closed.
TEST_F(HttpClientTest, SmallBodiesGoOutLikeStreamedOnesAndSurviveAResend) {
  std::atomic<int> closes_left{0};
  ScriptedServer server([&](const WireRequest& w) {
    if (w.method != "GET" && closes_left.fetch_sub(1) > 0) return Reply::closing();
    return Reply{ScriptedServer::ok(w.body)};
  });
  auto client = make_client();
  auto names = [](const WireRequest& w) {
    std::vector<std::string> out;
    for (const auto& [n, v] : w.headers) out.push_back(n);
    return out;
  };
  auto put = [&](Method method, const std::string& body, bool slow, std::vector<Header> extra = {}) {
    Request r;
    r.method = method;
    r.url = server.url("/obj");
    r.headers = {{"x-qoz-date", "20240101T000000Z"}, {"Content-Length", std::to_string(body.size())}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    std::vector<std::string> pieces = {body.substr(0, body.size() / 3), "", body.substr(body.size() / 3)};
    if (slow) {
      r.body = std::make_unique<SlowSource>(pieces);
    } else {
      r.body = std::make_unique<PiecesSource>(pieces);
    }
    return r;
  };
  const std::string small(16, 's');
  const std::string large(200 * 1024, 'L');

  for (bool slow : {false, true}) {
    auto o = exchange(*client, put(Method::put, large, slow));
    ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
    const WireRequest streamed = server.requests().back();
    o = exchange(*client, put(Method::put, small, slow));
    ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
    EXPECT_EQ(o.body.value(), small);
    const WireRequest gathered = server.requests().back();
    EXPECT_EQ(gathered.request_line, streamed.request_line);
    EXPECT_EQ(names(gathered), names(streamed));
    EXPECT_EQ(gathered.header("Content-Length"), "16");
    EXPECT_EQ(gathered.count("Content-Type"), 0);
    EXPECT_FALSE(gathered.chunked);
  }

  // A POST keeps its method and its own content type.
  auto o = exchange(*client, put(Method::post, small, false, {{"Content-Type", "text/plain"}}));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(server.requests().back().method, "POST");
  EXPECT_EQ(server.requests().back().header("Content-Type"), "text/plain");
  EXPECT_EQ(server.requests().back().count("Content-Type"), 1);

  // The server closes the pooled connection on the next PUT: it arrives again, whole, on a new one.
  ASSERT_TRUE(exchange(*client, get(server.url("/warm"))).body.has_value());
  const std::size_t seen = server.requests().size();
  closes_left = 1;
  o = exchange(*client, put(Method::put, small, true));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(o.body.value(), small);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), seen + 2);
  EXPECT_EQ(reqs.back().body, small);
  EXPECT_NE(reqs.back().connection, reqs[seen].connection);
}

TEST_F(HttpClientTest, LargeBodiesStreamIntactUnderBackPressure) {
  std::string blob(6 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  ScriptedServer server([&](const WireRequest& w) {
    if (w.method == "PUT") return Reply{ScriptedServer::ok(w.body == blob ? "same" : "different")};
    return Reply::streaming(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", blob.size()),
                            [&](asio::ip::tcp::socket& s) { asio::write(s, asio::buffer(blob)); });
  });
  ClientConfig config;
  config.response_window_bytes = 64 * 1024;
  auto client = make_client(config);

  // Upload in many uneven chunks.
  std::vector<Chunk> chunks;
  for (std::size_t off = 0, n = 1; off < blob.size(); off += n, n = n * 3 % 100'003 + 1) {
    n = std::min(n, blob.size() - off);
    chunks.push_back(Chunk::from_string(blob.substr(off, n)));
  }
  Request put;
  put.method = Method::put;
  put.url = server.url("/blob");
  put.headers = {{"Content-Length", std::to_string(blob.size())}};
  put.body = make_chunks_source(std::move(chunks));
  auto o = exchange(*client, std::move(put));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(o.body.value(), "same");

  // Download by chunks.
  o = exchange(*client, get(server.url("/blob")));
  ASSERT_TRUE(o.body.has_value()) << o.body.error().to_string();
  EXPECT_TRUE(o.body.value() == blob);
}

// A reader that fills a whole block holds libcurl back until it is back for the next one, and a
// small window pauses the transfer while the reader is away: a body read with pauses between some
// of the reads must still arrive whole and in order.
TEST_F(HttpClientTest, ReadsWithPausesKeepTheBodyIntact) {
  std::string blob(5 * 1024 * 1024 + 4321, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7919 + i / 4093) & 0xFF);
  ScriptedServer server([&](const WireRequest&) {
    return Reply::streaming(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", blob.size()),
                            [&](asio::ip::tcp::socket& s) { asio::write(s, asio::buffer(blob)); });
  });
  for (std::size_t window : {std::size_t{16 * 1024}, std::size_t{1} << 20}) {
    ClientConfig config;
    config.response_window_bytes = window;
    auto client = make_client(config);
    auto got = run([&]() -> asio::awaitable<Result<std::string>> {
      auto r = co_await client->send(get(server.url("/blob")));
      if (!r) co_return std::unexpected(r.error());
      std::string out;
      for (std::size_t turn = 0;; ++turn) {
        if (turn % 5 == 2) {
          // Away for a while: the server keeps sending meanwhile.
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
          co_await t.async_wait(asio::use_awaitable);
        }
        auto c = co_await r->body.next_chunk();
        if (!c) co_return std::unexpected(c.error());
        if (!*c) break;
        out += (*c)->as_string_view();
      }
      co_return out;
    });
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->size(), blob.size()) << "window " << window;
    EXPECT_TRUE(*got == blob) << "window " << window;
  }
}

TEST_F(HttpClientTest, TruncatedBodyFailsAfterDeliveringWhatArrived) {
  ScriptedServer server([](const WireRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789", true};
  });
  auto client = make_client();
  auto got = run([&]() -> asio::awaitable<std::pair<std::string, Result<std::optional<Chunk>>>> {
    auto r = co_await client->send(get(server.url("/")));
    std::string data;
    while (true) {
      auto c = co_await r->body.next_chunk();
      if (!c || !*c) co_return std::pair{data, std::move(c)};
      data += (*c)->as_string_view();
    }
  });
  EXPECT_EQ(got.first, "0123456789");
  ASSERT_FALSE(got.second.has_value());
  EXPECT_EQ(got.second.error().kind, ErrorKind::body) << got.second.error().to_string();
}

TEST_F(HttpClientTest, ChunkedAnswerHasNoAnnouncedLength) {
  ScriptedServer server([](const WireRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"};
  });
  auto client = make_client();
  auto o = exchange(*client, get(server.url("/")));
  ASSERT_TRUE(o.status.has_value());
  EXPECT_EQ(o.announced, std::nullopt);
  EXPECT_EQ(o.body.value(), "abcde");
  Request head;
  head.method = Method::head;
  head.url = server.url("/");
  ScriptedServer heads([](const WireRequest&) { return Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 99\r\n\r\n"}; });
  head.url = heads.url("/");
  o = exchange(*client, std::move(head));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(*o.status, 404);
  EXPECT_EQ(o.announced, 0u);
  EXPECT_EQ(o.body.value(), "");
}

TEST_F(HttpClientTest, PoolsConnectionsAndDropsOnesWithUnreadBodies) {
  std::string big(4 * 1024 * 1024, 'q');
  ScriptedServer server([&](const WireRequest& w) {
    if (w.target == "/big") return Reply{ScriptedServer::ok(big)};
    return Reply{ScriptedServer::ok("small")};
  });
  ClientConfig config;
  config.response_window_bytes = 16 * 1024;
  auto client = make_client(config);
  EXPECT_TRUE(exchange(*client, get(server.url("/1"))).body.has_value());
  EXPECT_TRUE(exchange(*client, get(server.url("/2"))).body.has_value());
  EXPECT_EQ(server.connections(), 1);

  // Abandon a large body after its head: the connection cannot be reused, the next request works.
  auto status = run([&]() -> asio::awaitable<int> {
    auto r = co_await client->send(get(server.url("/big")));
    co_return r ? r->status : 0;
  });
  EXPECT_EQ(status, 200);
  auto o = exchange(*client, get(server.url("/3")));
  ASSERT_TRUE(o.body.has_value()) << o.body.error().to_string();
  EXPECT_EQ(o.body.value(), "small");
  EXPECT_EQ(server.connections(), 2);

  // No idle connections kept at all: every request opens its own.
  ClientConfig no_pool;
  no_pool.max_idle_per_host = 0;
  auto unpooled = make_client(no_pool);
  EXPECT_TRUE(exchange(*unpooled, get(server.url("/4"))).body.has_value());
  EXPECT_TRUE(exchange(*unpooled, get(server.url("/5"))).body.has_value());
  EXPECT_EQ(server.connections(), 4);
}

// On a Runtime, each worker sends through an engine of its own: a task's requests reuse its
// worker's connection, and a body can be read from a task on another worker.
TEST_F(HttpClientTest, OnARuntimeEachWorkerPoolsItsOwnConnectionsAndBodiesCrossWorkers) {
  std::string big(1024 * 1024 + 3, 'z');
  ScriptedServer server([&](const WireRequest& w) {
    return Reply{ScriptedServer::ok(w.target == "/big" ? big : std::string("small"))};
  });
  base::Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "perworker"});
  auto created = HttpClient::create(runtime.executor(), ClientConfig{});
  ASSERT_TRUE(created);
  std::shared_ptr<HttpClient> client = *created;

  // Four tasks, one on each worker (placed while the others are still alive), three requests each.
  auto sender = [](HttpClient& c, std::string url, base::Semaphore& go) -> asio::awaitable<int> {
    auto started = co_await go.acquire();  // all four are placed before any of them sends
    if (!started) co_return -1;
    int ok = 0;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await c.send(get(url));
      if (!r) co_return -1;
      for (;;) {
        auto c = co_await r->body.next_chunk();
        if (!c) co_return -1;
        if (!*c) break;
      }
      ok += r->status == 200;
    }
    co_return ok;
  };
  std::vector<base::JoinHandle<int>> tasks;
  auto go = std::make_shared<base::Semaphore>(4);
  auto closed_gate = base::Semaphore::try_acquire_owned(go, 4);  // held until every task is placed
  for (int i = 0; i < 4; ++i) tasks.push_back(runtime.spawn(sender(*client, server.url("/small"), *go)));
  closed_gate->release();
  for (auto& task : tasks) EXPECT_EQ(task.join_blocking().value_or(-1), 3);
  EXPECT_EQ(server.connections(), 4);

  // The response arrives on one worker and its body is read by a task on another.
  auto response = runtime.block_on([](HttpClient& c, std::string url) -> asio::awaitable<Result<Response>> {
    co_return co_await c.send(get(url));
  }(*client, server.url("/big")));
  ASSERT_TRUE(response && *response);
  Response head = std::move(**response);
  auto read = runtime.block_on([](ResponseBody& body) -> asio::awaitable<std::size_t> {
    std::size_t total = 0;
    for (;;) {
      auto chunk = co_await body.next_chunk();
      if (!chunk || !*chunk) break;
      total += (*chunk)->bytes.size();
    }
    co_return total;
  }(head.body));
  EXPECT_EQ(read.value_or(0), big.size());
  head = Response{};
  client.reset();
  runtime.shutdown();
}

TEST_F(HttpClientTest, ConcurrentTransfersReadInTurnsDoNotStall) {
  std::string a(3 * 1024 * 1024, 'a');
  std::string b(2 * 1024 * 1024 + 7, 'b');
  ScriptedServer server([&](const WireRequest& w) { return Reply{ScriptedServer::ok(w.target == "/a" ? a : b)}; });
  ClientConfig config;
  config.response_window_bytes = 32 * 1024;
  auto client = make_client(config);
  auto got = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto ra = co_await client->send(get(server.url("/a")));
    auto rb = co_await client->send(get(server.url("/b")));
    std::string da, db;
    bool a_done = false, b_done = false;
    while (!a_done || !b_done) {
      for (auto* side : {&ra, &rb}) {
        bool& done = side == &ra ? a_done : b_done;
        std::string& out = side == &ra ? da : db;
        if (done) continue;
        auto c = co_await (*side)->body.next_chunk();
        if (!c || !*c) {
          done = true;
          continue;
        }
        out += (*c)->as_string_view();
      }
    }
    co_return std::pair{da, db};
  });
  EXPECT_TRUE(got.first == a);
  EXPECT_TRUE(got.second == b);
  EXPECT_EQ(server.connections(), 2);

  // Many at once, each on its own coroutine.
  std::vector<std::future<std::size_t>> pending;
  for (int i = 0; i < 12; ++i) {
    pending.push_back(asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<std::size_t> {
          auto o = co_await client->send(get(server.url(i % 2 ? "/a" : "/b")));
          std::size_t n = 0;
          while (o) {
            auto c = co_await o->body.next_chunk();
            if (!c || !*c) break;
            n += (*c)->bytes.size();
          }
          co_return n;
        },
        asio::use_future));
  }
  for (int i = 0; i < 12; ++i) EXPECT_EQ(pending[i].get(), i % 2 ? a.size() : b.size()) << i;
}

TEST_F(HttpClientTest, IdleConnectionsAgeOutAndStayWithinThePerHostLimit) {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  ScriptedServer server([&](const WireRequest& w) {
    if (w.target == "/together") {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived >= 3; });
    }
    return Reply{ScriptedServer::ok("ok")};
  });
  ClientConfig config;
  config.max_idle_per_host = 1;
  config.idle_timeout = std::chrono::milliseconds(60'000);
  auto client = make_client(config);
  std::vector<std::future<Result<Response>>> three;
  for (int i = 0; i < 3; ++i) {
    three.push_back(asio::co_spawn(io_, client->send(get(server.url("/together"))), asio::use_future));
  }
  for (auto& f : three) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value());
    run([&]() -> asio::awaitable<void> {
      while (true) {
        auto c = co_await r->body.next_chunk();
        if (!c || !*c) break;
      }
    });
  }
  EXPECT_EQ(server.connections(), 3);
  EXPECT_TRUE(server.wait_closed_connections(2, std::chrono::seconds(10))) << server.closed_connections();
  EXPECT_EQ(server.closed_connections(), 2);
  EXPECT_TRUE(exchange(*client, get(server.url("/again"))).body.has_value());
  EXPECT_EQ(server.connections(), 3);

  // A short idle time-out closes the pooled connection, and the next request opens a new one.
  ClientConfig brief;
  brief.idle_timeout = std::chrono::milliseconds(50);
  auto quick = make_client(brief);
  ScriptedServer other([](const WireRequest&) { return Reply{ScriptedServer::ok("ok")}; });
  EXPECT_TRUE(exchange(*quick, get(other.url("/1"))).body.has_value());
  // Used again while the idle timer is armed for its first idle spell (unless that already struck),
  // it still ages out after its last use.
  EXPECT_TRUE(exchange(*quick, get(other.url("/1b"))).body.has_value());
  const int opened = other.connections();
  EXPECT_TRUE(other.wait_closed_connections(opened, std::chrono::seconds(10)));
  EXPECT_EQ(other.closed_connections(), opened);
  EXPECT_TRUE(exchange(*quick, get(other.url("/2"))).body.has_value());
  EXPECT_EQ(other.connections(), opened + 1);
}

// Answers 127.0.0.1, a set failure text, or (hanging) waits until the look-up is cancelled. A held
// resolver answers once released, from a pool for blocking work, which no cancel stops.
class FakeResolver final : public Resolver {
 public:
  explicit FakeResolver(std::optional<std::string> fail = std::nullopt) : fail_(std::move(fail)) {}
  asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve(std::string host) override {
    std::optional<std::string> fail;
    bool hang = false;
    std::optional<asio::any_io_executor> blocking;
    {
      std::lock_guard lock(mutex_);
      hosts_.push_back(host);
      fail = fail_;
      hang = hang_;
      blocking = held_on_;
    }
    struct Running {
      std::atomic<int>& count;
      explicit Running(std::atomic<int>& c) : count(c) { ++count; }
      ~Running() { --count; }
    } counted(running);
    if (blocking) {
      co_await base::run_blocking(*blocking, [this] {
        std::unique_lock lock(mutex_);
        released_cv_.wait(lock, [&] { return !held_on_; });
        return 0;
      });
    }
    if (hang) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      boost::system::error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) ++cancelled;
      co_return std::unexpected(std::string("no answer"));
    }
    if (fail) co_return std::unexpected(*fail);
    co_return std::vector<asio::ip::tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), 9}};
  }
  std::vector<std::string> hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }
  std::size_t asked() const { return hosts().size(); }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(text);
  }
  void hang(bool on) {
    std::lock_guard lock(mutex_);
    hang_ = on;
  }
  void hold_on(asio::any_io_executor blocking) {
    std::lock_guard lock(mutex_);
    held_on_ = std::move(blocking);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_on_.reset();
    }
    released_cv_.notify_all();
  }
  std::atomic<int> cancelled{0};
  std::atomic<int> running{0};  // look-ups not ended yet

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  std::optional<asio::any_io_executor> held_on_;
  std::vector<std::string> hosts_;
  std::optional<std::string> fail_;
  bool hang_ = false;
};

TEST_F(HttpClientTest, ResolverHookDecidesAddressesPerNewConnection) {
  ScriptedServer server([](const WireRequest&) { return Reply{ScriptedServer::ok("ok")}; });
  auto resolver = std::make_shared<FakeResolver>();
  ClientConfig config;
  config.resolver = resolver;
  auto client = make_client(config);
  auto url = fmt::format("http://Bucket.Example.Invalid:{}/k", server.port());
  for (int i = 0; i < 3; ++i) {
    auto o = exchange(*client, get(url));
    ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  }
  EXPECT_EQ(server.requests().back().header("Host"), fmt::format("Bucket.Example.Invalid:{}", server.port()));
  // One connection, reused: the hook was asked once, with the host in lower case.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(resolver->hosts(), std::vector<std::string>{"bucket.example.invalid"});

  // Without a hook libcurl resolves the name itself.
  auto plain = make_client();
  for (int i = 0; i < 2; ++i) {
    auto by_name = exchange(*plain, get(fmt::format("http://localhost:{}/n", server.port())));
    ASSERT_TRUE(by_name.status.has_value()) << by_name.status.error().to_string();
  }
  ClientConfig bounded;
  bounded.connect_timeout = std::chrono::milliseconds(3000);  // an unreachable name server
  auto lookup = make_client(bounded);
  auto unknown = exchange(*lookup, get("http://no-such-host.invalid/x"));
  ASSERT_FALSE(unknown.status.has_value());
  EXPECT_TRUE(unknown.status.error().is_connect()) << unknown.status.error().to_string();

  // A non-ASCII host: libcurl connects to its ASCII form (it converts the name only under a UTF-8
  // locale), which the hook's answer, given for the name in the URL, does not match. After that
  // one look-up libcurl resolves the name itself, so the request ends: here with libcurl's
  // failure for an ".invalid" name.
  auto idn_resolver = std::make_shared<FakeResolver>();
  ClientConfig idn_config = bounded;
  idn_config.resolver = idn_resolver;
  auto idn_client = make_client(idn_config);
  const std::string old_ctype = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  struct RestoreCtype {
    const std::string& name;
    ~RestoreCtype() { std::setlocale(LC_CTYPE, name.c_str()); }
  } restore_ctype{old_ctype};
  using namespace asio::experimental::awaitable_operators;
  auto idn = run([&]() -> asio::awaitable<std::variant<Outcome, std::monostate>> {
    asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::seconds(20));
    co_return co_await (exchange_in(*idn_client, get(fmt::format("http://b\xc3\xbc" "cket.example.invalid:{}/k",
                                                                 server.port()))) ||
                        stop.async_wait(asio::use_awaitable));
  });
  ASSERT_EQ(idn.index(), 0u) << "the request did not end";
  const auto& idn_outcome = std::get<0>(idn);
  ASSERT_FALSE(idn_outcome.status.has_value());
  EXPECT_TRUE(idn_outcome.status.error().is_connect()) << idn_outcome.status.error().to_string();
  EXPECT_EQ(idn_resolver->asked(), 1u);

  auto failing = std::make_shared<FakeResolver>("resolve from h is failed, no answer");
  config.resolver = failing;
  auto client2 = make_client(config);
  auto o = exchange(*client2, get(url));
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().kind, ErrorKind::connect);
  EXPECT_EQ(o.status.error().message, "resolve from h is failed, no answer");
}

// Whether a request needs a new connection is libcurl's to find out; the hook is asked exactly
// then, and its answer serves no later connection.
TEST_F(HttpClientTest, ResolverHookIsAskedForEveryConnectionOpenedAndOnlyThen) {
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  ScriptedServer server([&](const WireRequest& w) {
    if (w.target == "/together") {
      // Answers once both requests are in, so they are on two connections at once.
      std::unique_lock lock(mutex);
      ++arrived;
      arrived_cv.notify_all();
      arrived_cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; });
    }
    return Reply{ScriptedServer::ok("ok")};
  });
  auto resolver = std::make_shared<FakeResolver>();
  ClientConfig config;
  config.resolver = resolver;
  auto client = make_client(config);
  auto url = [&](std::string_view path) { return fmt::format("http://bucket.example.invalid:{}{}", server.port(), path); };
  auto ok = [](const Outcome& o) { return o.status.has_value() && o.body.has_value(); };

  ASSERT_TRUE(ok(exchange(*client, get(url("/warm")))));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(resolver->asked(), 1u);

  // Two requests started together while one connection sits idle: one takes it, the other opens
  // a connection, with a look-up of its own.
  auto [first, second] = run([&]() -> asio::awaitable<std::tuple<Outcome, Outcome>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (exchange_in(*client, get(url("/together"))) && exchange_in(*client, get(url("/together"))));
  });
  EXPECT_TRUE(ok(first));
  EXPECT_TRUE(ok(second));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(resolver->asked(), 2u);

  // The server closes a pooled connection; then a pooled one is reused without a look-up, ...
  ScriptedServer closing([](const WireRequest& w) {
    // Closes after the answer, which does not say so: the client pools the connection.
    return w.target == "/close" ? Reply{ScriptedServer::ok("bye"), true} : Reply{ScriptedServer::ok("ok")};
  });
  auto lone = std::make_shared<FakeResolver>();
  config.resolver = lone;
  auto single = make_client(config);
  auto closing_url = [&](std::string_view path) {
    return fmt::format("http://bucket.example.invalid:{}{}", closing.port(), path);
  };
  ASSERT_TRUE(ok(exchange(*single, get(closing_url("/keep")))));
  ASSERT_TRUE(ok(exchange(*single, get(closing_url("/close")))));
  ASSERT_TRUE(closing.wait_closed_connections(1, std::chrono::seconds(10)));
  EXPECT_EQ(lone->asked(), 1u);
  // ... and the connection that replaces it asks the hook again: its answer now is the one used.
  lone->fail_with("resolve from bucket.example.invalid is failed, moved");
  auto moved = exchange(*single, get(closing_url("/after")));
  ASSERT_FALSE(moved.status.has_value());
  EXPECT_EQ(moved.status.error().kind, ErrorKind::connect);
  EXPECT_EQ(moved.status.error().message, "resolve from bucket.example.invalid is failed, moved");
  EXPECT_EQ(lone->asked(), 2u);
  lone->fail_with(std::nullopt);
  EXPECT_TRUE(ok(exchange(*single, get(closing_url("/after")))));
  EXPECT_TRUE(ok(exchange(*single, get(closing_url("/again")))));
  EXPECT_EQ(closing.connections(), 2);
  EXPECT_EQ(lone->asked(), 3u);
}

// A request waits for its look-up before it starts over on a new connection: its body, streamed or
// gathered, goes out whole once, and a cancel meanwhile ends the look-up.
TEST_F(HttpClientTest, ResolverHookLookUpKeepsBodiesAndEndsWithItsRequest) {
  ScriptedServer server([](const WireRequest& w) { return Reply{ScriptedServer::ok(w.body)}; });
  auto resolver = std::make_shared<FakeResolver>();
  ClientConfig config;
  config.resolver = resolver;
  auto client = make_client(config);
  const auto url = fmt::format("http://bucket.example.invalid:{}/put", server.port());
  struct Case {
    std::vector<std::string> pieces;
    bool declared;
  };
  const std::vector<Case> cases = {
      {{"small ", "body"}, true},                                           // gathered before the head
      {{std::string(100'000, 'a'), std::string(70'000, 'b')}, true},        // streamed, declared
      {{"chunked ", "pieces"}, false},                                      // streamed, chunked
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    const std::string whole = std::accumulate(c.pieces.begin(), c.pieces.end(), std::string());
    Request r;
    r.method = Method::put;
    r.url = url;
    if (c.declared) r.headers = {{"Content-Length", std::to_string(whole.size())}};
    r.body = std::make_unique<PiecesSource>(c.pieces);
    r.fresh_connection = true;  // a connection, so a look-up, for each
    auto o = exchange(*client, std::move(r));
    ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
    EXPECT_EQ(o.body.value(), whole);
    EXPECT_EQ(server.requests().back().body, whole);
    EXPECT_EQ(resolver->asked(), ++asked);
  }
  EXPECT_EQ(server.requests().size(), cases.size());

  resolver->hang(true);
  using namespace asio::experimental::awaitable_operators;
  auto raced = run([&]() -> asio::awaitable<std::variant<Result<Response>, std::monostate>> {
    asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    Request r = get(url);
    r.fresh_connection = true;
    co_return co_await (client->send(std::move(r)) || stop.async_wait(asio::use_awaitable));
  });
  EXPECT_EQ(raced.index(), 1u);
  for (int i = 0; i < 200 && resolver->cancelled.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(resolver->cancelled.load(), 1);
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(HttpClientTest, ExplicitProxyWithCredentialsAndNoneFromEnvironment) {
  ScriptedServer proxy([](const WireRequest&) { return Reply{ScriptedServer::ok("via proxy")}; });
  ClientConfig config;
  config.proxy = ProxyConfig{proxy.url(""), "user", "p@ss"};
  auto client = make_client(config);
  auto o = exchange(*client, get("http://target.example.invalid/obj?x=1"));
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(o.body.value(), "via proxy");
  auto w = proxy.requests().back();
  EXPECT_EQ(w.target, "http://target.example.invalid/obj?x=1");
  EXPECT_EQ(w.header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");

  // Proxy variables of the environment are ignored by a client without a proxy.
  ScriptedServer direct([](const WireRequest&) { return Reply{ScriptedServer::ok("direct")}; });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url("").c_str(), 1);
  auto plain = make_client();
  o = exchange(*plain, get(direct.url("/d")));
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(o.status.has_value()) << o.status.error().to_string();
  EXPECT_EQ(o.body.value(), "direct");

  ClientConfig bad;
  bad.proxy = ProxyConfig{"gopher://x:1", "", ""};
  auto refused = HttpClient::create(io_.get_executor(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::build);
  // The check the client makes, on its own: a host libcurl does not take is refused with the reason.
  EXPECT_TRUE(check_proxy_url(proxy.url("")).has_value());
  auto bad_host = check_proxy_url("http://a!b.example:3128");
  ASSERT_FALSE(bad_host.has_value());
  EXPECT_EQ(bad_host.error().kind, ErrorKind::build);
  EXPECT_TRUE(bad_host.error().message.starts_with("invalid proxy URL http://a!b.example:3128: "))
      << bad_host.error().message;
}

TEST_F(HttpClientTest, CancellingTheWaitAbortsTheTransfer) {
  ScriptedServer server([](const WireRequest&) { return Reply::hanging(); });
  auto client = make_client();
  asio::cancellation_signal signal;
  auto pending = asio::co_spawn(io_, client->send(get(server.url("/hang"))),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Wait until the server holds the request, then cancel from the client's side.
  while (server.requests().empty()) std::this_thread::yield();
  asio::post(io_, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);

  // Racing a request against another wait, as callers do with a stop signal.
  using namespace asio::experimental::awaitable_operators;
  auto winner = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto v = co_await (client->send(get(server.url("/hang2"))) || stop.async_wait(asio::use_awaitable));
    co_return v.index();
  });
  EXPECT_EQ(winner, 1u);
  ScriptedServer fine([](const WireRequest&) { return Reply{ScriptedServer::ok("still fine")}; });
  auto o = exchange(*client, get(fine.url("/")));
  ASSERT_TRUE(o.body.has_value());
  EXPECT_EQ(*o.body, "still fine");
}

// A pooled connection that the server closes on receiving the next request, before any answer
// byte: libcurl resends an ordinary request on a new connection, so the server sees it twice. A
// request marked fresh_connection is sent on a connection of its own, never resent, and fails.
TEST_F(HttpClientTest, FreshConnectionRequestIsNeverResentAfterASilentClose) {
  std::atomic<int> posts{0};
  ScriptedServer server([&](const WireRequest& w) {
    if (w.method == "POST" && posts.fetch_add(1) == 0) return Reply::closing();
    return Reply{ScriptedServer::ok("ok")};
  });
  auto client = make_client();
  auto post = [&](bool fresh) {
    Request r;
    r.method = Method::post;
    r.url = server.url("/op");
    r.fresh_connection = fresh;
    return r;
  };
  ASSERT_TRUE(exchange(*client, get(server.url("/warm"))).body.has_value());
  auto plain = exchange(*client, post(false));
  ASSERT_TRUE(plain.status.has_value()) << plain.status.error().to_string();
  EXPECT_EQ(posts.load(), 2) << "libcurl resent the request on a new connection";

  posts = 0;
  ASSERT_TRUE(exchange(*client, get(server.url("/warm"))).body.has_value());
  const int before = server.connections();
  auto fresh = exchange(*client, post(true));
  EXPECT_FALSE(fresh.status.has_value());
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(server.connections(), before + 1);
}

// A source that never answers: its wait ends only by cancellation. It says when it is first asked
// and when it is gone.
class StuckSource final : public BodySource {
 public:
  StuckSource(std::promise<void>& asked, std::promise<void>& gone) : asked_(asked), gone_(gone) {}
  ~StuckSource() override { gone_.set_value(); }
  asio::awaitable<std::expected<std::optional<Chunk>, std::string>> next() override {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    asked_.set_value();
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::optional<Chunk>{};
  }

 private:
  std::promise<void>& asked_;
  std::promise<void>& gone_;
};

// Cancelling a request whose body source is still working cancels that work too: the transfer and
// its source are released at once rather than when the source would have answered.
TEST_F(HttpClientTest, CancellingTheRequestCancelsTheSourcesWork) {
  ScriptedServer server([](const WireRequest& w) { return Reply{ScriptedServer::ok(w.body)}; });
  auto client = make_client();
  std::promise<void> asked;
  std::promise<void> gone;
  Request r;
  r.method = Method::put;
  r.url = server.url("/stuck");
  r.headers = {{"Content-Length", "5"}};
  r.body = std::make_unique<StuckSource>(asked, gone);
  auto strand = asio::make_strand(io_);
  asio::cancellation_signal signal;
  auto pending = asio::co_spawn(strand, client->send(std::move(r)),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  asked.get_future().wait();
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(gone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A small body is read whole before the request starts; a source that never finishes it still meets
// the request's time limit, and its work is released.
TEST_F(HttpClientTest, TimeLimitCoversASmallBodyStillBeingRead) {
  ScriptedServer server([](const WireRequest& w) { return Reply{ScriptedServer::ok(w.body)}; });
  ClientConfig config;
  config.request_timeout = std::chrono::milliseconds(200);
  auto client = make_client(config);
  std::promise<void> asked;
  std::promise<void> gone;
  Request r;
  r.method = Method::put;
  r.url = server.url("/stuck");
  r.headers = {{"Content-Length", "5"}};
  r.body = std::make_unique<StuckSource>(asked, gone);
  auto o = exchange(*client, std::move(r));
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().kind, ErrorKind::timeout) << o.status.error().to_string();
  EXPECT_FALSE(o.status.error().is_connect());
  EXPECT_EQ(gone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(server.connections(), 0);
}

// A cancel emitted right after the request was handed over, before the engine has taken it up,
// ends the wait at once. The server never answers and the request time limit is far off, so a lost
// cancel shows as a time-out error (or a hang).
TEST(HttpClientCancelTest, CancelRightAfterStartEndsTheWait) {
  ScriptedServer server([](const WireRequest&) { return Reply::hanging(); });
  ClientConfig config;
  config.request_timeout = std::chrono::milliseconds(10'000);

  // One thread: the cancel runs after the send's initiation and before anything it posted.
  {
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor(), config);
    ASSERT_TRUE(client.has_value());
    for (int i = 0; i < 50; ++i) {
      asio::cancellation_signal signal;
      std::optional<Result<Response>> outcome;
      asio::co_spawn(io, (*client)->send(get(server.url("/hang"))),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result<Response> r) {
                       outcome = std::move(r);
                     }));
      asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
      while (!outcome) io.run_one();
      ASSERT_FALSE(outcome->has_value()) << "round " << i;
      ASSERT_EQ(outcome->error().kind, ErrorKind::cancelled) << "round " << i << ": " << outcome->error().to_string();
    }
  }

  // Tasks on several workers, aborted from outside while their request starts: the abort is
  // emitted on the task's strand while the engine works on its own.
  base::Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "cancel"});
  auto client = HttpClient::create(runtime.executor(), config);
  ASSERT_TRUE(client.has_value());
  for (int i = 0; i < 200; ++i) {
    auto task = base::spawn(runtime.executor(),
                            [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<Result<int>> {
                              auto r = co_await c->send(get(std::move(url)));
                              if (!r) co_return std::unexpected(r.error());
                              co_return r->status;
                            }(*client, server.url("/hang")));
    task.abort();
    auto r = task.join_blocking();
    if (r.has_value()) {
      ASSERT_FALSE(r->has_value()) << "round " << i;
      ASSERT_EQ(r->error().kind, ErrorKind::cancelled) << "round " << i << ": " << r->error().to_string();
    } else {
      ASSERT_EQ(r.error(), base::TaskError::cancelled) << "round " << i;
    }
  }
}

// Dropping a response whose exchange ended and whose bytes were all handed over leaves the
// engine nothing to do: no handler reaches its executor (a request from another thread would
// otherwise wake the engine's thread once more just to clear a finished transfer). A response
// dropped before its end still reaches the engine, which stops the transfer.
TEST(HttpClientEngineWork, ResponseDroppedAfterItsEndPostsNothingToTheEngine) {
  ScriptedServer server([](const WireRequest& r) {
    return Reply{ScriptedServer::ok(r.target == "/empty" ? "" : "hello")};
  });
  struct Case {
    std::string_view path;
    bool read_to_end;
    bool engine_work;  // the drop must reach the engine
  };
  for (const Case c : {Case{"/body", true, false}, Case{"/empty", false, false}, Case{"/empty", true, false},
                       Case{"/body", false, true}}) {
    SCOPED_TRACE(std::string(c.path) + (c.read_to_end ? " read to its end" : " not read"));
    asio::io_context engine_io;
    auto client = HttpClient::create(engine_io.get_executor(), ClientConfig{});
    ASSERT_TRUE(client.has_value());
    std::optional<Response> kept;
    bool done = false;
    asio::co_spawn(engine_io, [&]() -> asio::awaitable<void> {
      auto r = co_await (*client)->send(get(server.url(std::string(c.path))));
      if (r && c.read_to_end) {
        for (;;) {
          auto chunk = co_await r->body.next_chunk();
          if (!chunk || !*chunk) break;
        }
      }
      if (r) kept = std::move(*r);
      done = true;
    }, asio::detached);
    while (!done) engine_io.run_one();
    while (engine_io.poll() > 0) {
    }
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, 200);
    kept.reset();
    EXPECT_EQ(engine_io.poll() > 0, c.engine_work);
  }
}

// A request its sender reads itself, sent from a thread's private loop, runs on an engine of that
// loop: it completes though the client's own executor never runs, the loop runs dry once the body
// is read (nothing of the engine is left waiting there, whatever its time limits), the next
// drive reuses the connection, and a connection that sat idle past the idle time-out while the
// loop slept is dropped before the next exchange.
TEST(HttpClientPrivateLoop, ExchangesReadBySenderRunOnTheLoopAndLeaveNothingWaiting) {
  ScriptedServer server([](const WireRequest& w) { return Reply{ScriptedServer::ok("on " + w.target)}; });
  asio::io_context home;  // never run
  asio::io_context loop(1);
  base::mark_private_loop(loop);
  ClientConfig config;
  config.idle_timeout = std::chrono::milliseconds(100);
  auto created = HttpClient::create(home.get_executor(), config);
  ASSERT_TRUE(created.has_value());
  auto client = std::move(*created);

  auto drive = [&](const std::string& path) -> std::string {
    std::optional<std::string> body;
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      Request r = get(server.url(path));
      r.read_by_sender = true;
      auto sent = co_await client->send(std::move(r));
      std::string text = sent ? "" : sent.error().to_string();
      while (sent) {
        auto c = co_await sent->body.next_chunk();
        if (!c || !*c) break;
        text += (*c)->as_string_view();
      }
      body = std::move(text);
    }, asio::detached);
    loop.restart();
    loop.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(loop.stopped()) << "something is left waiting on the loop after " << path;
    return body.value_or("(not done)");
  };
  EXPECT_EQ(drive("/1"), "on /1");
  EXPECT_EQ(drive("/2"), "on /2");
  EXPECT_EQ(server.connections(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(drive("/3"), "on /3");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(server.wait_closed_connections(1, std::chrono::seconds(10)));

  // Either may end first: the client closes its connection on every loop it used; a loop that
  // ends first takes the client's engine there with it (the client is then still usable).
  client.reset();
  EXPECT_TRUE(server.wait_closed_connections(2, std::chrono::seconds(10)));
  client = *HttpClient::create(home.get_executor(), config);
  EXPECT_EQ(drive("/4"), "on /4");
  auto other_loop = std::make_unique<asio::io_context>(1);
  base::mark_private_loop(*other_loop);
  std::optional<int> status;
  asio::co_spawn(*other_loop, [&]() -> asio::awaitable<void> {
    Request r = get(server.url("/5"));
    r.read_by_sender = true;
    auto sent = co_await client->send(std::move(r));
    while (sent) {
      auto c = co_await sent->body.next_chunk();
      if (!c || !*c) break;
    }
    status = sent ? sent->status : 0;
  }, asio::detached);
  other_loop->run();
  EXPECT_EQ(status, 200);
  other_loop.reset();
  EXPECT_TRUE(server.wait_closed_connections(3, std::chrono::seconds(10)));
  EXPECT_EQ(drive("/6"), "on /6");
}

// A request cancelled while its look-up runs on a pool for blocking work, sent from a thread's
// private loop: its sender is answered only once the look-up has ended, and then nothing is left
// on the loop.
TEST(HttpClientPrivateLoop, CancelDuringALookUpAnswersOnceTheLookUpEnded) {
  ScriptedServer server([](const WireRequest&) { return Reply{ScriptedServer::ok("ok")}; });
  asio::io_context home;  // never run
  asio::io_context loop(1);
  base::mark_private_loop(loop);
  asio::thread_pool blocking(1);
  auto resolver = std::make_shared<FakeResolver>();
  resolver->hold_on(blocking.get_executor());
  ClientConfig config;
  config.resolver = resolver;
  auto client = *HttpClient::create(home.get_executor(), config);

  asio::cancellation_signal cancel;
  std::optional<Result<int>> answer;
  int looking_up_at_answer = -1;
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    Request r = get(fmt::format("http://bucket.example.invalid:{}/k", server.port()));
    r.read_by_sender = true;
    auto sent = co_await client->send(std::move(r));
    looking_up_at_answer = resolver->running.load();
    answer = sent ? Result<int>(sent->status) : std::unexpected(sent.error());
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  for (int i = 0; i < 1000 && resolver->running.load() == 0; ++i) loop.run_one_for(std::chrono::milliseconds(10));
  ASSERT_EQ(resolver->running.load(), 1);

  cancel.emit(asio::cancellation_type::terminal);
  loop.poll();
  EXPECT_FALSE(answer.has_value()) << "answered while the look-up still runs";
  resolver->release();
  loop.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(loop.stopped()) << "something is left waiting on the loop";
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind, ErrorKind::cancelled);
  EXPECT_EQ(looking_up_at_answer, 0);
  EXPECT_EQ(server.requests().size(), 0u);
  blocking.join();
}

}  // namespace
}  // namespace qoz::http
