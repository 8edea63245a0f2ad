#include "sdk/qoz/reader/file_body_reader.hpp"
#include "sdk/qoz/reader/outputs.hpp"

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "tests/support/temp_dir.hpp"

namespace qoz::sdk {
namespace {

class FileBodyTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& data) { return dir_.write(name, data).string(); }

  // Reads the whole body; between the first and the second chunk runs `between`.
  std::expected<std::string, std::string> drain(RequestBody& body, std::function<void()> between = {}) {
    auto result = base::block_on(runtime_.executor(), [&]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      std::string out;
      bool first = true;
      for (;;) {
        auto chunk = co_await body.source->next();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return out;
        out.append((*chunk)->as_string_view());
        if (first && between) between();
        first = false;
      }
    }());
    return std::move(*result);
  }

  QozResult<RequestBody> open(const std::string& path, std::int64_t offset = 0, std::int64_t limit = -1) {
    auto opened = base::block_on(runtime_.executor(),
                                 open_file_body_at(path, offset, limit, runtime_.blocking_executor()));
    return std::move(*opened);
  }

  // Occupies the only blocking thread until the returned promise is set.
  std::promise<void> hold_blocking_thread() {
    std::promise<void> release;
    std::promise<void> started;
    auto started_future = started.get_future();
    held_ = runtime_.spawn_blocking(
        [released = release.get_future().share(), started = std::move(started)]() mutable {
          started.set_value();
          released.wait();
        });
    started_future.wait();
    return release;
  }

  // True once a task queued behind everything before it on the only worker has run.
  bool worker_is_free() {
    auto answer = runtime_.block_on([]() -> boost::asio::awaitable<int> { co_return 7; }());
    return answer && *answer == 7;
  }

  base::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1, .name = "file-body"}};
  test_support::TempDir dir_{"qoz-file-body"};
  base::JoinHandle<void> held_;
};

TEST_F(FileBodyTest, OffsetsAndOpenErrors) {
  const std::string data(200'000, 'x');
  const auto path = write("f", data);
  auto whole = open(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->length, 200'000);
  EXPECT_EQ(whole->kind, RequestBody::Kind::file);
  EXPECT_EQ(drain(*whole)->size(), 200'000U);

  auto tail = open(path, 199'990);
  EXPECT_EQ(drain(*tail)->size(), 10U);
  auto capped = open(path, 10, 5);
  EXPECT_EQ(capped->length, 5);
  EXPECT_EQ(drain(*capped)->size(), 5U);
  EXPECT_EQ(open(path, 200'000)->length, 0);

  EXPECT_EQ(open(path, -1).error().message(), "invalid offset for file stream");
  EXPECT_EQ(open(path, 200'001).error().message(), "offset exceeds file size");
  auto missing = open((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open file error");
  ASSERT_TRUE(missing.error().source());
  EXPECT_EQ(missing.error().source()->kind, QozErrorCause::Kind::io);
}

TEST_F(FileBodyTest, ShrinkFailsAndGrowthIsCut) {
  const std::string data(3 * kFileBodyChunk, 'a');
  const auto path = write("shrink", data);
  auto body = open(path);
  auto shrunk = drain(*body, [&] { std::filesystem::resize_file(path, kFileBodyChunk + 100); });
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error(),
            fmt::format("premature end, expected {}, actual {}", 3 * kFileBodyChunk, kFileBodyChunk + 100));

  // A body capped below the file (a part of it) names the file's length at opening when the file
  // ends early; shrunk to a length still past the cap, it sends the capped bytes.
  struct Shrink {
    std::uintmax_t shrunk_to;
    std::string expected;  // the error, or empty for a body of 50,000 bytes
  };
  for (const Shrink& c : {Shrink{30'000, "premature end, expected 100000, actual 30000"}, Shrink{60'000, ""}}) {
    const auto part_path = write("part", std::string(100'000, 'p'));
    auto part = open(part_path, 0, 50'000);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->length, 50'000);
    std::filesystem::resize_file(part_path, c.shrunk_to);
    auto sent = drain(*part);
    if (c.expected.empty()) {
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ(sent->size(), 50'000U);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), c.expected);
    }
  }

  const auto grow_path = write("grow", data);
  auto grow = open(grow_path);
  auto grown = drain(*grow, [&] { std::ofstream(grow_path, std::ios::app) << "more bytes"; });
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->size(), data.size());
}

TEST_F(FileBodyTest, ReadBodyLimited) {
  struct Case {
    std::size_t limit;
    std::string expected;
  };
  for (const Case& c : {Case{0, ""}, Case{4, "abcd"}, Case{5, "abcde"}, Case{100, "abcdefgh"}}) {
    auto source = http::make_chunks_source({http::Chunk::from_string("abcd"), http::Chunk::from_string("efgh")});
    std::string sink;
    auto n = base::block_on(runtime_.executor(), read_body_limited(*source, sink, c.limit));
    ASSERT_TRUE(n && *n) << c.limit;
    EXPECT_EQ(**n, c.expected.size());
    EXPECT_EQ(sink, c.expected);
  }
  // A body failing midway keeps what was appended.
  const auto path = write("short", std::string(2 * kFileBodyChunk, 's'));
  auto body = open(path);
  std::filesystem::resize_file(path, 10);
  std::string sink;
  auto n = base::block_on(runtime_.executor(), read_body_limited(*body->source, sink, 1 << 20));
  ASSERT_TRUE(n);
  ASSERT_FALSE(*n);
  EXPECT_EQ(sink.size(), 10U);
}

TEST_F(FileBodyTest, OpenAndReadsLeaveTheWorkerFree) {
  const auto path = write("held", std::string(100, 'q'));
  auto release_open = hold_blocking_thread();
  auto open_task = runtime_.spawn(open_file_body(path, runtime_.blocking_executor()));
  EXPECT_TRUE(worker_is_free());
  EXPECT_FALSE(open_task.is_finished());  // queued behind the held blocking thread
  release_open.set_value();
  auto opened = open_task.join_blocking();
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->length, 100);

  auto release_read = hold_blocking_thread();
  auto read_task = runtime_.spawn(
      [](std::unique_ptr<http::BodySource> source) -> boost::asio::awaitable<std::size_t> {
        auto chunk = co_await source->next();
        co_return chunk && *chunk ? (*chunk)->bytes.size() : 0;
      }(std::move((*opened)->source)));
  EXPECT_TRUE(worker_is_free());
  EXPECT_FALSE(read_task.is_finished());
  release_read.set_value();
  EXPECT_EQ(read_task.join_blocking(), 100U);
}

TEST_F(FileBodyTest, UnopenedBodyOpensBeforeSending) {
  const auto path = write("part", std::string(1000, 'p'));
  struct Case {
    std::int64_t offset, limit;
    bool set_length;
    std::string length_header;  // "<absent>" when none is set
    std::size_t sent;
  };
  for (const Case& c : {Case{0, -1, true, "1000", 1000}, Case{900, 500, true, "100", 100},
                        Case{0, 10, false, "<absent>", 10}}) {
    std::optional<RequestBody> body = unopened_file_body(path, c.offset, c.limit, c.set_length);
    QozRequest request;
    auto opened = base::block_on(runtime_.executor(),
                                 open_translated_file_body(body, request, runtime_.blocking_executor()));
    ASSERT_TRUE(opened && *opened) << c.offset;
    const auto it = request.header.find("Content-Length");
    EXPECT_EQ(it == request.header.end() ? "<absent>" : it->second, c.length_header);
    EXPECT_EQ(drain(*body)->size(), c.sent);
  }
  std::optional<RequestBody> past_end = unopened_file_body(path, 1001, -1, true);
  QozRequest request;
  auto refused = base::block_on(runtime_.executor(),
                                open_translated_file_body(past_end, request, runtime_.blocking_executor()));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message(), "offset exceeds file size");
}

}  // namespace
}  // namespace qoz::sdk
