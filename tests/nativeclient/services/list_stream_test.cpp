#include "nativeclient/services/list_stream.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <set>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "listing_backend.hpp"
#include "nativeclient/read/read_stream.hpp"
#include "recording_metrics.hpp"

namespace qoz::nc {
namespace {

using testing::ListingBackend;

class ListStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCore> core() {
    auto core = std::make_shared<ClientCore>();
    core->backend = backend;
    core->metrics = metrics;
    core->executor = runtime.executor();
    core->blocking = runtime.blocking_executor();
    return core;
  }
  std::shared_ptr<ListStream> stream(ListStreamOptions options) {
    return std::make_shared<ListStream>(core(), std::move(options));
  }
  UniResult<std::optional<ListPage>> next(ListStream& s) { return runtime.block_on(s.next()).value(); }
  std::vector<std::string> keys_of(const ListPage& page) {
    std::vector<std::string> out;
    for (const auto& o : page.objects) out.push_back(o.key);
    return out;
  }

  base::Runtime runtime{{.worker_threads = 2, .name = "list"}};
  std::shared_ptr<ListingBackend> backend = std::make_shared<ListingBackend>();
  std::shared_ptr<testing::RecordingMetrics> metrics = std::make_shared<testing::RecordingMetrics>();
};

TEST_F(ListStreamTest, FlatListingPagesInKeyOrderThenEnds) {
  for (int i = 0; i < 2500; ++i) backend->keys.insert(fmt::format("k{:05}", i));
  auto s = stream({.bucket = "b", .prefix = "", .max_keys = 1000});
  std::vector<std::size_t> sizes;
  std::string previous;
  for (;;) {
    auto page = next(*s);
    ASSERT_TRUE(page) << page.error().to_string();
    if (!*page) break;
    EXPECT_FALSE((*page)->common_prefixes);
    for (const auto& o : (*page)->objects) {
      EXPECT_LT(previous, o.key);
      previous = o.key;
    }
    sizes.push_back((*page)->objects.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_FALSE(*next(*s));  // still nothing, and no request
  EXPECT_EQ(backend->requests(), 3);
  runtime.block_on(s->close());
}

TEST_F(ListStreamTest, EmptyListingYieldsOneEmptyPage) {
  base::log::LogCapture capture("info");
  auto s = stream({.bucket = "b", .prefix = "none/"});
  auto page = next(*s);
  ASSERT_TRUE(page && *page);
  EXPECT_TRUE((*page)->objects.empty());
  EXPECT_FALSE(*next(*s));
  runtime.block_on(s->close());
  EXPECT_EQ(capture.count("[list_stream] background list started, bucket:b, prefix: none/, id: "), 1u);
  EXPECT_EQ(capture.count("total count: 0, request count: 1, request_cost: "), 1u);
  EXPECT_EQ(capture.with_target("audit").size(), 2u);
}

// A request's cost is its call's own duration, truncated to whole milliseconds before it is summed.
TEST_F(ListStreamTest, RequestCostSumsEachCallsWholeMilliseconds) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  struct Case {
    int keys;
    std::chrono::microseconds call_time;
    std::string_view finished;
  };
  const Case cases[] = {
      {3, std::chrono::microseconds(1900), "request count: 3, request_cost: 3 ms,"},
      {10, std::chrono::microseconds(900), "request count: 10, request_cost: 0 ms,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finished);
    base::log::LogCapture capture("info");
    backend = std::make_shared<ListingBackend>();
    for (int i = 0; i < c.keys; ++i) backend->keys.insert(fmt::format("k{:02}", i));
    backend->clock = &vclock;
    backend->call_time = c.call_time;
    auto s = stream({.bucket = "b", .max_keys = 1});
    for (int i = 0; i < c.keys; ++i) ASSERT_TRUE(next(*s));
    EXPECT_FALSE(*next(*s));
    runtime.block_on(s->close());
    EXPECT_EQ(capture.count(c.finished), 1u);
  }
}

TEST_F(ListStreamTest, RecursiveListingDescendsBreadthFirst) {
  backend->keys = {"a/x", "a/b/y", "a/b/c/z", "a/d/w"};
  auto s = stream({.bucket = "b", .prefix = "a/", .delimiter = "/", .recursive = true});
  EXPECT_FALSE(runtime.block_on(s->current_prefix()).value());
  struct Want {
    std::vector<std::string> keys;
    std::optional<std::vector<std::string>> prefixes;
    std::string current;
  };
  const std::vector<Want> wants = {
      {{"a/x"}, std::vector<std::string>{"a/b/", "a/d/"}, "a/"},
      {{"a/b/y"}, std::vector<std::string>{"a/b/c/"}, "a/b/"},
      {{"a/d/w"}, std::nullopt, "a/d/"},
      {{"a/b/c/z"}, std::nullopt, "a/b/c/"},
  };
  for (const auto& want : wants) {
    auto page = next(*s);
    ASSERT_TRUE(page && *page);
    EXPECT_EQ(keys_of(**page), want.keys);
    EXPECT_EQ((*page)->common_prefixes, want.prefixes);
    EXPECT_EQ(runtime.block_on(s->current_prefix()).value(), want.current);
  }
  EXPECT_FALSE(*next(*s));
  // Every later prefix starts without a token and without start_after.
  for (const auto& seen : backend->seen()) EXPECT_TRUE(seen.token.empty() && seen.start_after.empty());
  runtime.block_on(s->close());
}

// The lister's own items: each carries its prefix and the token it was asked with; with one
// read permit a page goes out one object per piece, and only the piece that empties the page
// carries its common prefixes and can end the listing.
TEST_F(ListStreamTest, PagerItemsCarryPrefixTokenAndPieces) {
  backend->keys = {"p/a", "p/b", "p/c", "p/d/x"};
  auto c = core();
  std::vector<std::string> opened;
  ListStreamOptions options{.bucket = "b", .prefix = "p/", .max_keys = 2, .delimiter = "/"};
  options.open_object = [&opened, c](const std::string& bucket, const std::string& key, const UniObjectMeta&,
                                     ReadStreamFlags) {
    opened.push_back(key);
    ReadStreamConfig config;
    config.bucket = bucket;
    config.key = key;
    return open_object_read_stream(c, std::move(config));
  };
  auto channel = std::make_shared<base::Channel<ListPageMessage>>(10);
  ASSERT_TRUE(runtime.block_on(run_background_list(c, options, channel, new_shared_semaphore(1))));
  struct Item {
    bool last;
    std::vector<std::string> keys;
    std::string prefix, token;
    std::optional<std::size_t> prefixes;
    auto operator<=>(const Item&) const = default;
  };
  std::vector<Item> items;
  for (;;) {
    auto message = channel->try_recv();
    if (!message) break;
    ASSERT_TRUE(message->result) << message->result.error().to_string();
    auto& page = *message->result;
    Item item{message->last, {}, page.prefix, page.continuation_token, std::nullopt};
    for (const auto& o : page.objects) item.keys.push_back(o.key);
    if (page.common_prefixes) item.prefixes = page.common_prefixes->size();
    ASSERT_TRUE(page.object_results);
    EXPECT_EQ(page.object_results->size(), page.objects.size());
    for (auto& stream : *page.object_results) runtime.block_on(stream->close());
    items.push_back(std::move(item));
  }
  const std::vector<Item> want = {
      {false, {"p/a"}, "p/", "", std::nullopt},
      {false, {"p/b"}, "p/", "", std::nullopt},
      {true, {"p/c"}, "p/", "p/b", 1u},
  };
  EXPECT_EQ(items, want);
  EXPECT_EQ(opened, (std::vector<std::string>{"p/a", "p/b", "p/c"}));
}

TEST_F(ListStreamTest, LevelListingWithoutRecursionKeepsPrefixesAsRecords) {
  backend->keys = {"a/x", "a/b/y"};
  auto s = stream({.bucket = "b", .prefix = "a/", .delimiter = "/"});
  auto raw = runtime.block_on(s->next_page()).value();
  ASSERT_TRUE(raw && *raw);
  ASSERT_TRUE((*raw)->common_prefixes);
  EXPECT_EQ((*raw)->common_prefixes->at(0).prefix, "a/b/");
  EXPECT_FALSE(*next(*s));
  EXPECT_EQ(backend->requests(), 1);
  runtime.block_on(s->close());
}

TEST_F(ListStreamTest, FailureComesAfterEarlierPagesAndStays) {
  base::log::LogCapture capture("info");
  for (int i = 0; i < 10; ++i) backend->keys.insert(fmt::format("k{}", i));
  backend->faults[3] = ListingBackend::Fault::fail;
  auto s = stream({.bucket = "b", .max_keys = 2});
  EXPECT_TRUE(next(*s));
  EXPECT_TRUE(next(*s));
  for (int i = 0; i < 2; ++i) {
    auto failed = next(*s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status_code(), 500);
  }
  runtime.block_on(s->close());
  EXPECT_EQ(backend->requests(), 3);
  EXPECT_EQ(capture.count("[list_stream] list objects in bucket b failed, status_code: 500"), 1u);
  EXPECT_EQ(capture.count("request count: 3,"), 1u);
}

TEST_F(ListStreamTest, TruncatedPageWithoutTokenIsAnErrorNotARestart) {
  for (int i = 0; i < 10; ++i) backend->keys.insert(fmt::format("k{}", i));
  backend->faults[2] = ListingBackend::Fault::truncated_without_token;
  auto s = stream({.bucket = "b", .max_keys = 3});
  EXPECT_TRUE(next(*s));
  auto cut = next(*s);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("truncated page without a continuation token"), std::string::npos);
  EXPECT_FALSE(next(*s));
  runtime.block_on(s->close());
  EXPECT_EQ(backend->requests(), 2);
}

TEST_F(ListStreamTest, CloseBeforeStartRefusesLaterRequests) {
  auto s = stream({.bucket = "b"});
  runtime.block_on(s->close());
  runtime.block_on(s->close());
  auto refused = next(*s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ListStream is closed");
  EXPECT_EQ(backend->requests(), 0);
}

TEST_F(ListStreamTest, CloseWhileTheListerWaitsOnAFullChannel) {
  base::log::LogCapture capture("warn");
  for (int i = 0; i < 10; ++i) backend->keys.insert(fmt::format("k{}", i));
  auto s = stream({.bucket = "b", .max_keys = 2, .page_channel_capacity = 1});
  ASSERT_TRUE(next(*s));                     // page 1
  ASSERT_TRUE(backend->wait_for_requests(3));  // page 2 queued, page 3 waits in its send
  runtime.block_on(s->close());
  EXPECT_EQ(capture.count("[list_stream] send on closed channel! bucket: b"), 1u);
  auto queued = next(*s);
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ(keys_of(**queued), (std::vector<std::string>{"k2", "k3"}));
  auto gone = next(*s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no next page error");
  EXPECT_FALSE(*next(*s));
  EXPECT_EQ(backend->requests(), 3);
}

TEST_F(ListStreamTest, TimedListingIsAccountedWithoutKey) {
  base::log::LogCapture capture("debug");
  backend->keys = {"k"};
  auto s = stream({.bucket = "b"});
  ASSERT_TRUE(next(*s));
  runtime.block_on(s->close());
  EXPECT_EQ(metrics->names(), (std::vector<std::string>{"uniclient.req.succeed", "uniclient.req.latency"}));
  EXPECT_EQ(capture.count("list_objects for bucket b, request_id req-1, headers {}"), 1u);
}

TEST(ListPartition, FiltersObjectsInTwoStagesAcrossPages) {
  std::int64_t counters[4] = {0, 0, 0, 0};
  ListPartition p{2, 1, 2, 0};  // odd positions, then every other of those
  std::vector<std::string> kept;
  for (int page = 0; page < 2; ++page) {
    UniListObjectsOutput answer;
    for (int i = 0; i < 4; ++i) {
      UniObjectMeta meta;
      meta.key = fmt::format("{}", page * 4 + i);
      answer.contents.push_back(std::move(meta));
    }
    std::vector<UniObjectMeta> objects;
    std::vector<UniCommonPrefix> prefixes;
    build_list_page(answer, p, counters, objects, prefixes);
    for (const auto& o : objects) kept.push_back(o.key);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"1", "5"}));
  EXPECT_EQ(counters[0], 8);
  EXPECT_EQ(counters[1], 4);
}

}  // namespace
}  // namespace qoz::nc

namespace qoz::nc {
namespace {

// Reference model: for random key sets, page sizes and listing modes, the stream yields exactly
// what a direct walk of the key set yields (flat: every key under the prefix in order; recursive
// with "/": every key and every folder below the prefix, each once).
TEST_F(ListStreamTest, MatchesTheModelListingForRandomTrees) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    backend->keys.clear();
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      std::string key = "p/";
      const int depth = static_cast<int>(rng() % 3);
      for (int d = 0; d < depth; ++d) key += fmt::format("d{}/", rng() % 3);
      key += fmt::format("f{}", rng() % 20);
      backend->keys.insert(key);
    }
    backend->keys.insert("q/outside");
    const std::int64_t max_keys = 1 + static_cast<std::int64_t>(rng() % 7);
    const bool recursive = rng() % 2;

    std::vector<std::string> model;
    std::set<std::string> folders;
    for (const auto& key : backend->keys) {
      if (!key.starts_with("p/")) continue;
      model.push_back(key);
      for (auto slash = key.find('/', 2); slash != std::string::npos; slash = key.find('/', slash + 1)) {
        folders.insert(key.substr(0, slash + 1));
      }
    }
    std::vector<std::string> got;
    ListStreamOptions options{.bucket = "b", .prefix = "p/", .max_keys = max_keys};
    if (recursive) {
      options.delimiter = "/";
      options.recursive = true;
    }
    auto s = stream(options);
    std::set<std::string> got_folders;
    for (;;) {
      auto page = next(*s);
      ASSERT_TRUE(page) << "seed " << seed;
      if (!*page) break;
      for (const auto& o : (*page)->objects) got.push_back(o.key);
      if ((*page)->common_prefixes) {
        for (const auto& p : *(*page)->common_prefixes) EXPECT_TRUE(got_folders.insert(p).second) << "seed " << seed;
      }
    }
    runtime.block_on(s->close());
    if (recursive) {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got_folders, folders) << "seed " << seed;
    }
    EXPECT_EQ(got, model) << "seed " << seed << " max_keys " << max_keys << " recursive " << recursive;
  }
}

}  // namespace
}  // namespace qoz::nc
