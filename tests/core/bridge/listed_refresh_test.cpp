// The completion of incomplete listed entries over a fake HEAD: which entries are asked for, how
// the answer merges with the listing's marker verdict, the order and the window of a batch, and
// how a failed HEAD, a stopping scheduler or a vanished object ends up.
#include "core/bridge/listed_refresh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "base/task.hpp"

namespace qoz::fs::bridge {
namespace {

ListedEntry object(std::string key, bool complete, bool is_file = true) {
  ListedEntry e;
  e.key = std::move(key);
  e.attrs_complete = complete;
  e.not_directory = is_file;
  e.own_attrs = true;
  e.size = 7;
  return e;
}

ListedEntry prefix(std::string key) {
  ListedEntry e;
  e.key = std::move(key);
  e.is_common_prefix = true;
  return e;
}

// A HEAD per key: gone, failing, or described (size 100, a
// file, no marker verdict). A key with a gate waits for it to open. Every start and finish is
// recorded.
struct FakeHead {
  std::mutex mutex;
  std::set<std::string> gone;
  std::map<std::string, FsError> failing;
  std::map<std::string, std::shared_ptr<base::Semaphore>> gates;
  std::vector<std::string> started;
  std::set<std::string> finished;
  std::map<std::string, std::set<std::string>> finished_at_start;  // key -> finished when it started
  int in_flight = 0;
  int max_in_flight = 0;
  std::atomic<int> live{0};  // HEAD calls whose frames still exist
  std::shared_ptr<base::Channel<int>> starts = std::make_shared<base::Channel<int>>();  // one item a start

  // The gate's only permit, held by the caller: releasing it opens the gate.
  std::shared_ptr<base::SemaphorePermit> gate(const std::string& key) {
    auto g = std::make_shared<base::Semaphore>(1);
    gates[key] = g;
    return std::make_shared<base::SemaphorePermit>(base::Semaphore::try_acquire_owned(g).value());
  }

  ListedHead head() {
    return [this](std::string key) -> boost::asio::awaitable<ListedHeadAnswer> {
      // An aborted call takes a while to unwind, as a real HEAD dropping its request would.
      struct Live {
        std::atomic<int>& count;
        bool answered = false;
        explicit Live(std::atomic<int>& c) : count(c) { ++count; }
        ~Live() {
          if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          --count;
        }
      } alive(live);
      std::shared_ptr<base::Semaphore> g;
      {
        std::lock_guard lock(mutex);
        started.push_back(key);
        finished_at_start[key] = finished;
        max_in_flight = std::max(max_in_flight, ++in_flight);
        if (auto it = gates.find(key); it != gates.end()) g = it->second;
      }
      (void)starts->try_send(1);
      if (g) (void)co_await base::Semaphore::acquire_owned(g);
      alive.answered = true;
      std::lock_guard lock(mutex);
      --in_flight;
      finished.insert(key);
      if (auto it = failing.find(key); it != failing.end()) co_return std::unexpected(it->second);
      if (gone.contains(key)) co_return std::optional<ListedEntry>{};
      ListedEntry e = object(key, true, true);
      e.size = 100;
      co_return std::optional<ListedEntry>(std::move(e));
    };
  }
};

std::vector<std::string> keys_of(const std::vector<ListedEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key);
  return out;
}

class ListedRefreshTest : public ::testing::Test {
 protected:
  FakeHead fake_;
  base::Runtime runtime_{{.worker_threads = 2, .name = "listed-refresh"}};

  std::expected<std::vector<ListedEntry>, FsError> run(std::vector<ListedEntry> entries, std::size_t limit) {
    return runtime_.block_on(refresh_listed_attrs(runtime_.executor(), std::move(entries), limit, fake_.head()))
        .value();
  }
};

TEST_F(ListedRefreshTest, OnlyIncompleteObjectsAreAskedForAndOrderIsKept) {
  std::vector<ListedEntry> entries{object("d/a", true), object("d/b", false), prefix("d/p/"), object("d/c", false),
                                   object("d/e", true)};
  entries[4].attrs_complete = true;
  auto got = run(entries, entries.size());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(keys_of(*got), (std::vector<std::string>{"d/a", "d/b", "d/p/", "d/c", "d/e"}));
  EXPECT_EQ(std::set<std::string>(fake_.started.begin(), fake_.started.end()), (std::set<std::string>{"d/b", "d/c"}));
  EXPECT_EQ((*got)[0].size, 7);    // complete: as listed
  EXPECT_EQ((*got)[1].size, 100);  // refreshed by its HEAD
  EXPECT_EQ((*got)[3].size, 100);

  EXPECT_TRUE(run({}, 0).value().empty());
  EXPECT_EQ(fake_.started.size(), 2u);  // an empty page asks for nothing
}

TEST_F(ListedRefreshTest, VanishedObjectsAreLeftOut) {
  fake_.gone = {"d/b"};
  auto got = run({object("d/a", false), object("d/b", false), object("d/c", false)}, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(keys_of(*got), (std::vector<std::string>{"d/a", "d/c"}));
}

TEST_F(ListedRefreshTest, ListedMarkerVerdictSurvivesAHeadWithoutOne) {
  struct Case {
    bool listed_marker;
    bool listed_is_file;
    bool want_file;
    std::int64_t want_size;
    bool want_marker;
  };
  for (const Case c : {Case{true, false, false, 0, true}, Case{true, true, true, 100, true},
                       Case{false, false, true, 100, false}}) {
    ListedEntry e = object("d/x", false, c.listed_is_file);
    e.marker_known = c.listed_marker;
    auto got = run({e}, 1);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].not_directory, c.want_file);
    EXPECT_EQ((*got)[0].size, c.want_size);
    EXPECT_EQ((*got)[0].marker_known, c.want_marker);
  }
  // A HEAD with its own verdict stands as it came.
  ListedEntry listed = object("d/x", false, false);
  listed.marker_known = true;
  ListedEntry described = object("d/x", true, true);
  described.marker_known = true;
  described.size = 5;
  const ListedEntry merged = merge_listed_head(listed, described);
  EXPECT_TRUE(merged.not_directory);
  EXPECT_EQ(merged.size, 5);
}

TEST_F(ListedRefreshTest, LimitOneRunsTheHeadsOneAfterAnotherInOrder) {
  auto got = run({object("d/a", false), object("d/b", false), object("d/c", false)}, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(fake_.started, (std::vector<std::string>{"d/a", "d/b", "d/c"}));
  EXPECT_EQ(fake_.max_in_flight, 1);
  EXPECT_EQ(fake_.finished_at_start["d/c"], (std::set<std::string>{"d/a", "d/b"}));
}

TEST_F(ListedRefreshTest, ASlowFirstHeadHoldsTheWindow) {
  // Limit 2: b answers at once but keeps its slot until a is delivered, so c starts only after a.
  auto gate_a = fake_.gate("d/a");
  auto batch = base::spawn(runtime_.executor(),
                           refresh_listed_attrs(runtime_.executor(),
                                                {object("d/a", false), object("d/b", false), object("d/c", false)}, 2,
                                                fake_.head()));
  runtime_.block_on([](std::shared_ptr<base::Channel<int>> starts) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) (void)co_await starts->recv();
  }(fake_.starts));
  {
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(std::set<std::string>(fake_.started.begin(), fake_.started.end()),
              (std::set<std::string>{"d/a", "d/b"}));
  }
  gate_a->release();
  auto got = runtime_.block_on(batch.join()).value().value();
  ASSERT_TRUE(got);
  EXPECT_EQ(keys_of(*got), (std::vector<std::string>{"d/a", "d/b", "d/c"}));
  EXPECT_TRUE(fake_.finished_at_start["d/c"].contains("d/a"));
  EXPECT_EQ(fake_.max_in_flight, 2);
}

// A failed HEAD is asked once and its error is the batch's answer, whatever the error.
TEST_F(ListedRefreshTest, AFailingHeadEndsTheBatchWithItsError) {
  const std::pair<const char*, FsError> cases[] = {
      {"refused", FsError::errno_value(err::eacces)},
      {"service error", FsError::errno_value(err::eio)},
      {"connection failure", FsError::internal("NC client error: reset")},
      {"racing local change", FsError::errno_value(err::eagain)},
  };
  for (const auto& [what, error] : cases) {
    SCOPED_TRACE(what);
    FakeHead fake;
    fake.failing.emplace("d/b", error);
    auto got = runtime_.block_on(refresh_listed_attrs(runtime_.executor(),
                                                      {object("d/a", false), object("d/b", false), object("d/c", false)},
                                                      3, fake.head()))
                   .value();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
    EXPECT_EQ(std::count(fake.started.begin(), fake.started.end(), "d/b"), 1);
  }
}

TEST_F(ListedRefreshTest, AStoppingSchedulerEndsTheBatchAtTheFirstEntryInOrder) {
  // Limit 5: c is refused (the scheduler is stopping) at once while a still runs; the batch waits
  // for a and b, then answers c's error, and the HEADs still waiting (d) are abandoned.
  auto gate_a = fake_.gate("d/a");
  auto gate_d = fake_.gate("d/d");
  fake_.failing.emplace("d/c", FsError::errno_value(err::eintr));
  auto batch = base::spawn(runtime_.executor(),
                           refresh_listed_attrs(runtime_.executor(),
                                                {object("d/a", false), object("d/b", false), object("d/c", false),
                                                 object("d/d", false)},
                                                5, fake_.head()));
  runtime_.block_on([](std::shared_ptr<base::Channel<int>> starts) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) (void)co_await starts->recv();
  }(fake_.starts));
  EXPECT_FALSE(batch.is_finished());  // a is still running
  gate_a->release();
  auto got = runtime_.block_on(batch.join()).value().value();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FsError::errno_value(err::eintr));
  EXPECT_EQ(fake_.live.load(), 0);  // d's aborted HEAD has ended before the batch answered
  std::lock_guard lock(fake_.mutex);
  EXPECT_FALSE(fake_.finished.contains("d/d"));  // not waited for: its gate never opened
}

TEST_F(ListedRefreshTest, EarlierFailureWinsOverALaterOne) {
  fake_.failing.emplace("d/a", FsError::errno_value(err::eintr));
  fake_.failing.emplace("d/c", FsError::errno_value(err::ecanceled));
  auto got = run({object("d/a", false), object("d/b", false), object("d/c", false)}, 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FsError::errno_value(err::eintr));
}

}  // namespace
}  // namespace qoz::fs::bridge
