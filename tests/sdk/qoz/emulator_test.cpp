// The SDK's request pipeline against qoz-emulator over real HTTP on loopback.

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crc.hpp"
#include "base/text.hpp"
#include "base/runtime.hpp"
#include "emulator/emulator.hpp"
#include "sdk/qoz/asynchronous/operations.hpp"
#include "sdk/qoz/sender.hpp"
#include "tests/http/scripted_server.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/qoz_emulator_client.hpp"

namespace qoz::sdk {
namespace {

namespace asio = boost::asio;

using test_support::RefusingPort;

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

  template <class T>
  QozResult<T> run(asio::awaitable<QozResult<T>> op) {
    auto r = base::block_on(runtime_.executor(), std::move(op));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(client_error("task failed"));
  }

  QozResult<PutObjectOutput> put(const std::string& key, const std::string& data,
                                 const std::function<void(PutObjectFromBufferInput&)>& adjust = {}) {
    PutObjectFromBufferInput in;
    in.bucket = "bkt";
    in.key = key;
    in.content = ContentBuffer::from_string(data);
    if (adjust) adjust(in);
    return run(put_object_from_buffer(*client_, in));
  }

  // The object's data, the body read to its end (an I/O error of the body as a client error).
  QozResult<std::pair<GetObjectOutput, std::string>> get(const std::string& key,
                                                         const CommonRequestOptions& options = {}) {
    GetObjectInput in;
    in.bucket = "bkt";
    in.key = key;
    in.options = options;
    auto got = run(get_object(*client_, in));
    if (!got) return std::unexpected(std::move(got.error()));
    auto body = base::block_on(runtime_.executor(), [](GetObjectBody& content) -> asio::awaitable<QozResult<std::string>> {
      std::string text;
      for (;;) {
        auto chunk = co_await content.next();
        if (!chunk) co_return std::unexpected(client_error_with_cause("body", chunk.error()));
        if (!*chunk) co_return text;
        text.append((*chunk)->as_string_view());
      }
    }(got->content));
    if (!body || !*body) return std::unexpected(body ? body->error() : client_error("task failed"));
    return std::pair{std::move(*got), std::move(**body)};
  }

  QozResult<HeadObjectOutput> head(const std::string& key) {
    HeadObjectInput in;
    in.bucket = "bkt";
    in.key = key;
    return run(head_object(*client_, in));
  }

  base::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1, .name = "sdk-test"}};
  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<QozSdkClient> client_;
};

TEST_F(SdkEmulatorTest, SignedPutGetHeadRoundTrip) {
  make_client();
  const std::string data = "hello, qoz \xe4\xb8\xad";
  auto put_result = put("dir/a b.txt", data, [](PutObjectFromBufferInput& in) { in.meta = {{"color", "red blue"}}; });
  ASSERT_TRUE(put_result) << put_result.error().to_string();
  EXPECT_EQ(put_result->request_info.status_code, 200);
  EXPECT_EQ(emu_->object_data("bkt", "dir/a b.txt"), data);
  EXPECT_EQ(put_result->hash_crc64ecma, base::crc64(data));
  auto recorded = emu_->requests().back();
  EXPECT_EQ(recorded.header("Content-Type"), "text/plain");  // guessed from the extension
  EXPECT_TRUE(recorded.header("Authorization")->starts_with("QOZ4-HMAC-SHA256 Credential=AK/"));
  EXPECT_FALSE(recorded.header("x-sdk-retry-count"));

  auto got = get("dir/a b.txt");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->second, data);
  ASSERT_TRUE(got->first.meta.contains("color"));
  EXPECT_EQ(got->first.meta.at("color"), "red blue");
  EXPECT_FALSE(got->first.request_info.request_id.empty());

  auto head_result = head("dir/a b.txt");
  ASSERT_TRUE(head_result) << head_result.error().to_string();
  EXPECT_EQ(head_result->content_length, static_cast<std::int64_t>(data.size()));

  auto missing_head = head("nope");
  ASSERT_FALSE(missing_head);
  EXPECT_EQ(missing_head.error().message(), "unexpected status code: 404");
  EXPECT_EQ(missing_head.error().server()->status_code, 404);

  auto missing_get = get("nope");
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
    auto result = put("k", "x");
    ASSERT_TRUE(result) << form << ": " << result.error().to_string();
    EXPECT_EQ(emu_->requests().back().header("Host"), fmt::format("127.0.0.1:{}", emu_->port())) << form;
  }
  EXPECT_EQ(emu_->object_data("bkt", "k"), "x");
}

// A buffer holding more than its declared length sends exactly that many bytes, and the checksum
// compared with the service's is that of the bytes sent.
TEST_F(SdkEmulatorTest, DeclaredLengthBelowTheBufferSendsThatPrefix) {
  make_client();
  auto result = put("prefix", "0123456789", [](PutObjectFromBufferInput& in) { in.http.content_length = 5; });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(emu_->object_data("bkt", "prefix"), "01234");
  EXPECT_EQ(result->hash_crc64ecma, base::crc64("01234"));
  EXPECT_EQ(emu_->requests().back().header("Content-Length"), "5");
}

// A request marked for the control endpoint names the control domain in its Host, as in its URL.
TEST_F(SdkEmulatorTest, ControlEndpointRequestCarriesTheControlHost) {
  emu_->put_object("bkt", "k", "v");
  make_client([&](QozClientOptions& o) {
    o.control_endpoint = o.endpoint;
    o.endpoint = fmt::format("http://data.example:{}", emu_->port());
  });
  ASSERT_TRUE(client_);
  QozRequest request;
  request.operation = "HeadObject";
  request.bucket = "bkt";
  request.key = "k";
  request.method = HttpMethod::head;
  request.control_endpoint = true;
  QozRequestContext context;
  auto sent = run(send_signed_request(*client_, std::nullopt, request, context));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->status, 200);
  const std::string control_host = fmt::format("bkt.{}:{}", emu_->endpoint_host(), emu_->port());
  EXPECT_EQ(request.header.at("Host"), control_host);
  EXPECT_EQ(emu_->requests().back().header("Host"), control_host);
  EXPECT_TRUE(context.request_url->starts_with("http://" + control_host + "/k")) << *context.request_url;
}

TEST_F(SdkEmulatorTest, UploadCrcQueryEncodingAndExpect) {
  make_client();
  std::string big(70'000, 'x');
  auto result = put("big", big);
  ASSERT_TRUE(result) << result.error().to_string();  // the service's CRC-64 matched the one sent
  EXPECT_EQ(result->hash_crc64ecma, base::crc64(big));
  EXPECT_EQ(emu_->requests().back().header("Expect"), "100-continue");

  // A query value with reserved characters is signed and sent encoded exactly once.
  ListObjectsType2Input listing;
  listing.bucket = "bkt";
  listing.prefix = "a b&c=d+e%";
  listing.single_page = true;
  auto listed = run(list_objects_type2(*client_, listing));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_NE(emu_->requests().back().target.find("prefix=a%20b%26c%3Dd%2Be%25"), std::string::npos);
}

TEST_F(SdkEmulatorTest, ExtraHeadersQueryAndHeaderSafety) {
  make_client([](QozClientOptions& o) { o.security_token = "tok"; });
  emu_->put_object("bkt", "k", "v");
  CommonRequestOptions options;
  options.extra_headers = ParamMap{{"Host", "evil"}, {"X-Qoz-Date", "x"}, {"DATE", "x"},
                                   {"x-qoz-meta-a", "extra"}, {"X-Qoz-Meta-A", "upper"}};
  options.extra_query = ParamMap{{"versionId", "v 1"}};
  auto got = get("k", options);
  // The emulator requires no token here, so the request is served; what matters is what it saw.
  ASSERT_TRUE(got) << got.error().to_string();
  auto rec = emu_->requests().back();
  EXPECT_EQ(rec.host.substr(0, 4), "bkt.");
  EXPECT_NE(rec.header("x-qoz-date"), "x");
  EXPECT_FALSE(rec.header("Date"));
  EXPECT_EQ(rec.header("x-qoz-security-token"), "tok");
  EXPECT_NE(rec.target.find("versionId=v%201"), std::string::npos);
  std::vector<std::string> meta_a;
  for (const auto& [name, value] : rec.headers) {
    if (name == "x-qoz-meta-a" || name == "X-Qoz-Meta-A") meta_a.push_back(value);
  }
  std::sort(meta_a.begin(), meta_a.end());
  EXPECT_EQ(meta_a, (std::vector<std::string>{"extra", "upper"}));
  EXPECT_EQ(rec.header("Content-Length").value_or("0"), "0");

  // The same extra headers beside user metadata of that name: three headers of one name, signed
  // with the value of the header map, the one the service reads last.
  emu_->clear_requests();
  auto with_meta = put("m", "v", [&](PutObjectFromBufferInput& in) {
    in.meta = {{"a", "meta"}};
    in.options = options;
  });
  ASSERT_TRUE(with_meta) << with_meta.error().to_string();
  meta_a.clear();
  const auto requests = emu_->requests();  // a copy: the loop below reads into it
  for (const auto& [name, value] : requests.back().headers) {
    if (base::iequals_ascii(name, "x-qoz-meta-a")) meta_a.push_back(value);
  }
  std::sort(meta_a.begin(), meta_a.end());
  EXPECT_EQ(meta_a, (std::vector<std::string>{"extra", "meta", "upper"}));

  // A header value with CR or LF never leaves the client.
  emu_->clear_requests();
  CommonRequestOptions injected;
  injected.extra_headers = ParamMap{{"x-qoz-meta-x", "a\r\nInjected: yes"}};
  auto refused = get("k", injected);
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
  auto got = get("k");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->second, "v");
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

TEST_F(SdkEmulatorTest, FileAndBufferBodiesWithProgressAndLimit) {
  make_client();
  const std::string path = ::testing::TempDir() + "qoz-sdk-file-body-" + std::to_string(::getpid());
  const std::string content = "0123456789" "abcdefghij";
  { std::ofstream(path) << content; }

  auto listener = std::make_shared<RecordingListener>();
  PutObjectFromFileInput from_file;
  from_file.bucket = "bkt";
  from_file.key = "from-file.bin";
  from_file.file_path = path;
  from_file.transfer.data_transfer_listener = listener;
  from_file.transfer.rate_limiter = std::make_shared<QozRateLimiter>(1 << 20, 1 << 30);
  auto sent = run(put_object_from_file(*client_, from_file));
  std::remove(path.c_str());
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(emu_->object_data("bkt", "from-file.bin"), content);
  EXPECT_EQ(sent->hash_crc64ecma, base::crc64(content));
  {
    std::lock_guard lock(listener->mutex);
    ASSERT_GE(listener->events.size(), 3U);
    EXPECT_EQ(listener->events.front().kind, DataTransferStatus::started);
    EXPECT_EQ(listener->events.back().kind, DataTransferStatus::succeeded);
    EXPECT_EQ(listener->events.back().consumed_bytes, 20);
    EXPECT_EQ(listener->events.back().operation, "PutObjectFromFile");
  }

  auto stored = put("from-buffer.bin", "", [](PutObjectFromBufferInput& in) {
    ContentBuffer chunks;
    chunks.append(http::Chunk::from_string("abc"));
    chunks.append(http::Chunk::from_string("defg"));
    in.content = std::move(chunks);
  });
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(emu_->object_data("bkt", "from-buffer.bin"), "abcdefg");
}

TEST_F(SdkEmulatorTest, WrongSecretIsRefusedWithTheServiceError) {
  make_client([](QozClientOptions& o) { o.secret_access_key = "wrong"; });
  auto r = get("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().server()->status_code, 403);
  EXPECT_FALSE(r.error().server()->code.empty());
}

TEST_F(SdkEmulatorTest, GivesUpAfterMaxRetries) {
  make_client([](QozClientOptions& o) { o.config.max_retries = 2; });
  emulator::FaultRule failing;
  failing.status = 500;
  failing.count = -1;
  emu_->faults().add(failing);
  auto r = get("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().server()->status_code, 500);
  EXPECT_EQ(emu_->requests().size(), 3U);
}

TEST_F(SdkEmulatorTest, TimeoutAndRefusedConnectionAreTransportErrors) {
  make_client([](QozClientOptions& o) {
    o.config.request_timeout_ms = 300;
    o.config.max_retries = 0;
  });
  emulator::FaultRule slow;
  slow.delay = std::chrono::milliseconds(3000);
  emu_->faults().add(slow);
  auto r = get("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "do request error");
  EXPECT_EQ(r.error().source()->kind, QozErrorCause::Kind::http_request);

  base::block_on(runtime_.executor(), client_->close());
  const RefusingPort closed;
  make_client([](QozClientOptions& o) { o.config.max_retries = 1; }, closed.port());
  auto refused = head("k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "do request error");
  EXPECT_NE(refused.error().request_url().find("bkt."), std::string::npos);
}

// A response body read whole (a listing page) is refused above 50 MiB rather than cut, and one that
// ends short of its announced length fails the call.
TEST_F(SdkEmulatorTest, OversizeBodiesAreRefusedNotTruncated) {
  make_client([](QozClientOptions& o) { o.config.max_retries = 0; });
  ListObjectsType2Input listing;
  listing.bucket = "bkt";
  listing.single_page = true;
  emulator::FaultRule huge;
  huge.operation = "ListObjectsType2";
  huge.status = 200;
  huge.body = std::string(kMaxResponseBodySize + 1, 'z');
  emu_->faults().add(huge);
  auto r = run(list_objects_type2(*client_, listing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "response body too large: 52428801 bytes, max allowed: 52428800 bytes");

  emulator::FaultRule truncate;
  truncate.operation = "ListObjectsType2";
  truncate.truncate_body_at = 10;
  emu_->faults().add(truncate);
  auto cut = run(list_objects_type2(*client_, listing));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "stream read error");
}

TEST_F(SdkEmulatorTest, RedirectsAreNotFollowed) {
  make_client();
  emulator::FaultRule redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "http://elsewhere.example/"}};
  redirect.body = "";
  emu_->faults().add(redirect);
  auto r = head("k");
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
      auto stored = put("through", std::string(c.name).substr(0, 7));
      auto got = get("through");
      base::block_on(runtime_.executor(), client_->close());
      client_.reset();
      ASSERT_TRUE(stored) << stored.error().to_string();
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->second, std::string(c.name).substr(0, 7));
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
