// ListObjectsType2Pager: pages in order with the next one asked for ahead, over real HTTP against
// qoz-emulator, and its ordering rules with a page call the test holds back.
#include "sdk/qoz/asynchronous/list_pager.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/notify.hpp"
#include "base/race.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/timeout.hpp"
#include "emulator/emulator.hpp"
#include "tests/support/qoz_emulator_client.hpp"

namespace qoz::sdk {
namespace {

namespace asio = boost::asio;

// Every page of a listing, or the error that ended it with what came before.
struct Drained {
  std::vector<ListObjectsType2Output> pages;
  std::optional<QozError> error;
  std::optional<QozError> error_again;  // the call after the error
};

asio::awaitable<Drained> drain(ListObjectsType2Pager& pager) {
  Drained out;
  for (;;) {
    auto page = co_await pager.next();
    if (!page) {
      out.error = page.error();
      auto again = co_await pager.next();
      if (!again) out.error_again = again.error();
      co_return out;
    }
    if (!*page) co_return out;
    out.pages.push_back(std::move(**page));
  }
}

class ListPagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emu = test_support::start_qoz_emulator({"bkt"}, {});
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    QozClientOptions o = test_support::qoz_client_options(*emu_, runtime_.executor());
    o.config.max_retries = 0;
    auto c = test_support::build_loopback_client(std::move(o));
    ASSERT_TRUE(c) << c.error().to_string();
    client_ = *c;
  }

  void TearDown() override {
    if (client_) (void)base::block_on(runtime_.executor(), client_->close());
  }

  Drained list(ListObjectsType2Input in) {
    auto run = [](std::shared_ptr<QozSdkClient> client, ListObjectsType2Input first) -> asio::awaitable<Drained> {
      ListObjectsType2Pager pager(std::move(client), std::move(first));
      co_return co_await drain(pager);
    };
    auto r = base::block_on(runtime_.executor(), run(client_, std::move(in)));
    EXPECT_TRUE(r);
    return r ? std::move(*r) : Drained{};
  }

  std::vector<std::string> listing_tokens() const {
    std::vector<std::string> tokens;
    for (const auto& r : emu_->requests()) {
      if (r.operation != "ListObjectsType2") continue;
      const auto at = r.target.find("continuation-token=");
      tokens.push_back(at == std::string::npos ? "" : r.target.substr(at + 19, r.target.find('&', at) - at - 19));
    }
    return tokens;
  }

  base::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1, .name = "pager-test"}};
  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<QozSdkClient> client_;
};

TEST_F(ListPagerTest, PagesComeInOrderAsThePlainCallAnswersThem) {
  for (int i = 0; i < 950; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("d/{:04}", i), "x"));
  ASSERT_TRUE(emu_->put_object("bkt", "d/sub/x", "y"));
  ListObjectsType2Input in;
  in.bucket = "bkt";
  in.prefix = "d/";
  in.delimiter = "/";
  in.max_keys = 100;
  emu_->clear_requests();
  Drained drained = list(in);
  ASSERT_FALSE(drained.error) << drained.error->to_string();
  ASSERT_EQ(drained.pages.size(), 10U);
  // One request per page, each with the token of the page before it: nothing asked twice, and
  // nothing past the last page.
  const auto tokens = listing_tokens();
  ASSERT_EQ(tokens.size(), 10U);
  EXPECT_EQ(tokens[0], "");

  ListObjectsType2Input plain = in;
  for (std::size_t i = 0; i < drained.pages.size(); ++i) {
    const auto& page = drained.pages[i];
    auto expected = base::block_on(runtime_.executor(), list_objects_type2(*client_, plain));
    ASSERT_TRUE(expected && *expected) << i;
    const auto& want = **expected;
    EXPECT_EQ(page.continuation_token, plain.continuation_token) << i;
    EXPECT_EQ(page.is_truncated, want.is_truncated) << i;
    EXPECT_EQ(page.next_continuation_token, want.next_continuation_token) << i;
    ASSERT_EQ(page.contents.size(), want.contents.size()) << i;
    for (std::size_t k = 0; k < page.contents.size(); ++k) {
      EXPECT_EQ(page.contents[k].key, want.contents[k].key);
      EXPECT_EQ(page.contents[k].etag, want.contents[k].etag);
      EXPECT_EQ(page.contents[k].last_modified, want.contents[k].last_modified);
    }
    ASSERT_EQ(page.common_prefixes.size(), want.common_prefixes.size()) << i;
    for (std::size_t k = 0; k < page.common_prefixes.size(); ++k) {
      EXPECT_EQ(page.common_prefixes[k].prefix, want.common_prefixes[k].prefix);
    }
    if (i + 1 < drained.pages.size()) {
      EXPECT_EQ(tokens[i + 1], page.next_continuation_token) << i;
    }
    plain.continuation_token = want.next_continuation_token;
  }
  EXPECT_FALSE(drained.pages.back().is_truncated);
}

// A listing begun on a loop that only runs for the first page (a thread driving one step): the
// pages asked for ahead run on the client's executor, so the rest of the listing comes through
// once that loop has stopped running.
TEST_F(ListPagerTest, PagesAskedForAheadDoNotStayOnTheFirstCallersLoop) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("p/{}", i), "x"));
  ListObjectsType2Input in;
  in.bucket = "bkt";
  in.prefix = "p/";
  in.max_keys = 1;
  auto pager = std::make_shared<ListObjectsType2Pager>(client_, in);
  {
    asio::io_context loop(1);
    auto first = base::spawn(loop.get_executor(), pager->next());
    while (!first.is_finished()) loop.run_one();
    auto page = first.join_blocking();
    ASSERT_TRUE(page && *page && **page);
    ASSERT_EQ((**page)->contents.size(), 1U);
    EXPECT_EQ((**page)->contents[0].key, "p/0");
  }
  auto rest = [](std::shared_ptr<ListObjectsType2Pager> pager) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> keys;
    for (;;) {
      auto page = co_await base::timeout(pager->next(), std::chrono::seconds(20));
      if (!page || !*page || !**page) co_return keys;
      for (const auto& entry : (**page)->contents) keys.push_back(entry.key);
    }
  };
  auto keys = base::block_on(runtime_.executor(), rest(pager));
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"p/1", "p/2"}));
}

// A page whose lead is sound but whose entries are not: the error is the pager's answer from then
// on, and the page after it, asked for on the strength of the lead, is never handed out.
TEST_F(ListPagerTest, APageBrokenAfterItsLeadEndsTheListing) {
  const auto canned = emulator::FaultRule::json_answer;
  const std::string good_tail = R"(,"Contents":[{"Key":"a","LastModified":"2026-12-14T09:37:46.123Z","Size":1}]})";
  emu_->faults().script({
      canned(R"({"IsTruncated":true,"NextContinuationToken":"t2")" + good_tail),
      canned(R"({"IsTruncated":true,"NextContinuationToken":"t3","Contents":[{"Key":7}]})"),
      canned(R"({"IsTruncated":false,"NextContinuationToken":"")" + good_tail),
  });
  ListObjectsType2Input in;
  in.bucket = "bkt";
  Drained drained = list(in);
  ASSERT_EQ(drained.pages.size(), 1U);
  EXPECT_EQ(drained.pages[0].next_continuation_token, "t2");
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->message(), "parse json error");
  ASSERT_TRUE(drained.error_again);
  EXPECT_EQ(drained.error_again->to_string(), drained.error->to_string());
  const auto tokens = listing_tokens();
  ASSERT_GE(tokens.size(), 2U);
  EXPECT_EQ(tokens[1], "t2");
}

TEST_F(ListPagerTest, ATruncatedPageWithoutTokenIsHandedOutThenTheListingFails) {
  emulator::FaultRule rule;
  rule.operation = "ListObjectsType2";
  rule.status = 200;
  rule.body = R"({"IsTruncated":true,"NextContinuationToken":"","Contents":[{"Key":"a"}]})";
  emu_->faults().add(rule);
  ListObjectsType2Input in;
  in.bucket = "bkt";
  in.prefix = "p/";
  Drained drained = list(in);
  ASSERT_EQ(drained.pages.size(), 1U);
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->message(),
            "the listing was cut short: bucket bkt prefix p/ answered a truncated page without a continuation token");
}

// ---- ordering rules, with a page call the test controls -------------------------------------

// Pages named by their token: page "" leads to "t2", and so on. A page's call can be held until
// the test lets it go, and can tell a lead different from the token it ends with.
struct ScriptedPages {
  struct Page {
    std::vector<std::string> leads;  // told in this order before the page ends
    std::string ends_with;           // its next continuation token ("" for the last page)
    bool fails = false;
    bool held = false;  // waits for `release` after its leads
    bool never = false;  // never answers (until aborted)
  };
  std::map<std::string, Page> pages;

  std::mutex mutex;
  std::vector<std::string> asked;  // tokens in the order their calls started
  base::Notify started;
  std::atomic<bool> released{false};
  base::Notify release;
  base::Notify forever;

  void let_go() {
    released = true;
    release.notify_all();
  }

  std::vector<std::string> asked_so_far() {
    std::lock_guard lock(mutex);
    return asked;
  }

  ListPageCall call() {
    return [this](const ListObjectsType2Input& in, ListLeadListener on_lead) -> Op<ListObjectsType2Output> {
      const std::string token = in.continuation_token;
      {
        std::lock_guard lock(mutex);
        asked.push_back(token);
      }
      started.notify_all();
      const Page page = pages.at(token);
      for (const auto& lead : page.leads) on_lead(records::ListPageLead{true, lead});
      if (page.never) co_await forever.notified();
      if (page.held) {
        auto woken = release.notified();
        if (!released.load()) co_await std::move(woken);
      }
      if (page.fails) co_return std::unexpected(client_error(fmt::format("page {} failed", token)));
      ListObjectsType2Output out;
      out.continuation_token = token;
      out.is_truncated = !page.ends_with.empty();
      out.next_continuation_token = page.ends_with;
      co_return out;
    };
  }

  // Waits until the call for `token` has started.
  asio::awaitable<void> wait_asked(const std::string& token) {
    for (;;) {
      auto woken = started.notified();
      const auto so_far = asked_so_far();
      if (std::find(so_far.begin(), so_far.end(), token) != so_far.end()) co_return;
      co_await std::move(woken);
    }
  }
};

class ListPagerOrderTest : public ::testing::Test {
 protected:
  base::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1, .name = "pager-order"}};
};

// Page 2 fails after page 3 was asked for (page 3 never answers): the error comes back at once,
// page 3's request is dropped, and nothing after page 2 is handed out.
TEST_F(ListPagerOrderTest, AnErrorAfterTheNextPageWasAskedForEndsTheListing) {
  ScriptedPages script;
  script.pages[""] = {.leads = {"t2"}, .ends_with = "t2"};
  script.pages["t2"] = {.leads = {"t3"}, .ends_with = "t3", .fails = true, .held = true};
  script.pages["t3"] = {.leads = {}, .ends_with = "", .never = true};
  auto run = [&]() -> asio::awaitable<Drained> {
    ListObjectsType2Pager pager(script.call(), ListObjectsType2Input{});
    Drained out;
    auto first = co_await pager.next();
    if (first && *first) out.pages.push_back(std::move(**first));
    // Page 2 gives its error only once page 3's call has started.
    auto let_go = [&]() -> asio::awaitable<void> {
      const std::string token = "t3";
      co_await script.wait_asked(token);
      script.let_go();
    };
    const auto executor = co_await asio::this_coro::executor;
    auto releaser = base::spawn(executor, let_go());
    auto second = co_await pager.next();
    if (!second) out.error = second.error();
    auto third = co_await pager.next();
    if (!third) out.error_again = third.error();
    (void)co_await releaser.join();
    co_return out;
  };
  auto r = base::block_on(runtime_.executor(), run());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->pages.size(), 1U);
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->message(), "page t2 failed");
  ASSERT_TRUE(r->error_again);
  EXPECT_EQ(r->error_again->message(), "page t2 failed");
  EXPECT_EQ(script.asked_so_far(), (std::vector<std::string>{"", "t2", "t3"}));
}

// A lead that the page then contradicts (a retried attempt answering otherwise): the page asked
// for ahead is dropped and the page's own token asked for instead; a lead told twice with one
// token asks once.
TEST_F(ListPagerOrderTest, APageEndingWithAnotherTokenThanItsLeadIsFollowedByItsOwn) {
  ScriptedPages script;
  script.pages[""] = {.leads = {"stale", "stale"}, .ends_with = "t2", .held = true};
  script.pages["stale"] = {.leads = {}, .ends_with = "", .never = true};
  script.pages["t2"] = {.leads = {}, .ends_with = ""};
  auto run = [&]() -> asio::awaitable<Drained> {
    ListObjectsType2Pager pager(script.call(), ListObjectsType2Input{});
    auto let_go = [&]() -> asio::awaitable<void> {
      const std::string token = "stale";
      co_await script.wait_asked(token);
      script.let_go();
    };
    const auto executor = co_await asio::this_coro::executor;
    auto releaser = base::spawn(executor, let_go());
    Drained out = co_await drain(pager);
    (void)co_await releaser.join();
    co_return out;
  };
  auto r = base::block_on(runtime_.executor(), run());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->error) << r->error->to_string();
  ASSERT_EQ(r->pages.size(), 2U);
  EXPECT_EQ(r->pages[0].next_continuation_token, "t2");
  EXPECT_EQ(r->pages[1].continuation_token, "t2");
  EXPECT_EQ(script.asked_so_far(), (std::vector<std::string>{"", "stale", "t2"}));
}

// A wait for a page that is cancelled leaves the page (and the one asked for after it) in place:
// the next call hands it out without asking again.
TEST_F(ListPagerOrderTest, ACancelledWaitLeavesThePageForTheNextCall) {
  ScriptedPages script;
  script.pages[""] = {.leads = {"t2"}, .ends_with = "t2", .held = true};
  script.pages["t2"] = {.leads = {}, .ends_with = ""};
  auto run = [&]() -> asio::awaitable<std::pair<std::size_t, Drained>> {
    ListObjectsType2Pager pager(script.call(), ListObjectsType2Input{});
    const std::string token = "t2";
    auto waiting = pager.next();
    auto asked_ahead = script.wait_asked(token);
    auto raced = co_await base::race(std::move(waiting), std::move(asked_ahead));
    script.let_go();
    Drained out = co_await drain(pager);
    co_return std::pair{raced.index(), std::move(out)};
  };
  auto r = base::block_on(runtime_.executor(), run());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 1U);
  const Drained& drained = r->second;
  ASSERT_FALSE(drained.error) << drained.error->to_string();
  ASSERT_EQ(drained.pages.size(), 2U);
  EXPECT_EQ(drained.pages[0].continuation_token, "");
  EXPECT_EQ(drained.pages[1].continuation_token, "t2");
  EXPECT_EQ(script.asked_so_far(), (std::vector<std::string>{"", "t2"}));
}

}  // namespace
}  // namespace qoz::sdk
