#include "core/inode_table/write_session.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "base/virtual_clock.hpp"
#include "tests/base/toolkit_test_support.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using testing::FakeRwStream;

struct WriteSessionFixture : ::testing::Test {
  base::Runtime runtime{{.worker_threads = 2, .name = "ws"}};
  std::shared_ptr<Inode> inode = std::make_shared<Inode>(
      5, InodeLocation{make_text("a/f"), make_text("f"), 1}, kind::file, AttrSnapshot{});
  std::shared_ptr<FakeRwStream> stream = std::make_shared<FakeRwStream>();
  std::shared_ptr<WriteCleanups> cleanups = std::make_shared<WriteCleanups>();
  ~WriteSessionFixture() override { cleanups->join_blocking(); }

  WriteEntityRef make_entity(bool with_stream = true, bool with_runtime = true) {
    auto registry = inode->write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
    auto entity = InodeWriteEntity::create(
        make_text("a/f"), with_stream ? stream : nullptr, registry,
        with_runtime ? std::optional(runtime.executor()) : std::nullopt, cleanups);
    register_write_entity(*inode, entity);
    return entity;
  }
  std::size_t registered() {
    auto registry = inode->write_entities.get();
    std::lock_guard lock(registry->mutex);
    return registry->entities.size();
  }
  std::optional<FinishResult> release(InodeWriteSession& s, std::uint8_t disposition) {
    return runtime.block_on(abort_random_write(s, disposition, std::nullopt)).value();
  }
};

TEST_F(WriteSessionFixture, LastReleaseClosesOnceAndLeavesTheRegistry) {
  auto entity = make_entity();
  auto a = attach_write_session(entity, true).value();
  auto b = attach_write_session(entity, false).value();
  EXPECT_FALSE(release(*a, kReleaseClose));
  EXPECT_EQ(stream->close.calls.load(), 0);
  auto last = release(*b, kReleaseClose);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last);
  EXPECT_EQ(stream->close.calls.load(), 1);
  EXPECT_EQ(stream->abort.calls.load(), 0);
  EXPECT_EQ(entity->snapshot().state, entity_state::finished);
  EXPECT_EQ(registered(), 0u);
  // A session released explicitly does nothing more when dropped.
  a.reset();
  b.reset();
  EXPECT_EQ(stream->close.calls.load(), 1);
}

TEST_F(WriteSessionFixture, DispositionsChooseCloseOrAbort) {
  {  // abort requested by an earlier session
    auto entity = make_entity();
    auto a = attach_write_session(entity, true).value();
    auto b = attach_write_session(entity, true).value();
    EXPECT_FALSE(release(*a, kReleaseAbort));
    release(*b, kReleaseClose);
    EXPECT_EQ(stream->abort.calls.load(), 1);
    EXPECT_EQ(stream->close.calls.load(), 0);
  }
  {  // abort just this time
    auto entity = make_entity();
    auto a = attach_write_session(entity, true).value();
    release(*a, kReleaseAbortOnce);
    EXPECT_EQ(stream->abort.calls.load(), 2);
    EXPECT_FALSE(entity->snapshot().abort);
  }
}

TEST_F(WriteSessionFixture, FailedCloseFallsBackToAnAbort) {
  base::log::LogCapture capture("warn");
  stream->close.result = std::unexpected(std::string("boom"));
  auto entity = make_entity();
  auto a = attach_write_session(entity, true).value();
  auto result = release(*a, kReleaseClose);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().display(), "stream close failed for key=a/f: Close: boom");
  EXPECT_EQ(stream->abort.calls.load(), 1);
  EXPECT_TRUE(capture.events().empty());

  // A service's error is told in its record form.
  bridge::StreamError server;
  server.kind = bridge::StreamError::Kind::server;
  server.status_code = 500;
  server.message = "status_code: 500, code: InternalError, request_id: r1, message: m";
  server.debug = "QozServerError { message: \"m\", code: \"InternalError\", status_code: 500 }";
  stream->close.error = server;
  auto entity_s = make_entity();
  auto s = attach_write_session(entity_s, true).value();
  auto with_record = release(*s, kReleaseClose);
  ASSERT_TRUE(with_record && !*with_record);
  EXPECT_EQ(with_record->error().display(), "stream close failed for key=a/f: Close: " + server.debug);
  stream->close.error.reset();

  stream->abort.result = std::unexpected(std::string("nope"));
  auto entity2 = make_entity();
  auto b = attach_write_session(entity2, true).value();
  release(*b, kReleaseClose);
  EXPECT_EQ(capture.count("random-write cleanup abort failed"), 1u);
}

// A close that ends in the same instant as the finish's time limit passes is a close, not a
// dropped task.
TEST_F(WriteSessionFixture, ACloseEndingAsTheLimitPassesCounts) {
  base::testing::Loop loop;
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  stream->close.hang = true;  // answers after an hour
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto finish = loop.spawn(finish_entity_async(make_entity(), FinishKind::Close, std::chrono::hours(1)));
    loop.settle();
    vclock.advance(std::chrono::hours(1));
    auto result = loop.finish(finish).value();
    EXPECT_TRUE(result) << result.error().display();
  }
  EXPECT_EQ(stream->close.calls.load(), 20);
}

TEST_F(WriteSessionFixture, EntityWithoutStreamFinishesAtOnce) {
  auto entity = make_entity(/*with_stream=*/false);
  auto a = attach_write_session(entity, true).value();
  auto result = release(*a, kReleaseClose);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(registered(), 0u);
}

// The abort runs as a task the mount's cleanups own: joining them (as the unmount does) waits for
// it, and nothing of it is left running afterwards.
TEST_F(WriteSessionFixture, DroppingTheLastSessionAbortsInATaskTheMountJoins) {
  auto entity = make_entity();
  auto a = attach_write_session(entity, true).value();
  a.reset();  // never released
  cleanups->join_blocking();
  EXPECT_EQ(cleanups->running(), 0u);
  {
    std::lock_guard lock(entity->mutex);
    EXPECT_EQ(entity->counters.state, entity_state::finished);
    EXPECT_TRUE(entity->counters.abort);
    EXPECT_TRUE(entity->counters.stopped);
  }
  EXPECT_EQ(stream->abort.calls.load(), 1);
  EXPECT_EQ(stream->close.calls.load(), 0);
  EXPECT_EQ(registered(), 0u);
}

// An abandoned abort that fails is told once, with the key and the outcome; the entity still ends
// finished.
TEST_F(WriteSessionFixture, AFailedAbandonedAbortIsLoggedWithKeyAndOutcome) {
  base::log::LogCapture capture("warn");
  stream->abort.result = std::unexpected(std::string("nope"));
  auto entity = make_entity();
  auto a = attach_write_session(entity, true).value();
  a.reset();  // never released
  cleanups->join_blocking();
  EXPECT_EQ(entity->snapshot().state, entity_state::finished);
  std::vector<base::log::CapturedEvent> lines;
  for (auto& e : capture.events()) {
    if (e.message == "abandoned open cleanup failed") lines.push_back(std::move(e));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::warn);
  const std::vector<std::pair<std::string, std::string>> want{
      {"key", "a/f"}, {"outcome", "stream close failed for key=a/f: Abort: nope"}};
  EXPECT_EQ(lines[0].fields, want);
}

TEST_F(WriteSessionFixture, DroppedOutsideARuntimeIsRetainedForShutdown) {
  auto entity = make_entity(true, /*with_runtime=*/false);
  auto a = attach_write_session(entity, true).value();
  a.reset();
  auto c = entity->snapshot();
  EXPECT_EQ(c.state, entity_state::open);
  EXPECT_TRUE(c.stopped);
  EXPECT_TRUE(c.abort);
  EXPECT_EQ(registered(), 1u);
  EXPECT_EQ(retained_write_entities(*inode).size(), 1u);
  auto refused = attach_write_session(entity, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "inode write entity stopped");
  EXPECT_EQ(stream->abort.calls.load() + stream->close.calls.load(), 0);
}

// An opener that meets a close still ending the key's stream waits for that close, and no longer
// than its limit; a finishing stream takes no new holder meanwhile.
TEST_F(WriteSessionFixture, AnOpenerWaitsForAFinishingCloseWithinItsLimit) {
  auto entity = make_entity();
  {
    std::lock_guard lock(entity->mutex);
    entity->counters.state = entity_state::finishing;
  }
  auto refused = attach_write_session(entity, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_entity_stopped(refused.error()));
  EXPECT_FALSE(runtime.block_on(wait_finishing_write_entities(*inode, "a/f", std::chrono::milliseconds(20))).value());
  EXPECT_TRUE(runtime.block_on(wait_finishing_write_entities(*inode, "a/other", std::chrono::seconds(0))).value());

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finish_write_resource(*entity);
  });
  EXPECT_TRUE(runtime.block_on(wait_finishing_write_entities(*inode, "a/f", std::chrono::seconds(30))).value());
  closer.join();
  EXPECT_EQ(registered(), 0u);
}

}  // namespace
}  // namespace qoz::fs
