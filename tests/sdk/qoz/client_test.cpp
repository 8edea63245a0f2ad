#include "sdk/qoz/client.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "base/notify.hpp"
#include "base/runtime.hpp"
#include "base/virtual_clock.hpp"
#include "sdk/qoz/body_reader.hpp"

namespace qoz::sdk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class CountingProvider final : public CredentialsProvider {
 public:
  asio::awaitable<std::expected<std::shared_ptr<const Credentials>, std::string>> credentials(
      std::int64_t duration) override {
    ++calls;
    last_duration = duration;
    if (fail) co_return std::unexpected(std::string("provider down"));
    co_return std::make_shared<const Credentials>(Credentials{"AK" + std::to_string(calls), "SK", ""});
  }
  int calls = 0;
  std::int64_t last_duration = 0;
  bool fail = false;
};

// Throws on its first call, then answers.
class ThrowingOnceProvider final : public CredentialsProvider {
 public:
  asio::awaitable<std::expected<std::shared_ptr<const Credentials>, std::string>> credentials(
      std::int64_t) override {
    if (++calls == 1) throw std::runtime_error("provider exploded");
    co_return std::make_shared<const Credentials>(Credentials{"AK" + std::to_string(calls), "SK", ""});
  }
  int calls = 0;
};

// Never answers; tells when a load has started and when its frame was unwound.
class HangingProvider final : public CredentialsProvider {
 public:
  asio::awaitable<std::expected<std::shared_ptr<const Credentials>, std::string>> credentials(
      std::int64_t) override {
    struct Unwound {
      HangingProvider* self;
      ~Unwound() { self->unwound.set_value(); }
    } guard{this};
    entered.set_value();
    co_await never.notified();
    co_return std::unexpected(std::string("unreachable"));
  }
  std::promise<void> entered;
  std::promise<void> unwound;
  base::Notify never;
};

class ClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ctx, std::move(a), asio::use_future);
    ctx.restart();
    while (f.wait_for(0s) != std::future_status::ready) ctx.run_one();
    return f.get();
  }
  // Runs `a`, moving virtual time on whenever it only waits for a timer.
  template <class T>
  T run_advancing(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ctx, std::move(a), asio::use_future);
    while (f.wait_for(0s) != std::future_status::ready) {
      ctx.restart();
      if (ctx.poll() == 0 && vclock.next_deadline()) vclock.advance(*vclock.next_deadline() - vclock.steady_now());
    }
    return f.get();
  }
  void settle() {
    ctx.restart();
    ctx.poll();
  }

  QozClientOptions options() {
    QozClientOptions o;
    o.access_key_id = "AK";
    o.secret_access_key = "SK";
    o.region = "cn-beijing";
    o.runtime = ctx.get_executor();
    return o;
  }

  // The context outlives the clock: a sleeper still parked when the clock goes is failed onto the
  // context's executor, which must still exist then.
  asio::io_context ctx;
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
};

TEST_F(ClientTest, BackgroundTasksFollowTheSettings) {
  auto o = options();
  o.config.dns_cache_minutes = 0;
  auto plain = build_qoz_sdk_client(o);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE((*plain)->dns_cache());
  EXPECT_EQ((*plain)->background_task_count(), 0U);
  run((*plain)->close());

  auto with_dns = build_qoz_sdk_client(options());
  ASSERT_TRUE(with_dns);
  EXPECT_TRUE((*with_dns)->dns_cache());
  EXPECT_EQ((*with_dns)->background_task_count(), 1U);
  settle();
  run((*with_dns)->close());
  EXPECT_TRUE((*with_dns)->closed());
  run((*with_dns)->close());  // a second close returns at once
  EXPECT_EQ(vclock.sleepers(), 0U);
}

TEST_F(ClientTest, CredentialProviderAndRefresh) {
  auto provider = std::make_shared<CountingProvider>();
  auto o = options();
  o.credentials_provider = provider;
  o.config.dns_cache_async_refresh = false;
  auto client = build_qoz_sdk_client(o);
  ASSERT_TRUE(client);
  auto& c = **client;
  EXPECT_EQ(c.background_task_count(), 1U);
  EXPECT_FALSE(c.replace_credentials(Credentials{"X", "Y", ""}));
  settle();

  // Until the first refresh every read asks the provider.
  EXPECT_EQ((*run(c.current_credentials()))->access_key_id, "AK1");
  EXPECT_EQ((*run(c.current_credentials()))->access_key_id, "AK2");
  EXPECT_EQ(provider->last_duration, 36'000);
  vclock.advance(600s);
  settle();
  EXPECT_EQ(provider->calls, 3);
  EXPECT_EQ((*run(c.current_credentials()))->access_key_id, "AK3");  // from the holder
  EXPECT_EQ(provider->calls, 3);

  provider->fail = true;
  vclock.advance(600s);
  settle();
  EXPECT_EQ((*run(c.current_credentials()))->access_key_id, "AK3");  // the holder keeps its value
  run(c.close());
  EXPECT_EQ(vclock.sleepers(), 0U);
}

// A provider that throws instead of answering with an error ends the refresh task, with no warning
// of the task's own; the credential reads go on asking the provider, and close ignores the failure.
TEST_F(ClientTest, ThrowingRefreshEndsTheTask) {
  base::log::LogCapture capture("warn");
  auto provider = std::make_shared<ThrowingOnceProvider>();
  auto o = options();
  o.credentials_provider = provider;
  o.config.dns_cache_async_refresh = false;
  auto client = build_qoz_sdk_client(o);
  ASSERT_TRUE(client);
  settle();
  vclock.advance(600s);
  settle();
  EXPECT_EQ(provider->calls, 1);
  EXPECT_EQ(vclock.sleepers(), 0U);  // the task no longer waits for a next pass
  vclock.advance(600s);
  settle();
  EXPECT_EQ(provider->calls, 1);
  EXPECT_EQ((*run((*client)->current_credentials()))->access_key_id, "AK2");  // asked of the provider
  EXPECT_EQ(provider->calls, 2);
  for (const auto& event : capture.events()) {
    if (event.line.find("exploded") != std::string::npos) {
      EXPECT_EQ(event.target, "qoz::base::task") << event.line;
    }
  }
  EXPECT_EQ(capture.count("exploded"), 1U);  // the task layer's report, nothing of the loop
  run((*client)->close());
  EXPECT_TRUE((*client)->closed());
}

TEST(ClientShutdown, RuntimeShutdownCancelsAndJoinsTheBackgroundTasks) {
  base::Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "sdk-test"});  // outlives the clock
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  auto provider = std::make_shared<HangingProvider>();
  auto entered = provider->entered.get_future();
  auto unwound = provider->unwound.get_future();
  QozClientOptions o;
  o.access_key_id = "AK";
  o.secret_access_key = "SK";
  o.region = "cn-beijing";
  o.runtime = runtime.executor();
  o.blocking = runtime.blocking_executor();
  o.credentials_provider = provider;
  auto client = build_qoz_sdk_client(o);
  ASSERT_TRUE(client);
  ASSERT_TRUE(vclock.wait_for_sleepers(2));  // the DNS and credential tasks wait between passes
  vclock.advance(600s);
  entered.wait();  // the credential load hangs inside the provider

  runtime.shutdown(std::chrono::seconds(30));
  // Shutdown cancelled the load in flight and the waiting DNS task; both have unwound.
  EXPECT_EQ(unwound.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(vclock.sleepers(), 0U);

  // The tasks are over, so close joins them at once, off the stopped runtime.
  asio::io_context other;
  auto closed = asio::co_spawn(other, (*client)->close(), asio::use_future);
  other.run();
  closed.get();
  EXPECT_TRUE((*client)->closed());
}

TEST_F(ClientTest, ProviderFailureFailsTheRead) {
  auto provider = std::make_shared<CountingProvider>();
  provider->fail = true;
  auto o = options();
  o.credentials_provider = provider;
  auto client = build_qoz_sdk_client(o);
  ASSERT_TRUE(client);
  auto r = run((*client)->current_credentials());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "message: load credentials error, cause: provider down");
  run((*client)->close());
}

TEST_F(ClientTest, ConstructionFailuresAndOwnProvider) {
  auto o = options();
  o.endpoint = "http://e.example:9000";
  EXPECT_EQ(build_qoz_sdk_client(o).error().message(),
            "mismatched port between control endpoint and endpoint");
  auto ca = options();
  ca.config.ca_cert_path = "/nonexistent/ca.pem";
  EXPECT_EQ(build_qoz_sdk_client(ca).error().message(), "open file /nonexistent/ca.pem error");
  // A folder opens but does not read: the set-up answers the read's error.
  const std::string folder = std::filesystem::temp_directory_path().string();
  ca.config.ca_cert_path = folder;
  EXPECT_EQ(build_qoz_sdk_client(ca).error().to_string(),
            fmt::format("message: read file {} error, cause: {}", folder, std::strerror(EISDIR)));
  auto identity = options();
  identity.config.client_cert_path = folder;
  identity.config.client_key_path = folder;
  EXPECT_EQ(build_qoz_sdk_client(identity).error().message(), fmt::format("read file {} error", folder));

  auto own = build_qoz_sdk_client(options());
  ASSERT_TRUE(own);
  EXPECT_TRUE((*own)->replace_credentials(Credentials{"NEW", "S", ""}));
  EXPECT_EQ((*run((*own)->current_credentials()))->access_key_id, "NEW");
  EXPECT_TRUE((*own)->config()->user_agent.starts_with("qv-qoz-sdk/2.9.21 ("));
  run((*own)->close());
}

TEST(ProxySettings, Rule) {
  QozClientConfig c;
  EXPECT_FALSE(*proxy_from_config(c));
  c.proxy_host = "///";
  EXPECT_FALSE(*proxy_from_config(c));
  c.proxy_host = "Proxy.Example/";
  c.proxy_port = 3128;
  c.proxy_username = "u";
  auto p = proxy_from_config(c);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->url, "http://proxy.example:3128");
  EXPECT_TRUE((*p)->username.empty());  // a user without a password is not sent
  c.proxy_password = "pw";
  c.proxy_host = "https://proxy.example";
  c.proxy_port = -1;
  p = proxy_from_config(c);
  EXPECT_EQ((*p)->url, "https://proxy.example");
  EXPECT_EQ((*p)->password, "pw");
  c.proxy_host = "pr\xc3\xb6xy.example";  // an international name: its ASCII form
  c.proxy_port = 3128;
  p = proxy_from_config(c);
  ASSERT_TRUE(p && *p) << p.error().to_string();
  EXPECT_EQ((*p)->url, "http://xn--prxy-6qa.example:3128");
  c.proxy_host = "http://0x7f.1";  // an address in any accepted form: dotted decimal
  p = proxy_from_config(c);
  ASSERT_TRUE(p && *p) << p.error().to_string();
  EXPECT_EQ((*p)->url, "http://127.0.0.1:3128");
}

// A host the URL rules accept but the HTTP client refuses stops the construction with the proxy's
// own error and the refusal's text, before any file is read.
TEST_F(ClientTest, ProxyRefusedByTheHttpClient) {
  for (std::string_view host : {"a!b.example", "https://a$b.example"}) {
    auto o = options();
    o.config.proxy_host = std::string(host);
    o.config.ca_cert_path = "/nonexistent/ca.pem";
    auto built = build_qoz_sdk_client(o);
    ASSERT_FALSE(built) << host;
    EXPECT_EQ(built.error().message(), "build http proxy error") << host;
    ASSERT_NE(built.error().source(), nullptr) << host;
    EXPECT_EQ(built.error().source()->kind, QozErrorCause::Kind::other) << host;
    EXPECT_TRUE(built.error().source()->text.starts_with("invalid proxy URL ")) << built.error().source()->text;
  }
}

// Body reader: counts, CRC with a starting value, pieces no larger than the limiter's capacity.
TEST_F(ClientTest, BodyReaderPiecesCrcAndShortBodies) {
  auto chunks = [] {
    std::vector<http::Chunk> v;
    v.push_back(http::Chunk::from_string("0123456789"));
    v.push_back(http::Chunk::from_string("abc"));
    return v;
  };
  auto cell = std::make_shared<Crc64Cell>();
  QozBodyReader reader(http::make_chunks_source(chunks()), 13);
  reader.set_crc(cell, base::crc64("prefix"));
  reader.attach_rate_limiter(std::make_shared<QozRateLimiter>(4, 4));
  std::vector<std::size_t> sizes;
  std::string all;
  for (;;) {
    auto c = run_advancing(reader.next());
    ASSERT_TRUE(c) << c.error();
    if (!*c) break;
    sizes.push_back((*c)->bytes.size());
    all += (*c)->as_string_view();
  }
  EXPECT_EQ(all, "0123456789abc");
  for (auto s : sizes) EXPECT_LE(s, 4U);
  EXPECT_EQ(cell->value.load(), base::crc64("prefix0123456789abc"));

  QozBodyReader short_body(http::make_chunks_source(chunks()), 20);
  std::string error;
  for (;;) {
    auto c = run(short_body.next());
    if (!c) {
      error = c.error();
      break;
    }
    if (!*c) break;
  }
  EXPECT_EQ(error, "premature end, expected 20, actual 13");

  // A source longer than the expected length is cut there, and the checksum is of what was sent.
  auto long_cell = std::make_shared<Crc64Cell>();
  QozBodyReader long_body(http::make_chunks_source(chunks()), 11);
  long_body.set_crc(long_cell, std::nullopt);
  long_body.attach_rate_limiter(std::make_shared<QozRateLimiter>(4, 4));
  std::string sent;
  for (;;) {
    auto c = run_advancing(long_body.next());
    ASSERT_TRUE(c) << c.error();
    if (!*c) break;
    sent += (*c)->as_string_view();
  }
  EXPECT_EQ(sent, "0123456789a");
  EXPECT_EQ(long_cell->value.load(), base::crc64("0123456789a"));
}

}  // namespace
}  // namespace qoz::sdk
