#include "nativeclient/services/timed_calls.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/virtual_clock.hpp"
#include "nativeclient/services/request_metrics.hpp"
#include "recording_metrics.hpp"
#include "tests/base/toolkit_test_support.hpp"
#include "unoffered_uni_client.hpp"

namespace qoz::nc {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Answers head_object and put_object_from_buffer with a scripted outcome.
class ScriptedBackend final : public testing::UnofferedUniClient {
 public:
  std::optional<UniError> failure;
  UniHeaderMap headers;

  UniFuture<UniHeadObjectOutput> head_object(std::string, std::string, std::optional<std::string>,
                                             std::optional<UniSse>) override {
    if (failure) co_return std::unexpected(*failure);
    UniHeadObjectOutput out;
    out.request_id = "rid-1";
    out.header = headers;
    co_return out;
  }
  UniFuture<UniPutObjectOutput> put_object_from_buffer(std::string, std::string, std::optional<UniChunks>,
                                                       std::int64_t, UniWriteOptions,
                                                       std::optional<UniMetaParameters>,
                                                       std::optional<UniRateLimiter>) override {
    if (failure) co_return std::unexpected(*failure);
    co_return UniPutObjectOutput{};
  }
};

class TimedCalls : public ::testing::Test {
 protected:
  TimedCalls() {
    auto c = std::make_shared<ClientCore>();
    c->backend = backend;
    c->metrics = metrics;
    core = c;
  }
  template <class T>
  UniResult<T> run(UniFuture<T> call) {
    auto task = loop.spawn(std::move(call));
    return loop.finish(task).value();
  }

  base::testing::Loop loop;
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<testing::RecordingMetrics> metrics = std::make_shared<testing::RecordingMetrics>();
  ClientCoreRef core;
};

TEST_F(TimedCalls, SuccessWritesAnAuditLineWithoutSecrets) {
  base::log::LogCapture capture("debug");
  backend->headers = {{"ETag", "\"abc\""},
                      {"Set-Cookie", "session=s3cr3t"},
                      {"x-qoz-security-token", "tok-s3cr3t"},
                      {"x-qoz-server-side-encryption-customer-key", "key-s3cr3t"},
                      {"Authorization", "QOZ4-HMAC-SHA256 Signature=s3cr3t"}};
  ASSERT_TRUE(run(timed::head_object(core, "b1", "dir/a.txt", std::nullopt, std::nullopt)));
  auto audit = capture.with_target("audit");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].level, base::log::Level::debug);
  EXPECT_EQ(audit[0].message,
            "head_object for bucket b1 with key dir/a.txt, request_id rid-1, headers {\"Authorization\": "
            "\"<redacted>\", \"ETag\": \"\\\"abc\\\"\", \"Set-Cookie\": \"<redacted>\", "
            "\"x-qoz-security-token\": \"<redacted>\", \"x-qoz-server-side-encryption-customer-key\": "
            "\"<redacted>\"}");
  // The log files show where the line comes from.
  EXPECT_NE(audit[0].sited_line.find("nativeclient/services/request_metrics.cpp:"), std::string::npos)
      << audit[0].sited_line;
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  auto calls = metrics->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "uniclient.req.succeed");
  EXPECT_EQ(calls[0].labels, (Labels{{"action", "head_object"}, {"bucket", "b1"}}));
  EXPECT_EQ(calls[1].name, "uniclient.req.latency");
}

TEST_F(TimedCalls, FailuresAreCountedWithTheirLabelsAndNeverAudited) {
  UniServerError server;
  server.status_code = 404;
  server.request_id = "rid-404";
  struct Case {
    const char* name;
    UniError error;
    Labels labels;
  };
  const std::vector<Case> cases = {
      {"client without cause", client_error_from_str("boom"),
       {{"action", "head_object"}, {"bucket", "b"}, {"error_type", "client"}, {"client_error_kind", "basic"}}},
      {"client io", UniClientError{"boom", UniErrorCause{UniErrorCause::Kind::io, "disk"}, ""},
       {{"action", "head_object"}, {"bucket", "b"}, {"error_type", "client"}, {"client_error_kind", "io"}}},
      {"client other", UniClientError{"boom", UniErrorCause{UniErrorCause::Kind::other, "x"}, ""},
       {{"action", "head_object"}, {"bucket", "b"}, {"error_type", "client"}, {"client_error_kind", "basic"}}},
      {"server", server,
       {{"action", "head_object"}, {"bucket", "b"}, {"status_code", "404"}, {"ec", ""}, {"error_type", "server"}}},
  };
  for (const auto& c : cases) {
    base::log::LogCapture capture("debug");
    metrics->clear();
    backend->failure = c.error;
    auto result = run(timed::head_object(core, "b", "k", std::nullopt, std::nullopt));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;  // unchanged
    EXPECT_TRUE(capture.with_target("audit").empty()) << c.name;
    auto calls = metrics->calls();
    ASSERT_EQ(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[0].name, "uniclient.req.failed") << c.name;
    EXPECT_EQ(calls[0].labels, c.labels) << c.name;
  }
}

TEST_F(TimedCalls, UploadsAccountTrafficAndSizeClassInsteadOfLatency) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  ASSERT_TRUE(run(timed::put_object(core, "b", "k", std::nullopt, 100, {}, std::nullopt)));
  EXPECT_EQ(metrics->names(), (std::vector<std::string>{"uniclient.req.succeed", "uniclient.req.traffic",
                                                        "uniclient.write.latency.8kb"}));
  metrics->clear();
  backend->failure = client_error_from_str("refused");
  ASSERT_FALSE(run(timed::put_object(core, "b", "k", std::nullopt, 5242880, {}, std::nullopt)));
  EXPECT_EQ(metrics->names(), (std::vector<std::string>{"uniclient.req.failed", "uniclient.write.latency.16mb"}));
}

TEST_F(TimedCalls, CancelledCallIsNotAccounted) {
  // A backend that never answers until cancelled.
  class Stuck final : public testing::UnofferedUniClient {
   public:
    UniFuture<UniHeadObjectOutput> head_object(std::string, std::string, std::optional<std::string>,
                                               std::optional<UniSse>) override {
      base::Notify never;
      co_await never.notified();
      co_return UniHeadObjectOutput{};
    }
  };
  auto c = std::make_shared<ClientCore>(*core);
  c->backend = std::make_shared<Stuck>();
  base::Notify cancel;
  auto task = loop.spawn(timed::unless_cancelled(timed::head_object(c, "b", "k", std::nullopt, std::nullopt), cancel));
  loop.settle();
  cancel.notify_all();
  auto outcome = loop.finish(task);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(metrics->calls().empty());
}

}  // namespace
}  // namespace qoz::nc

namespace qoz::nc {
namespace {

class DeletingBackend final : public testing::UnofferedUniClient {
 public:
  bool fail = false;
  UniFuture<UniDeleteObjectOutput> delete_object(std::string, std::string, std::optional<std::string>,
                                                 std::optional<std::string>, bool) override {
    if (fail) co_return std::unexpected(client_error_from_str("refused"));
    co_return UniDeleteObjectOutput{};
  }
};

TEST(TimedDelete, RebuildsParentFoldersOnlyAfterASuccessfulDeleteThatAsksForIt) {
  struct Case {
    const char* name;
    bool fail;
    std::optional<timed::ParentFolderOption> option;
    bool want_rebuild;
  };
  const std::vector<Case> cases = {
      {"asked", false, timed::ParentFolderOption{true, "x-marker"}, true},
      {"flag clear", false, timed::ParentFolderOption{false, std::nullopt}, false},
      {"no option", false, std::nullopt, false},
      {"failed delete", true, timed::ParentFolderOption{true, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    base::testing::Loop loop;
    auto backend = std::make_shared<DeletingBackend>();
    backend->fail = c.fail;
    auto core = std::make_shared<ClientCore>();
    core->backend = backend;
    auto metrics = std::make_shared<testing::RecordingMetrics>();
    core->metrics = metrics;
    std::vector<std::string> rebuilt;
    timed::RebuildParentFolder rebuild = [&](std::string bucket, std::string key,
                                             std::optional<std::string> marker) -> boost::asio::awaitable<void> {
      rebuilt.push_back(bucket + "/" + key + "/" + marker.value_or("-"));
      co_return;
    };
    auto task = loop.spawn(timed::delete_object(core, "b", "a/b/c", std::nullopt, std::nullopt, false, c.option, rebuild));
    auto result = loop.finish(task).value();
    EXPECT_EQ(result.has_value(), !c.fail) << c.name;
    EXPECT_EQ(rebuilt.size(), c.want_rebuild ? 1u : 0u) << c.name;
    if (c.want_rebuild) {
      EXPECT_EQ(rebuilt[0], "b/a/b/c/x-marker");
    }
    EXPECT_EQ(metrics->calls().size(), 2u) << c.name;  // accounted once, before the rebuild
  }
}

}  // namespace
}  // namespace qoz::nc
