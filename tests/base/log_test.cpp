#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/log_filter.hpp"
#include "base/log_sink.hpp"
#include "base/log_span.hpp"
#include "base/log_span_task.hpp"
#include "base/secret_mask.hpp"

namespace qoz::base::log {
namespace {

namespace asio = boost::asio;

TEST(LevelFilter, DirectivesTable) {
  struct Case {
    std::string_view directives;
    std::string_view target;
    Level level;
    bool allowed;
  };
  const Case cases[] = {
      {"info", "anything", Level::info, true},
      {"info", "anything", Level::debug, false},
      {"INFO", "anything", Level::info, true},
      {"off", "anything", Level::error, false},
      {"warning", "x", Level::warn, true},
      {"warn,qoz_sdk=debug", "qoz_sdk", Level::debug, true},
      {"warn,qoz_sdk=debug", "qoz_sdk::dns", Level::debug, true},
      {"warn,qoz_sdk=debug", "qoz_sdkx", Level::debug, false},
      {"warn,qoz_sdk=debug", "qoz_sdkx", Level::warn, true},
      {"warn,qoz_sdk=debug", "other", Level::info, false},
      {"qoz_sdk=debug,qoz_sdk::dns=off", "qoz_sdk::dns", Level::error, false},
      {"qoz_sdk::dns=off,qoz_sdk=debug", "qoz_sdk::dns::cache", Level::error, false},
      {"qoz_sdk::dns=off,qoz_sdk=debug", "qoz_sdk::auth", Level::debug, true},
      {"qoz_sdk=debug", "qoz_fuse", Level::info, true},  // default stays info
      {" debug , audit = error ", "audit", Level::warn, false},
      {" debug , audit = error ", "audit::x", Level::error, true},
      {"a=trace,a=warn", "a", Level::info, false},  // later item wins
      {"error,", "x", Level::error, true},
  };
  for (const auto& c : cases) {
    const auto filter = LevelFilter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives << ": " << filter.error();
    EXPECT_EQ(filter->allows(c.level, c.target), c.allowed)
        << c.directives << " " << c.target << " " << level_name(c.level);
  }
  EXPECT_EQ(LevelFilter::parse("warn,qoz_sdk=debug")->most_verbose(), Level::debug);
  EXPECT_EQ(LevelFilter::parse("qoz_sdk=debug,warn,a::b=off")->to_string(),
            "warn,a::b=off,qoz_sdk=debug");
}

TEST(LevelFilter, RejectsBadDirectives) {
  for (std::string_view bad : {"", " , ", "verbose", "info,x=loud", "=debug", "x=", "x=debug=1"}) {
    const auto filter = LevelFilter::parse(bad);
    ASSERT_FALSE(filter.has_value()) << bad;
    EXPECT_FALSE(filter.error().empty());
  }
  EXPECT_NE(LevelFilter::parse("info,x=loud").error().find("loud"), std::string::npos);
}

TEST(Log, DefaultWritesOnlyWarnAndAbove) {
  EXPECT_FALSE(enabled(Level::info, "qoz_sdk"));
  EXPECT_FALSE(enabled(Level::debug, "qoz_sdk"));
  EXPECT_TRUE(enabled(Level::warn, "qoz_sdk"));
  EXPECT_TRUE(enabled(Level::error, "qoz_sdk"));
  testing::internal::CaptureStderr();
  QLOG(info, "qoz_test", "hidden");
  QLOG(warn, "qoz_test", "visible", kv("n", 3));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("hidden"), std::string::npos);
  EXPECT_NE(err.find(" WARN qoz_test: visible n=3\n"), std::string::npos) << err;
}

TEST(Log, EventCarriesMessageVerbatimAndNamedFields) {
  LogCapture capture("info");
  QLOG(info, "qoz_fsp::windows::control", "挂载成功，驱动器已就绪", kv("drive", "Z:"),
       kv("elapsed_ms", 125), kv("note", std::string("two\nlines")));
  QLOG(debug, "qoz_fsp::windows::control", "filtered out");
  enum class Kind : std::uint8_t { file = 0, directory = 1 };
  QLOG(info, "t", "kinds", kv("etag", std::optional<std::string>("\"abc\"")),
       kv("crc64", std::optional<std::uint64_t>()), kv("kind", Kind::directory), kv("ok", true));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(events[1].line.ends_with("t: kinds etag=\"abc\" crc64=none kind=1 ok=true"))
      << events[1].line;
  const auto& e = events[0];
  EXPECT_EQ(e.level, Level::info);
  EXPECT_EQ(e.target, "qoz_fsp::windows::control");
  EXPECT_EQ(e.message, "挂载成功，驱动器已就绪");
  EXPECT_EQ(e.field("drive"), "Z:");
  EXPECT_EQ(e.field("elapsed_ms"), "125");
  EXPECT_EQ(e.field("note"), "two\nlines");
  EXPECT_TRUE(e.line.ends_with(
      " INFO qoz_fsp::windows::control: 挂载成功，驱动器已就绪 drive=Z: elapsed_ms=125 "
      "note=two\\nlines"))
      << e.line;
  EXPECT_EQ(e.line[4], '-');
  EXPECT_EQ(e.line[26], 'Z');  // 2024-01-02T03:04:05.123456Z
}

// A key or an answer from outside reaches a line with no raw control byte, in the message, in a
// field and in a span's field alike; the event itself keeps the text as given.
TEST(Log, ControlBytesNeverReachALineRaw) {
  struct Row {
    std::string text;
    std::string shown;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("n\0l", 3), "n\\x00l"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"键/文件\x7f", "键/文件\\x7f"},
      {"already \\x00 shown", "already \\x00 shown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    LogCapture capture("info");
    const Span span(Level::info, "t", "walk", {kv("prefix", row.text)});
    QLOG_IN(span, info, "t", row.text, kv("key", row.text));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].message, row.text);
    EXPECT_EQ(events[0].field("key"), row.text);
    EXPECT_TRUE(events[0].line.ends_with(fmt::format("walk{{prefix={}}}: t: {} key={}", row.shown, row.shown,
                                                     row.shown)))
        << events[0].line;
    for (const auto& line : {events[0].line, events[0].sited_line}) {
      EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      })) << line;
    }
  }
}

TEST(Log, FieldsAreNotFormattedWhenFiltered) {
  LogCapture capture("warn,hot=trace");
  int formatted = 0;
  auto counted = [&formatted] {
    ++formatted;
    return 1;
  };
  QLOG(debug, "cold", "skipped", kv("value", counted()));
  EXPECT_EQ(formatted, 0);
  QLOG(debug, "hot::path", "written", kv("value", counted()));
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(capture.count("written"), 1U);
}

TEST(Log, CaptureRestoresTheFilter) {
  {
    LogCapture outer("debug");
    EXPECT_TRUE(enabled(Level::debug, "x"));
    {
      LogCapture inner("error");
      EXPECT_FALSE(enabled(Level::warn, "x"));
      QLOG(error, "x", "both see this");
      EXPECT_EQ(inner.count("both see this"), 1U);
    }
    EXPECT_TRUE(enabled(Level::debug, "x"));
    EXPECT_EQ(outer.count("both see this"), 1U);
  }
  EXPECT_FALSE(enabled(Level::info, "x"));
}

// Captures come and go (each one swaps the sink list) while other threads write: a capture that
// stays sees every line, and nothing races (run under ThreadSanitizer).
TEST(Log, SinksSwappedWhileOtherThreadsWrite) {
  constexpr int kWriters = 3;
  constexpr int kLines = 2000;
  LogCapture outer("info");
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&writing] {
      for (int n = 0; n < kLines; ++n) QLOG(info, "swap::test", "line from a writer");
      --writing;
    });
  }
  while (writing.load() > 0) {
    LogCapture inner("info");
    for (const auto& event : inner.events()) EXPECT_EQ(event.message, "line from a writer");
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(outer.count("line from a writer"), std::size_t{kWriters * kLines});
}

TEST(LogSpan, EventsInsideCarryTheSpanFields) {
  LogCapture capture("trace");
  const Span request(Level::debug, "qoz_fsp::windows::callbacks", "winfsp_request",
                     {kv("req_id", 17), kv("callback", "Read")});
  const Span inner = request.child(Level::debug, "qoz_nc::read_stream", "read_stream", {kv("offset", 4096)});
  QLOG_IN(request, info, "qoz_fsp::windows::callbacks", "start");
  QLOG_IN(inner, debug, "qoz_nc::read_stream", "[read_stream] chunk", kv("len", 10));
  QLOG(info, "qoz_fsp", "outside");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].field("req_id"), "17");
  EXPECT_EQ(events[0].field("callback"), "Read");
  EXPECT_TRUE(events[0].line.ends_with(
      " INFO winfsp_request{req_id=17 callback=Read}: qoz_fsp::windows::callbacks: start"))
      << events[0].line;
  EXPECT_EQ(events[1].spans, (std::vector<std::string>{"winfsp_request", "read_stream"}));
  EXPECT_EQ(events[1].field("req_id"), "17");
  EXPECT_EQ(events[1].field("callback"), "Read");
  EXPECT_EQ(events[1].field("offset"), "4096");
  EXPECT_NE(events[1].line.find("winfsp_request{req_id=17 callback=Read}:read_stream{offset=4096}: "
                                "qoz_nc::read_stream: [read_stream] chunk len=10"),
            std::string::npos)
      << events[1].line;
  EXPECT_TRUE(events[2].spans.empty());
  EXPECT_FALSE(events[2].field("req_id").has_value());
}

// A sink shows an enclosing span only where its filter lets the span's level through for the
// span's target; each span is judged on its own, and each sink by its own filter.
TEST(LogSpan, ShownOnlyWhereTheSinkAdmitsItsLevelForItsTarget) {
  const Span request(Level::debug, "qoz_fsp::windows::callbacks", "winfsp_request", {kv("req_id", 9)});
  const Span inner = request.child(Level::info, "qoz_nc::read_stream", "read_stream", {kv("offset", 0)});
  struct Row {
    std::string_view directives;
    std::vector<std::string> spans;  // of a WARN written inside `inner`
  };
  const Row rows[] = {
      {"info", {"read_stream"}},
      {"debug", {"winfsp_request", "read_stream"}},
      {"warn", {}},
      {"info,qoz_fsp=debug", {"winfsp_request", "read_stream"}},
      {"debug,qoz_nc=warn", {"winfsp_request"}},
  };
  for (const Row& row : rows) {
    LogCapture capture(row.directives);
    QLOG_IN(inner, warn, "qoz_fuse_lite::core_read", "slow read");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1U) << row.directives;
    EXPECT_EQ(events[0].spans, row.spans) << row.directives;
    const bool request_shown = std::ranges::find(row.spans, "winfsp_request") != row.spans.end();
    EXPECT_EQ(events[0].field("req_id").has_value(), request_shown) << row.directives;
    EXPECT_EQ(events[0].line.find("winfsp_request{req_id=9}") != std::string::npos, request_shown)
        << events[0].line;
  }

  // Two sinks given the same event: each line shows what its own sink admits.
  LogCapture capture("debug");
  auto console = make_stderr_sink(LevelFilter(Level::info));
  add_sink(console);
  testing::internal::CaptureStderr();
  QLOG_IN(request, warn, "qoz_fsp::windows::callbacks", "inside the callback");
  const std::string err = testing::internal::GetCapturedStderr();
  remove_sink(console.get());
  EXPECT_NE(err.find(" WARN qoz_fsp::windows::callbacks: inside the callback\n"), std::string::npos) << err;
  ASSERT_EQ(capture.events().size(), 1U);
  EXPECT_NE(capture.events()[0].line.find(" WARN winfsp_request{req_id=9}: qoz_fsp::windows::callbacks: inside"),
            std::string::npos)
      << capture.events()[0].line;
}

// A program that asks for nothing before its own set-up gets nothing on stderr, also warnings;
// installing sinks (here the default again) ends that.
TEST(Log, WriteNowhereUntilSinksAreInstalled) {
  testing::internal::CaptureStderr();
  write_nowhere();
  QLOG(error, "qoz_test", "before set-up");
  replace_sinks({});
  QLOG(warn, "qoz_test", "after set-up");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("before set-up"), std::string::npos) << err;
  EXPECT_NE(err.find("after set-up"), std::string::npos) << err;
}

TEST(LogSpan, ThreadScopeAppliesToPlainEventsAndIsRestored) {
  LogCapture capture("info");
  {
    ThreadSpanScope outer(Span(Level::info, "t", "winfsp_request", {kv("req_id", 1), kv("callback", "Create")}));
    {
      ThreadSpanScope nested(current_thread_span().child(Level::info, "t", "core", {kv("ino", 5)}));
      QLOG(info, "t", "nested");
    }
    QLOG(info, "t", "outer");
    std::thread([] { QLOG(info, "t", "other thread"); }).join();
  }
  QLOG(info, "t", "after");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[0].field("ino"), "5");
  EXPECT_EQ(events[0].field("req_id"), "1");
  EXPECT_FALSE(events[1].field("ino").has_value());
  EXPECT_EQ(events[1].field("callback"), "Create");
  EXPECT_TRUE(events[2].spans.empty());
  EXPECT_TRUE(events[3].spans.empty());
}

// A span handed to a coroutine stays with it when it resumes on another pool thread.
TEST(LogSpan, FollowsACoroutineAcrossThreads) {
  LogCapture capture("debug");
  asio::thread_pool pool(4);
  auto task = [](Span span, int id) -> asio::awaitable<void> {
    for (int step = 0; step < 20; ++step) {
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      QLOG_IN(span, debug, "qoz_test::coro", "step", kv("step", step), kv("task", id));
    }
  };
  std::vector<std::future<void>> done;
  for (int id = 0; id < 8; ++id) {
    done.push_back(asio::co_spawn(pool, task(Span(Level::debug, "qoz_test::coro", "winfsp_request", {kv("req_id", id)}), id),
                                  asio::use_future));
  }
  for (auto& f : done) f.get();
  const auto events = capture.with_target("qoz_test::coro");
  ASSERT_EQ(events.size(), 160U);
  for (const auto& e : events) EXPECT_EQ(e.field("req_id"), e.field("task")) << e.line;
}

// Plain events of a coroutine run inside a span carry it at every resumption, on whichever pool
// thread it resumes, also from coroutines it awaits; the pool threads' other work carries nothing.
TEST(LogSpan, RunInSpanEntersTheSpanAtEveryResumption) {
  LogCapture capture("debug");
  asio::thread_pool pool(4);
  auto hop = [](int id, int step) -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    QLOG(debug, "qoz_test::coro", "nested", kv("step", step), kv("task", id));
  };
  auto task = [hop, plain = pool.get_executor()](int id) -> asio::awaitable<void> {
    for (int step = 0; step < 10; ++step) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      QLOG(debug, "qoz_test::coro", "step", kv("step", step), kv("task", id));
      co_await hop(id, step);
      asio::post(plain, [] { QLOG(debug, "qoz_test::outside", "untouched"); });
    }
  };
  std::vector<std::future<void>> done;
  for (int id = 0; id < 8; ++id) {
    done.push_back(asio::co_spawn(
        pool, run_in_span(Span(Level::debug, "qoz_test::coro", "winfsp_request", {kv("req_id", id), kv("callback", "Read")}),
                          task(id)),
        asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.join();
  const auto events = capture.with_target("qoz_test::coro");
  ASSERT_EQ(events.size(), 160U);
  for (const auto& e : events) {
    EXPECT_EQ(e.field("req_id"), e.field("task")) << e.line;
    EXPECT_EQ(e.field("callback"), "Read") << e.line;
  }
  const auto outside = capture.with_target("qoz_test::outside");
  ASSERT_EQ(outside.size(), 80U);
  for (const auto& e : outside) EXPECT_TRUE(e.spans.empty()) << e.line;
}

TEST(SecretMask, KeyIdsAreMasked) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"AKIDEXAMPLE1234567", "AKID****4567"},
      {"ABCDEFGHIJKL", "ABCD****IJKL"},
      {"ABCDEFGH", "AB****GH"},
      {"ABCDEFG", "****"},
      {"A", "****"},
      {"", ""},
  };
  for (const auto& [id, masked] : cases) EXPECT_EQ(mask_key_id(id), masked) << id;
}

TEST(SecretMask, AuthorizationHeadersKeepOnlyPublicParts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"QOZ4-HMAC-SHA256 Credential=AKIDEXAMPLE1234567/20240102/cn/qoz/request, "
       "SignedHeaders=host;x-qoz-date, Signature=5d6f0e1a2b",
       "QOZ4-HMAC-SHA256 Credential=AKID****4567/20240102/cn/qoz/request, "
       "SignedHeaders=host;x-qoz-date, Signature=<redacted>"},
      {"HMAC-SHA256 Credential=AKIDEXAMPLE1234567,SignedHeaders=host,Signature=ab,Extra=1",
       "HMAC-SHA256 Credential=AKID****4567, SignedHeaders=host, Signature=<redacted>, "
       "Extra=<redacted>"},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "Bearer <redacted>"},
      {"Bearer dGVzdA==,x=y", "Bearer <redacted>"},
      {"opaque-token-without-scheme", "<redacted>"},
  };
  for (const auto& [header, shown] : cases) EXPECT_EQ(redact_authorization(header), shown);
}

TEST(SecretMask, SecretValuesNeverReachTheLog) {
  LogCapture capture("info");
  QLOG(info, "qoz_sdk::credential", "credentials loaded", masked_kv("access_key_id", "AKIDEXAMPLE1234567"),
       redacted_kv("secret_access_key"), kv("Secret-Access-Key", "s3cr3t-value"),
       kv("security_token", "tok-value"), kv("Authorization", "QOZ4-HMAC-SHA256 sig"),
       kv("password", "pw-value"), kv("continuation_token_count", 2), kv("bucket", "b"));
  const Span span(Level::info, "qoz_sdk::credential", "login", {kv("token", "span-secret"), kv("user", "u")});
  QLOG_IN(span, info, "qoz_sdk::credential", "in span");
  const std::string all = capture.lines()[0] + capture.lines()[1];
  for (std::string_view secret :
       {"s3cr3t-value", "tok-value", "HMAC", "pw-value", "span-secret", "EXAMPLE"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
  EXPECT_NE(all.find("access_key_id=AKID****4567"), std::string::npos) << all;
  EXPECT_NE(all.find("secret_access_key=<redacted>"), std::string::npos) << all;
  EXPECT_NE(all.find("continuation_token_count=2"), std::string::npos) << all;
  EXPECT_NE(all.find("user=u"), std::string::npos) << all;
  EXPECT_EQ(capture.events()[0].field("password"), "<redacted>");
}

}  // namespace
}  // namespace qoz::base::log
