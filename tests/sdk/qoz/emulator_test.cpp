// The SDK's request pipeline against qoz-emulator over real HTTP on loopback.

#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crc.hpp"
#include "base/runtime.hpp"
#include "emulator/emulator.hpp"
#include "sdk/qoz/operation.hpp"
#include "tests/http/scripted_server.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/qoz_emulator_client.hpp"

namespace qoz::sdk {
namespace {

namespace asio = boost::asio;

using test_support::RefusingPort;

struct TextOutput {
  RequestInfo info;
  UserMeta meta;
  std::string body;
};

asio::awaitable<QozResult<TextOutput>> read_text(QozRequest, http::Response response, RequestInfo info,
                                                 UserMeta meta) {
  auto read = read_response_body(std::move(response));
  auto body = co_await std::move(read);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return TextOutput{std::move(info), std::move(meta),
                       std::string(reinterpret_cast<const char*>(body->data()), body->size())};
}

asio::awaitable<QozResult<RequestInfo>> read_info(QozRequest, http::Response, RequestInfo info, UserMeta) {
  co_return info;
}

// A forward proxy on loopback for plain-HTTP requests: it takes each request in absolute form and
// sends it on, marked with a "Via" header, to the service's port on a connection of its own (the
// proxy resolves every name to loopback, as the clients of these tests do), then hands the answer
// back and closes.
class RelayProxy {
 public:
  explicit RelayProxy(std::uint16_t service_port)
      : server_([service_port](const http::testing::WireRequest& r) { return relay(r, service_port); }) {}

  std::uint16_t port() const noexcept { return server_.port(); }
  std::string url() const { return server_.url(""); }
  std::vector<http::testing::WireRequest> requests() const { return server_.requests(); }

 private:
  static http::testing::Reply relay(const http::testing::WireRequest& r, std::uint16_t service_port) {
    using http::testing::Reply;
    const auto authority = r.target.find("://");
    if (authority == std::string::npos) {
      return Reply("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", true);
    }
    const auto path = r.target.find('/', authority + 3);
    const std::string origin_form = path == std::string::npos ? "/" : r.target.substr(path);
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", r.method, origin_form);
    for (const auto& [name, value] : r.headers) {
      bool hop = false;
      for (const char* skipped : {"Proxy-Authorization", "Proxy-Connection", "Connection", "Expect",
                                  "Transfer-Encoding", "Content-Length"}) {
        hop = hop || ::strcasecmp(name.c_str(), skipped) == 0;
      }
      if (!hop) out += fmt::format("{}: {}\r\n", name, value);
    }
    if (!r.body.empty() || r.header("Content-Length")) out += fmt::format("Content-Length: {}\r\n", r.body.size());
    out += "Via: 1.1 relay-proxy\r\nConnection: close\r\n\r\n";
    out += r.body;
    asio::io_context io;
    asio::ip::tcp::socket service(io);
    boost::system::error_code ec;
    service.connect({asio::ip::make_address("127.0.0.1"), service_port}, ec);
    if (ec) return Reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", true);
    asio::write(service, asio::buffer(out), ec);
    std::string answer;
    asio::read(service, asio::dynamic_buffer(answer), ec);  // to the end: the service closes
    return Reply(std::move(answer), true);
  }

  http::testing::ScriptedServer server_;
};

// Sets environment variables for its lifetime and puts the earlier values back. Used only while
// no thread of the program reads the environment (no transfer is running).
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SdkEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emu = test_support::start_qoz_emulator({"bkt"});
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
  }

  void TearDown() override {
    if (client_) base::block_on(runtime_.executor(), client_->close());
  }

  std::shared_ptr<QozSdkClient> make_client(std::function<void(QozClientOptions&)> adjust = {},
                                            std::optional<std::uint16_t> port = std::nullopt) {
    QozClientOptions o = test_support::qoz_client_options(*emu_, runtime_.executor(), port);
    if (adjust) adjust(o);
    auto c = test_support::build_loopback_client(std::move(o));
    EXPECT_TRUE(c) << c.error().to_string();
    client_ = c ? *c : nullptr;
    return client_;
  }

  static QozRequest request(std::string op, HttpMethod m, std::string key) {
    QozRequest r;
    r.operation = std::move(op);
    r.bucket = "bkt";
    r.key = std::move(key);
    r.method = m;
    return r;
  }

  template <class Reader>
  auto run(QozRequest r, std::optional<std::string> body, Reader reader) {
    auto make_body = [body]() -> QozResult<std::optional<RequestBody>> {
      if (!body) return std::optional<RequestBody>{};
      return std::optional<RequestBody>{RequestBody::bytes(*body)};
    };
    auto result = base::block_on(runtime_.executor(), run_operation(*client_, std::move(r), make_body, reader));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  base::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1, .name = "sdk-test"}};
  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<QozSdkClient> client_;
};

TEST_F(SdkEmulatorTest, SignedPutGetHeadRoundTrip) {
  make_client();
  const std::string data = "hello, qoz \xe4\xb8\xad";
  auto put = request("PutObjectFromBuffer", HttpMethod::put, "dir/a b.txt");
  put.header["Content-Length"] = std::to_string(data.size());
  put.meta_headers = ParamMap{{"x-qoz-meta-color", "red%20blue"}};
  auto put_result = run(put, data, read_info);
  ASSERT_TRUE(put_result) << put_result.error().to_string();
  EXPECT_EQ(put_result->status_code, 200);
  EXPECT_EQ(emu_->object_data("bkt", "dir/a b.txt"), data);
  ASSERT_TRUE(put_result->header.contains("x-qoz-hash-crc64ecma"));
  EXPECT_EQ(put_result->header.at("x-qoz-hash-crc64ecma"), std::to_string(base::crc64(data)));
  auto recorded = emu_->requests().back();
  EXPECT_EQ(recorded.header("Content-Type"), "text/plain");  // guessed from the extension
  EXPECT_TRUE(recorded.header("Authorization")->starts_with("QOZ4-HMAC-SHA256 Credential=AK/"));
  EXPECT_FALSE(recorded.header("x-sdk-retry-count"));

  auto get = run(request("GetObject", HttpMethod::get, "dir/a b.txt"), std::nullopt, read_text);
  ASSERT_TRUE(get) << get.error().to_string();
  EXPECT_EQ(get->body, data);
  ASSERT_TRUE(get->meta.contains("color"));
  EXPECT_EQ(get->meta.at("color"), "red blue");
  EXPECT_FALSE(get->info.request_id.empty());

  auto head = run(request("HeadObject", HttpMethod::head, "dir/a b.txt"), std::nullopt, read_info);
  ASSERT_TRUE(head);
  ASSERT_TRUE(head->header.contains("content-length"));
  EXPECT_EQ(head->header.at("content-length"), std::to_string(data.size()));

  auto missing_head = run(request("HeadObject", HttpMethod::head, "nope"), std::nullopt, read_info);
  ASSERT_FALSE(missing_head);
  EXPECT_EQ(missing_head.error().message(), "unexpected status code: 404");
  EXPECT_EQ(missing_head.error().server()->status_code, 404);

  auto missing_get = run(request("GetObject", HttpMethod::get, "nope"), std::nullopt, read_text);
  ASSERT_FALSE(missing_get);
  EXPECT_EQ(missing_get.error().server()->code, "NoSuchKey");
  EXPECT_TRUE(missing_get.error().request_url().ends_with("/nope"));
}

// An endpoint written as another form of an IPv4 address is used in dotted decimal: the Host
// header and the signature carry "127.0.0.1:port", which the emulator maps to the bucket.
TEST_F(SdkEmulatorTest, EndpointAddressFormsReachTheHostHeaderInDottedDecimal) {
  emulator::EmulatorOptions options;
  options.credentials = {{test_support::kQozAccessKeyId, test_support::kQozSecretAccessKey, ""}};
  options.buckets = {"bkt"};
  options.custom_domains = {{"127.0.0.1", "bkt"}};
  auto emu = emulator::Emulator::start(options);
  ASSERT_TRUE(emu) << emu.error();
  emu_ = std::move(*emu);
  for (std::string_view form : {"0x7f.1", "2130706433", "0177.0.0.1"}) {
    if (client_) base::block_on(runtime_.executor(), client_->close());
    make_client([&](QozClientOptions& o) {
      o.endpoint = fmt::format("http://{}:{}", form, emu_->port());
      o.control_endpoint = o.endpoint;
      o.config.is_custom_domain = true;
    });
    ASSERT_TRUE(client_);
    EXPECT_EQ(client_->config()->domain, fmt::format("127.0.0.1:{}", emu_->port()));
    auto put = request("PutObjectFromBuffer", HttpMethod::put, "k");
    put.header["Content-Length"] = "1";
    auto result = run(put, std::string("x"), read_info);
    ASSERT_TRUE(result) << form << ": " << result.error().to_string();
    EXPECT_EQ(emu_->requests().back().header("Host"), fmt::format("127.0.0.1:{}", emu_->port())) << form;
  }
  EXPECT_EQ(emu_->object_data("bkt", "k"), "x");
}

TEST_F(SdkEmulatorTest, UploadCrcQueryEncodingAndExpect) {
  make_client();
  std::string big(70'000, 'x');
  auto put = request("PutObjectFromBuffer", HttpMethod::put, "big");
  put.header["Content-Length"] = std::to_string(big.size());
  put.query = ParamMap{};
  auto result = run(put, big, [](QozRequest req, http::Response, RequestInfo info, UserMeta)
                                  -> asio::awaitable<QozResult<std::pair<RequestInfo, std::uint64_t>>> {
    co_return std::pair{info, req.transfer ? req.transfer->crc64.value_or(0) : 0};
  });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->second, base::crc64(big));
  EXPECT_EQ(emu_->requests().back().header("Expect"), "100-continue");

  // A query value with reserved characters is signed and sent encoded exactly once.
  auto listing = request("ListObjectsType2", HttpMethod::get, "");
  listing.query = ParamMap{{"list-type", "2"}, {"prefix", "a b&c=d+e%"}};
  auto listed = run(listing, std::nullopt, read_text);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_NE(emu_->requests().back().target.find("prefix=a%20b%26c%3Dd%2Be%25"), std::string::npos);
}

TEST_F(SdkEmulatorTest, ExtraHeadersQueryAndHeaderSafety) {
  make_client([](QozClientOptions& o) { o.security_token = "tok"; });
  emu_->put_object("bkt", "k", "v");
  QozRequestContext ctx;
  ctx.extra_headers = ParamMap{{"Host", "evil"}, {"X-Qoz-Date", "x"}, {"DATE", "x"},
                               {"x-qoz-meta-a", "extra"}, {"X-Qoz-Meta-A", "upper"}};
  ctx.extra_query = ParamMap{{"versionId", "v 1"}};
  auto r = request("GetObject", HttpMethod::get, "k");
  r.header["x-qoz-meta-a"] = "own";
  auto make_body = []() -> QozResult<std::optional<RequestBody>> { return std::optional<RequestBody>{}; };
  auto got = base::block_on(runtime_.executor(), run_operation(*client_, r, make_body, read_text, ctx));
  ASSERT_TRUE(got);
  // The emulator requires no token here, so the request is served; what matters is what it saw.
  auto rec = emu_->requests().back();
  EXPECT_EQ(rec.host.substr(0, 4), "bkt.");
  EXPECT_EQ(rec.header("x-qoz-security-token"), "tok");
  EXPECT_NE(rec.target.find("versionId=v%201"), std::string::npos);
  int meta_a = 0;
  bool own = false, upper = false;
  for (const auto& [name, value] : rec.headers) {
    if (name == "x-qoz-meta-a" || name == "X-Qoz-Meta-A") ++meta_a;
    own = own || value == "own";
    upper = upper || value == "upper";
  }
  EXPECT_EQ(meta_a, 2);
  EXPECT_TRUE(own && upper);
  EXPECT_EQ(rec.header("Content-Length").value_or("0"), "0");

  // A header value with CR or LF never leaves the client.
  emu_->clear_requests();
  auto bad = request("GetObject", HttpMethod::get, "k");
  bad.header["x-qoz-meta-x"] = "a\r\nInjected: yes";
  auto refused = run(bad, std::nullopt, read_text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "build request error");
  EXPECT_TRUE(emu_->requests().empty());
}

TEST_F(SdkEmulatorTest, AnonymousClientsSendNoSignatureOrToken) {
  emu_.reset();
  emulator::EmulatorOptions anonymous;
  anonymous.buckets = {"bkt"};
  auto emu = emulator::Emulator::start(anonymous);
  ASSERT_TRUE(emu);
  emu_ = std::move(*emu);
  make_client([](QozClientOptions& o) {
    o.access_key_id.clear();
    o.security_token = "tok";
  });
  emu_->put_object("bkt", "k", "v");
  auto got = run(request("GetObject", HttpMethod::get, "k"), std::nullopt, read_text);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->body, "v");
  auto rec = emu_->requests().back();
  EXPECT_FALSE(rec.header("Authorization"));
  EXPECT_FALSE(rec.header("x-qoz-security-token"));
  EXPECT_TRUE(rec.header("x-qoz-date"));
}

class RecordingListener final : public TransferListener {
 public:
  void on_transfer(const DataTransferStatus& s) override {
    std::lock_guard lock(mutex);
    events.push_back(s);
  }
  std::mutex mutex;
  std::vector<DataTransferStatus> events;
};

TEST_F(SdkEmulatorTest, FileAndBufferBodiesWithProgressLimitAndInitialCrc) {
  make_client();
  const std::string path = ::testing::TempDir() + "qoz-sdk-file-body-" + std::to_string(::getpid());
  const std::string content = "0123456789" "abcdefghij";
  { std::ofstream(path) << content; }

  auto listener = std::make_shared<RecordingListener>();
  auto put = request("PutObjectFromFile", HttpMethod::put, "from-file.bin");
  put.header["Content-Length"] = "15";
  put.transfer = TransferOptions{};
  put.transfer->listener = listener;
  put.transfer->init_crc64 = base::crc64("prefix");
  put.transfer->rate_limiter = std::make_shared<QozRateLimiter>(1 << 20, 1 << 30);
  auto file_body = [&]() -> QozResult<std::optional<RequestBody>> {
    auto b = RequestBody::file(path, 5, 15);
    if (!b) return std::unexpected(b.error());
    return std::optional<RequestBody>{std::move(*b)};
  };
  auto crc_of_request = [](QozRequest req, http::Response, RequestInfo, UserMeta)
      -> asio::awaitable<QozResult<std::uint64_t>> { co_return req.transfer->crc64.value_or(0); };
  auto sent = base::block_on(runtime_.executor(), run_operation(*client_, put, file_body, crc_of_request));
  ASSERT_TRUE(sent && *sent) << (sent && !*sent ? sent->error().to_string() : "");
  EXPECT_EQ(emu_->object_data("bkt", "from-file.bin"), content.substr(5, 15));
  EXPECT_EQ(**sent, base::crc64("prefix" + content.substr(5, 15)));
  {
    std::lock_guard lock(listener->mutex);
    ASSERT_GE(listener->events.size(), 3U);
    EXPECT_EQ(listener->events.front().kind, DataTransferStatus::started);
    EXPECT_EQ(listener->events.back().kind, DataTransferStatus::succeeded);
    EXPECT_EQ(listener->events.back().consumed_bytes, 15);
    EXPECT_EQ(listener->events.back().operation, "PutObjectFromFile");
  }
  std::remove(path.c_str());

  auto buffer = request("PutObjectFromBuffer", HttpMethod::put, "from-buffer.bin");
  buffer.header["Content-Length"] = "7";
  auto buffer_body = [] {
    std::vector<http::Chunk> chunks{http::Chunk::from_string("abc"), http::Chunk::from_string("defg")};
    return QozResult<std::optional<RequestBody>>(std::optional<RequestBody>{RequestBody::buffer(std::move(chunks))});
  };
  auto stored = base::block_on(runtime_.executor(), run_operation(*client_, buffer, buffer_body, read_info));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(emu_->object_data("bkt", "from-buffer.bin"), "abcdefg");

  EXPECT_EQ(RequestBody::file("/nonexistent/qoz", 0, -1).error().message(), "open file /nonexistent/qoz error");
}

TEST_F(SdkEmulatorTest, WrongSecretIsRefusedWithTheServiceError) {
  make_client([](QozClientOptions& o) { o.secret_access_key = "wrong"; });
  auto r = run(request("GetObject", HttpMethod::get, "k"), std::nullopt, read_text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().server()->status_code, 403);
  EXPECT_FALSE(r.error().server()->code.empty());
}

TEST_F(SdkEmulatorTest, RetriesServerErrorsWithBackoffAndRetryAfter) {
  make_client();
  emu_->put_object("bkt", "k", "v");
  emulator::FaultRule unavailable;
  unavailable.status = 503;
  emulator::FaultRule throttled;
  throttled.status = 429;
  throttled.headers = {{"Retry-After", "1"}};
  emu_->faults().script({unavailable, throttled});
  const auto start = std::chrono::steady_clock::now();
  auto r = run(request("GetObject", HttpMethod::get, "k"), std::nullopt, read_text);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->body, "v");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1100));
  auto reqs = emu_->requests();
  ASSERT_EQ(reqs.size(), 3U);
  EXPECT_EQ(reqs[1].header("x-sdk-retry-count"), "attempt=1; max=3");
  EXPECT_EQ(reqs[2].header("x-sdk-retry-count"), "attempt=2; max=3");
}

TEST_F(SdkEmulatorTest, GivesUpAfterMaxRetriesAndNeverReplaysStreams) {
  make_client([](QozClientOptions& o) { o.config.max_retries = 2; });
  emulator::FaultRule failing;
  failing.status = 500;
  failing.count = -1;
  emu_->faults().add(failing);
  auto r = run(request("GetObject", HttpMethod::get, "k"), std::nullopt, read_text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().server()->status_code, 500);
  EXPECT_EQ(emu_->requests().size(), 3U);

  emu_->clear_requests();
  auto put = request("PutObject", HttpMethod::put, "s");
  auto p = run(put, std::string("data"), read_info);
  ASSERT_FALSE(p);
  EXPECT_EQ(emu_->requests().size(), 1U);
}

TEST_F(SdkEmulatorTest, TimeoutAndRefusedConnectionAreTransportErrors) {
  make_client([](QozClientOptions& o) {
    o.config.request_timeout_ms = 300;
    o.config.max_retries = 0;
  });
  emulator::FaultRule slow;
  slow.delay = std::chrono::milliseconds(3000);
  emu_->faults().add(slow);
  auto r = run(request("GetObject", HttpMethod::get, "k"), std::nullopt, read_text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "do request error");
  EXPECT_EQ(r.error().source()->kind, QozErrorCause::Kind::http_request);

  base::block_on(runtime_.executor(), client_->close());
  const RefusingPort closed;
  make_client([](QozClientOptions& o) { o.config.max_retries = 1; }, closed.port());
  auto refused = run(request("HeadObject", HttpMethod::head, "k"), std::nullopt, read_info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "do request error");
  EXPECT_NE(refused.error().request_url().find("bkt."), std::string::npos);
}

TEST_F(SdkEmulatorTest, OversizeBodiesAreRefusedNotTruncated) {
  make_client();
  emu_->put_object("bkt", "huge", std::string(kMaxResponseBodySize + 1, 'z'));
  auto r = run(request("GetObject", HttpMethod::get, "huge"), std::nullopt, read_text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "response body too large: 52428801 bytes, max allowed: 52428800 bytes");

  emu_->put_object("bkt", "cut", std::string(1000, 'c'));
  emulator::FaultRule truncate;
  truncate.truncate_body_at = 10;
  truncate.count = -1;
  emu_->faults().add(truncate);
  auto cut = run(request("GetObject", HttpMethod::get, "cut"), std::nullopt, read_text);
  ASSERT_FALSE(cut);
}

TEST_F(SdkEmulatorTest, RedirectsAreNotFollowed) {
  make_client();
  emulator::FaultRule redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "http://elsewhere.example/"}};
  redirect.body = "";
  emu_->faults().add(redirect);
  auto r = run(request("GetObject", HttpMethod::get, "k"), std::nullopt, read_text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().server()->status_code, 302);
  EXPECT_EQ(r.error().message(), "unexpected status code: 302");
  EXPECT_EQ(emu_->requests().size(), 1U);
}

// A configured proxy carries every request, also to a host the environment's "no_proxy" list
// spares; a client whose proxy host is empty or only "/" goes straight to the service, whatever
// proxy the environment names.
TEST_F(SdkEmulatorTest, ConfiguredProxyCarriesEveryHostAndTheEnvironmentsProxyNone) {
  RelayProxy proxy(emu_->port());
  struct Case {
    const char* name;
    const char* proxy_host;  // with the relay's port when not only "/"
    std::vector<std::pair<std::string, std::string>> environment;
  };
  const Case cases[] = {
      {"no_proxy lists the service", "127.0.0.1/",
       {{"no_proxy", fmt::format("127.0.0.1,localhost,{}", emu_->endpoint_host())}}},
      {"NO_PROXY spares every host", "http://127.0.0.1", {{"NO_PROXY", "*"}, {"no_proxy", "*"}}},
      {"no proxy configured, the environment names one", "///",
       {{"http_proxy", proxy.url()}, {"HTTP_PROXY", proxy.url()}, {"ALL_PROXY", proxy.url()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool proxied = std::string_view(c.proxy_host) != "///";
    const auto relayed_before = proxy.requests().size();
    emu_->clear_requests();
    {
      ScopedEnvironment environment(c.environment);
      make_client([&](QozClientOptions& o) {
        o.config.proxy_host = c.proxy_host;
        if (proxied) o.config.proxy_port = proxy.port();
      });
      ASSERT_TRUE(client_);
      auto put = request("PutObjectFromBuffer", HttpMethod::put, "through");
      put.header["Content-Length"] = "7";
      auto stored = run(put, std::string(c.name).substr(0, 7), read_info);
      auto got = run(request("GetObject", HttpMethod::get, "through"), std::nullopt, read_text);
      base::block_on(runtime_.executor(), client_->close());
      client_.reset();
      ASSERT_TRUE(stored) << stored.error().to_string();
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->body, std::string(c.name).substr(0, 7));
    }
    const auto relayed = proxy.requests();
    const auto served = emu_->requests();
    ASSERT_EQ(served.size(), 2u);
    const auto via = proxied ? std::optional<std::string>("1.1 relay-proxy") : std::nullopt;
    for (const auto& r : served) EXPECT_EQ(r.header("Via"), via) << r.operation;
    if (!proxied) {
      EXPECT_EQ(relayed.size(), relayed_before);
      continue;
    }
    ASSERT_EQ(relayed.size(), relayed_before + 2);
    const std::string target = fmt::format("http://bkt.{}:{}/through", emu_->endpoint_host(), emu_->port());
    EXPECT_EQ(relayed[relayed_before].method, "PUT");
    EXPECT_EQ(relayed[relayed_before].target, target);
    EXPECT_EQ(relayed[relayed_before + 1].method, "GET");
    EXPECT_EQ(relayed[relayed_before + 1].target, target);
  }
}

}  // namespace
}  // namespace qoz::sdk
