// The upload task of a write stream driven directly with hand-made generations against
// qoz-emulator: how part tasks and appends take and give back their upload permits.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>

#include "nativeclient/write/stream_state.hpp"
#include "tests/base/toolkit_test_support.hpp"
#include "tests/nativeclient/write/write_fixture.hpp"

namespace qoz::nc::write::testing {
namespace {

// Stages the generation's only part, the four bytes "tail" in a file at `path`, and closes its
// channel: the upload task then has exactly one file part to send.
bool stage_one_file_part(Generation& g, const std::filesystem::path& path) {
  std::ofstream(path) << "tail";
  StagedPart part;
  part.end = 4;
  part.sequence = 1;
  part.data = TempFile(path.string(), nullptr, 0);
  if (!g.store->channel().try_send(std::move(part))) return false;
  g.store->close_channel();
  return true;
}

// A part task holds its permit for its own part only and gives it back when it ends. Two streams
// whose own permit is taken share a client-wide limiter of one permit: their parts take turns in
// the order their upload tasks asked, rather than one stream keeping the permit for every part it
// has waiting.
TEST_F(WriteStreamTest, PartsOfStreamsSharingOnePermitTakeTurns) {
  constexpr std::int64_t kParts = 4;
  ASSERT_TRUE(emu_->put_object("bkt", "src", pattern(kParts * kPartSize)));
  // Upload tasks and part tasks run on this loop, one handler at a time, so that the tasks queue
  // for the permit in the order they are started; the requests run on the fixture's runtime.
  auto& loop = new_loop();
  auto work = boost::asio::make_work_guard(loop);
  auto client = std::make_shared<ClientCore>(*core());
  client->executor = loop.get_executor();
  auto limiter = new_shared_semaphore(1);
  auto held = base::Semaphore::try_acquire_owned(limiter).value();

  struct Stream {
    Generation g;
    OwnedPermit own;
    base::JoinHandle<void> task;
  };
  std::vector<Stream> streams;
  for (const std::string key : {"a", "b"}) {
    Generation g;
    g.shared = std::make_shared<WriteStreamShared>();
    g.shared->client = client;
    g.shared->target.bucket = "bkt";
    g.shared->target.key = key;
    auto created = runtime_.block_on(backend_->create_multipart_upload("bkt", key, {}, std::nullopt)).value();
    ASSERT_TRUE(created) << created.error().to_string();
    g.shared->upload_id.store(created->upload_id);
    g.part_queue = std::make_shared<PartQueue>(kPartSize);
    g.store = std::make_shared<Store>(StoreOptions{.part_size = kPartSize}, std::nullopt);
    g.upload_permits = new_shared_semaphore(1);
    g.shared_upload_limiter = limiter;
    g.finish_signal = std::make_shared<FinishSignal>();
    // The stream's own permit is busy (as with an upload of its own still running): every part
    // needs the shared one.
    auto own = base::Semaphore::try_acquire_owned(g.upload_permits).value();
    for (std::int64_t n = 1; n <= kParts; ++n) {
      StagedPart part;
      part.offset = (n - 1) * kPartSize;
      part.end = n * kPartSize;
      part.sequence = static_cast<std::uint64_t>(n);
      part.data = CopyRange{"src", part.offset, part.end - 1};
      ASSERT_TRUE(g.store->channel().try_send(std::move(part)));
    }
    g.store->close_channel();
    auto task = base::spawn(loop.get_executor(), upload_task(g));
    loop.poll();  // the task has taken its first part and waits for the permit
    streams.push_back({std::move(g), std::move(own), std::move(task)});
  }
  held.release();
  while (!streams[0].task.is_finished() || !streams[1].task.is_finished()) loop.run_one();

  std::vector<std::string> order;
  for (const auto& r : emu_->requests()) {
    if (r.operation != "UploadPartCopy") continue;
    const auto at = r.target.find("partNumber=");
    ASSERT_NE(at, std::string::npos) << r.target;
    order.push_back(r.key + r.target.substr(at + 11, 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "b3", "a4", "b4"}));
  for (const auto& s : streams) {
    ASSERT_TRUE(s.g.shared->uploaded_parts);
    EXPECT_EQ(s.g.shared->uploaded_parts->size(), static_cast<std::size_t>(kParts));
  }
  EXPECT_EQ(base::testing::free_permits(limiter), 1u);
}

// An appending stream whose permits are all taken waits for one; an abort meanwhile releases the
// part (its staged file is deleted) and nothing is appended, even once the permits come free.
TEST_F(WriteStreamTest, AnAbortWhileAnAppendWaitsForItsPermitAppendsNothing) {
  for (const bool shared_limiter : {false, true}) {
    SCOPED_TRACE(shared_limiter ? "with the client-wide limiter" : "stream permits only");
    auto& loop = new_loop();
    auto work = boost::asio::make_work_guard(loop);
    auto client = std::make_shared<ClientCore>(*core());
    client->executor = loop.get_executor();

    Generation g;
    g.shared = std::make_shared<WriteStreamShared>();
    g.shared->client = client;
    g.shared->target.bucket = "bkt";
    g.shared->target.key = "appended";
    g.shared->append_mode.store(1);
    g.part_queue = std::make_shared<PartQueue>(kPartSize);
    g.store = std::make_shared<Store>(StoreOptions{.part_size = kPartSize}, std::nullopt);
    g.upload_permits = new_shared_semaphore(1);
    g.finish_signal = std::make_shared<FinishSignal>();
    std::vector<OwnedPermit> held;
    held.push_back(base::Semaphore::try_acquire_owned(g.upload_permits).value());
    if (shared_limiter) {
      g.shared_upload_limiter = new_shared_semaphore(1);
      held.push_back(base::Semaphore::try_acquire_owned(g.shared_upload_limiter).value());
    }

    const auto path = temp_ / fmt::format("part-{}", shared_limiter);
    ASSERT_TRUE(stage_one_file_part(g, path));

    auto task = base::spawn(loop.get_executor(), upload_task(g));
    loop.poll();  // the append waits for a permit
    ASSERT_FALSE(task.is_finished());
    ASSERT_TRUE(g.shared->abort_quietly("stream dropped"));
    held.clear();  // a permit is free again: a missed abort would send the part now
    while (!task.is_finished()) loop.run_one();

    std::size_t appends = 0;
    for (const auto& r : emu_->requests()) appends += r.operation == "AppendObject";
    EXPECT_EQ(appends, 0u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(g.shared->request_count.load(), 0u);
    EXPECT_EQ(base::testing::free_permits(g.upload_permits), 1u);
  }
}

// A request is counted once it has ended and before its part's staged file is deleted, so that
// the deletion's time is not the request's. The loop runs the deletion as a handler of its own:
// when the file is gone, the request has been counted. Each way a part goes out, in turn.
TEST_F(WriteStreamTest, ARequestIsCountedBeforeItsStagedFileIsDeleted) {
  enum class Way { put, part, append };
  struct Case {
    Way way;
    std::string key;
    std::string operation;
  };
  for (const Case& c : {Case{Way::put, "alone", "PutObject"}, Case{Way::part, "multipart", "UploadPart"},
                        Case{Way::append, "appended", "AppendObject"}}) {
    SCOPED_TRACE(c.operation);
    auto& loop = new_loop();
    auto work = boost::asio::make_work_guard(loop);
    auto client = std::make_shared<ClientCore>(*core());
    client->executor = loop.get_executor();
    client->blocking = loop.get_executor();

    Generation g;
    g.shared = std::make_shared<WriteStreamShared>();
    g.shared->client = client;
    g.shared->target.bucket = "bkt";
    g.shared->target.key = c.key;
    g.part_queue = std::make_shared<PartQueue>(kPartSize);
    g.store = std::make_shared<Store>(StoreOptions{.part_size = kPartSize}, std::nullopt);
    g.upload_permits = new_shared_semaphore(1);
    g.finish_signal = std::make_shared<FinishSignal>();
    switch (c.way) {
      case Way::put:  // the stream was closed after its only part
        g.part_queue->sent_parts.store(1);
        g.finish_signal->signal_finish(2);
        break;
      case Way::part: {
        auto created = runtime_.block_on(backend_->create_multipart_upload("bkt", c.key, {}, std::nullopt)).value();
        ASSERT_TRUE(created) << created.error().to_string();
        g.shared->upload_id.store(created->upload_id);
        break;
      }
      case Way::append:
        g.shared->append_mode.store(1);
        break;
    }

    const auto path = temp_ / c.key;
    ASSERT_TRUE(stage_one_file_part(g, path));
    emu_->clear_requests();

    auto task = base::spawn(loop.get_executor(), upload_task(g));
    std::optional<std::uint32_t> counted_at_deletion;
    while (!task.is_finished()) {
      loop.run_one();
      if (!counted_at_deletion && !fs::exists(path)) counted_at_deletion = g.shared->request_count.load();
    }
    EXPECT_EQ(counted_at_deletion, 1u);
    EXPECT_EQ(g.shared->request_count.load(), 1u);
    EXPECT_EQ(count(c.operation), 1u);
    EXPECT_FALSE(g.shared->has_abort_reason()) << g.shared->load_abort_reason();
  }
}

}  // namespace
}  // namespace qoz::nc::write::testing
