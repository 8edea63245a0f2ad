#include "sdk/jov/config.hpp"
#include "sdk/jov/content_type.hpp"
#include "sdk/jov/dns.hpp"
#include "sdk/jov/retry.hpp"

#include <future>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/build_platform.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"

namespace qoz::jov {
namespace {

std::string platform() {
  return fmt::format("({}/{})", qoz::base::build_os_name(), qoz::base::build_arch_name());
}

TEST(JovConfig, Defaults) {
  const JovConfig c;
  EXPECT_EQ(c.region, "cn-beijing");
  EXPECT_EQ(c.request_timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.retry.base_delay, std::chrono::milliseconds(100));
  EXPECT_EQ(c.retry.max_delay, std::chrono::seconds(30));
  EXPECT_EQ(c.retry.max_retries, 3u);
  EXPECT_EQ(c.pool_max_idle_per_host, 1024u);
  EXPECT_TRUE(c.verify_tls && c.sign_requests && c.verify_crc64 && c.detect_content_type && c.async_file_body);
}

TEST(JovConfig, UserAgentForms) {
  JovConfig plain;
  EXPECT_EQ(build_user_agent(plain).user_agent, "qv-jov-sdk/2.0.2 " + platform());

  JovConfig full;
  full.app_name = "pirdex";
  full.client_name = "nativeclient";
  full.client_version = "1.1.21";
  EXPECT_EQ(build_user_agent(full).user_agent, "qv-jov-sdk/2.0.2 " + platform() + " -- pirdex/nativeclient/1.1.21");

  JovConfig one;
  one.client_name = "nc";
  EXPECT_EQ(build_user_agent(one).user_agent, "qv-jov-sdk/2.0.2 " + platform() + " -- UNDEFINED/nc/UNDEFINED");

  JovConfig extras = add_user_agent_extra(add_user_agent_extra(JovConfig{}, "b", "2"), "a", "1");
  extras = add_user_agent_extra(std::move(extras), "b", "3");
  EXPECT_EQ(build_user_agent(extras).user_agent,
            "qv-jov-sdk/2.0.2 " + platform() + " -- UNDEFINED/UNDEFINED/UNDEFINED(a/1;b/3)");

  JovConfig preset = add_user_agent_extra(JovConfig{}, "k", "v");
  preset.user_agent = "mine";
  EXPECT_EQ(build_user_agent(preset).user_agent, "mine");
}

TEST(JovRetry, BackOffDelays) {
  const JovRetryConfig c;
  const std::int64_t expected_ms[] = {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000};
  for (std::uint32_t n = 0; n < std::size(expected_ms); ++n) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(retry_delay(c, n)).count(), expected_ms[n]) << n;
  }
  EXPECT_EQ(retry_delay(c, 39), std::chrono::seconds(30));
  EXPECT_EQ(retry_delay(c, 4'000'000'000u), std::chrono::seconds(30));
  JovRetryConfig uncapped;
  uncapped.max_delay = std::chrono::nanoseconds::max();
  EXPECT_EQ(retry_delay(uncapped, 200), std::chrono::nanoseconds::max());
}

TEST(JovRetry, Classification) {
  auto server = [](std::optional<std::uint16_t> status) {
    JovError e;
    e.status = status;
    return JovSdkError(e);
  };
  for (std::uint16_t s : {408, 429, 500, 502, 503}) EXPECT_TRUE(is_retryable_jov_error(server(s))) << s;
  for (std::uint16_t s : {400, 404, 501, 504}) EXPECT_FALSE(is_retryable_jov_error(server(s))) << s;
  EXPECT_FALSE(is_retryable_jov_error(server(std::nullopt)));

  TransportError t;
  t.timeout = true;
  EXPECT_TRUE(is_retryable_jov_error(JovSdkError(t)));
  TransportError c;
  c.connect = true;
  EXPECT_TRUE(is_retryable_jov_error(JovSdkError(c)));
  EXPECT_FALSE(is_retryable_jov_error(JovSdkError(TransportError{"reset"})));
  EXPECT_FALSE(is_retryable_jov_error(JovSdkError::client("x")));
  EXPECT_FALSE(is_retryable_jov_error(JovSdkError::json("x")));
  EXPECT_FALSE(is_retryable_jov_error(JovSdkError::invalid_response("x")));
  EXPECT_FALSE(is_retryable_jov_error(JovSdkError::max_retries_exceeded(3, JovSdkError(t))));
}

TEST(JovContentType, ByExtension) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"a/B.JPG", "image/jpeg"},
      {"notes.in", "text/plain"},
      {".bashrc", std::nullopt},
      {"file.", std::nullopt},
      {"noext", std::nullopt},
      {"archive.tar.gz", "application/gzip"},
      {"dir.d\\x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"dir.json/readme", std::nullopt},
      {"x.unknownext", std::nullopt},
      {"film.M\xE2\x84\xAAV", "video/x-matroska"},  // KELVIN SIGN lower-cases to k
      {"x.\xC3\x89", std::nullopt},
  };
  for (const auto& [path, type] : cases) {
    const auto got = content_type_by_extension(path);
    EXPECT_EQ(got.has_value(), type.has_value()) << path;
    if (got && type) {
      EXPECT_EQ(*got, *type) << path;
    }
  }
}

TEST(JovDns, ShuffleKeepsFamilyPositions) {
  namespace ip = boost::asio::ip;
  const std::vector<ip::address> addrs = {ip::make_address("10.0.0.1"), ip::make_address("::1"),
                                          ip::make_address("10.0.0.3")};
  bool saw_swap = false, saw_keep = false;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    const auto out = shuffle_addresses(addrs, seed);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].is_v4() && out[1].is_v6() && out[2].is_v4());
    EXPECT_EQ(out[1], addrs[1]);
    (out[0] == addrs[0] ? saw_keep : saw_swap) = true;
  }
  EXPECT_TRUE(saw_swap && saw_keep);
  EXPECT_EQ(shuffle_addresses({ip::make_address("1.2.3.4")}, 7).size(), 1u);
}

TEST(JovDns, SplitMixIsTheReferenceSequence) {
  std::uint64_t state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64_next(state), 0x6E789E6AA1B965F4ULL);
}

// Lookups run on the pool for blocking work: one held inside the system's lookup keeps neither
// the worker nor a second lookup waiting. A lookup's error comes back as its own text.
TEST(JovDns, AHeldLookupKeepsNoOtherWaiting) {
  namespace ip = boost::asio::ip;
  base::Runtime runtime({.worker_threads = 1, .blocking_threads = 2, .name = "jovdns"});
  std::promise<void> entered, gate;
  std::shared_future<void> opened = gate.get_future().share();
  HostLookup lookup = [&entered, opened](const std::string& host) -> HostAddresses {
    if (host == "held") {
      entered.set_value();
      opened.wait();
      return std::vector<ip::address>{ip::make_address("10.0.0.1")};
    }
    if (host == "missing") return std::unexpected(std::string("Name or service not known"));
    return std::vector<ip::address>{ip::make_address("10.0.0.2")};
  };
  auto held = runtime.spawn(resolve_host_addrs("held", runtime.blocking_executor(), lookup));
  entered.get_future().wait();
  auto other = runtime.block_on(resolve_host_addrs("free", runtime.blocking_executor(), lookup));
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(**other, std::vector<ip::address>{ip::make_address("10.0.0.2")});
  auto missing = runtime.block_on(resolve_host_addrs("missing", runtime.blocking_executor(), lookup));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error(), "Name or service not known");
  gate.set_value();
  auto first = held.join_blocking();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, std::vector<ip::address>{ip::make_address("10.0.0.1")});
}

// The system's own lookup, through the resolver's path: a name the system knows gives its
// loopback addresses; a name under the reserved ".invalid" fails with the system's text.
TEST(JovDns, SystemLookupOfKnownAndReservedNames) {
  base::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "jovsys"});
  struct Row {
    const char* host;
    bool resolves;
  };
  for (const Row row : {Row{"localhost", true}, Row{"no-such-host.invalid", false}}) {
    auto found = runtime.block_on(resolve_host_addrs(row.host, runtime.blocking_executor()));
    ASSERT_TRUE(found) << row.host;
    ASSERT_EQ(found->has_value(), row.resolves) << row.host;
    if (row.resolves) {
      ASSERT_FALSE((*found)->empty());
      EXPECT_TRUE(std::ranges::all_of(**found, [](const auto& a) { return a.is_loopback(); })) << row.host;
    } else {
      EXPECT_FALSE(found->error().empty()) << row.host;
    }
  }
}

TEST(JovDns, SeedsOfIdenticalLookupsDiffer) {
  const std::vector<boost::asio::ip::address> addrs = {boost::asio::ip::make_address("1.2.3.4")};
  EXPECT_NE(lookup_seed("h", addrs, 5), lookup_seed("h", addrs, 5));
}

}  // namespace
}  // namespace qoz::jov
