#include "sdk/qoz/asynchronous/list_pager.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task.hpp"
#include "sdk/qoz/logging.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;

namespace {

using PageTask = base::JoinHandle<QozResult<ListObjectsType2Output>>;

constexpr std::string_view kModule = "qv_qoz_sdk::asynchronous::list_pager";

Op<ListObjectsType2Output> run_page(ListPageCall call, ListObjectsType2Input input, ListLeadListener on_lead) {
  auto page = call(input, std::move(on_lead));
  co_return co_await std::move(page);
}

// Aborts a page task nobody will take and waits until it has unwound.
asio::awaitable<void> drop(PageTask task) {
  if (!task.valid()) co_return;
  task.abort();
  (void)co_await task.join();
}

}  // namespace

struct ListObjectsType2Pager::Shared : std::enable_shared_from_this<Shared> {
  // A page asked for.
  struct Page {
    std::uint64_t number = 0;
    std::string token;                // the continuation token it was asked with
    std::optional<std::string> lead;  // the next page's token, once its lead told one
    PageTask task;
  };

  Shared(ListPageCall c, ListObjectsType2Input first) : call(std::move(c)), input(std::move(first)) {}

  // Starts the task of the page at `token` and queues it. Under `mutex`.
  void ask_for(const std::string& token) {
    Page page;
    page.number = ++numbered;
    page.token = token;
    ListObjectsType2Input in = input;
    in.continuation_token = token;
    ListLeadListener on_lead = [weak = weak_from_this(), number = page.number](const records::ListPageLead& lead) {
      if (auto self = weak.lock()) self->lead_arrived(number, lead);
    };
    page.task = base::spawn_here(executor, run_page(call, std::move(in), std::move(on_lead)));
    guarded.asked.push_back(std::move(page));
  }

  // Asks for the page after the last one asked for while its token is known and there is room
  // (nothing when no page is asked for: the listing has ended). Under `mutex`.
  void top_up() {
    while (!guarded.closed && !guarded.asked.empty() && guarded.asked.size() < kMostAsked &&
           guarded.asked.back().lead) {
      const std::string token = *guarded.asked.back().lead;
      ask_for(token);
    }
  }

  // Drops every page asked for after the one at `keep` (an index into `asked`). Under `mutex`.
  void drop_after(std::size_t keep) {
    while (guarded.asked.size() > keep + 1) {
      guarded.asked.back().task.abort();
      guarded.dropped.push_back(std::move(guarded.asked.back().task));
      guarded.asked.pop_back();
    }
  }

  // On a page task: remembers the lead and asks for the next page if there is room. A second lead
  // (a retried attempt) with another token drops what was asked for on the strength of the first.
  void lead_arrived(std::uint64_t number, const records::ListPageLead& lead) {
    if (!lead.is_truncated || lead.next_continuation_token.empty()) return;
    std::lock_guard lock(mutex);
    if (guarded.closed) return;
    for (std::size_t i = 0; i < guarded.asked.size(); ++i) {
      Page& page = guarded.asked[i];
      if (page.number != number) continue;
      if (page.lead == lead.next_continuation_token) return;
      drop_after(i);
      page.lead = lead.next_continuation_token;
      top_up();
      return;
    }
  }

  // The page the caller waits for, the one after it and the one after that: a caller that takes
  // its pages a little late does not hold up the requests.
  static constexpr std::size_t kMostAsked = 3;

  const ListPageCall call;
  const ListObjectsType2Input input;  // the first page's; the pages differ in their token only

  // The client's, or else set by the first next(), before any task starts; read by the tasks
  // afterwards.
  asio::any_io_executor executor;

  std::mutex mutex;
  // Under `mutex`.
  struct {
    std::deque<Page> asked;           // in listing order; the front is the page next() hands out next
    std::vector<PageTask> dropped;    // aborted, for next() to wait for
    bool closed = false;              // the pager is gone
  } guarded;
  std::uint64_t numbered = 0;  // under `mutex`

  // The caller's own.
  bool started = false;
  std::optional<QozError> failure;
  bool finished = false;
};

ListObjectsType2Pager::ListObjectsType2Pager(std::shared_ptr<QozSdkClient> client, ListObjectsType2Input first)
    : ListObjectsType2Pager(
          [client](const ListObjectsType2Input& in, ListLeadListener on_lead) {
            return list_objects_type2(*client, in, std::move(on_lead));
          },
          std::move(first)) {
  // The pages ahead are asked for in the background: on the client's executor, not on the
  // caller's (which may be a loop that only lives for one step).
  shared_->executor = client->executor();
}

ListObjectsType2Pager::ListObjectsType2Pager(ListPageCall call, ListObjectsType2Input first)
    : shared_(std::make_shared<Shared>(std::move(call), std::move(first))) {}

ListObjectsType2Pager::~ListObjectsType2Pager() {
  std::lock_guard lock(shared_->mutex);
  auto& g = shared_->guarded;
  g.closed = true;
  for (auto& page : g.asked) page.task.abort();
  g.asked.clear();
  g.dropped.clear();
}

Op<std::optional<ListObjectsType2Output>> ListObjectsType2Pager::next() {
  const std::shared_ptr<Shared> s = shared_;
  if (s->failure) co_return std::unexpected(*s->failure);
  if (s->finished) co_return std::nullopt;

  if (!s->executor) s->executor = co_await asio::this_coro::executor;
  std::vector<PageTask> dropped;
  PageTask task;
  {
    std::lock_guard lock(s->mutex);
    auto& g = s->guarded;
    if (!s->started) {
      s->started = true;
      s->ask_for(s->input.continuation_token);
    }
    dropped = std::exchange(g.dropped, {});
    task = std::move(g.asked.front().task);
  }
  for (auto& d : dropped) {
    auto dropping = drop(std::move(d));
    co_await std::move(dropping);
  }
  // A cancelled wait puts the task back, so that the next call waits for the same page.
  struct PutBack {
    Shared& shared;
    PageTask& task;
    bool armed = true;
    ~PutBack() {
      if (!armed) return;
      std::lock_guard lock(shared.mutex);
      if (!shared.guarded.asked.empty()) shared.guarded.asked.front().task = std::move(task);
    }
  } put_back{*s, task};
  auto joined = co_await task.join();
  put_back.armed = false;

  QozResult<ListObjectsType2Output> page =
      joined ? std::move(*joined)
             : std::unexpected(client_error(fmt::format("listing page task {}", base::to_string(joined.error()))));
  const bool more = page && page->is_truncated && !page->next_continuation_token.empty();
  {
    std::lock_guard lock(s->mutex);
    auto& g = s->guarded;
    const bool followed = more && g.asked.size() > 1 && g.asked[1].token == page->next_continuation_token;
    if (!followed) {
      if (page && g.asked.size() > 1) {
        QLOG(debug, sdk_log_target(), "listing pages asked for ahead dropped: the page named another token",
             base::log::kv("module", kModule), base::log::kv("token", page->next_continuation_token));
      }
      s->drop_after(0);
    }
    g.asked.pop_front();
    if (more && g.asked.empty()) s->ask_for(page->next_continuation_token);
    s->top_up();
    dropped = std::exchange(g.dropped, {});
  }
  for (auto& d : dropped) {
    auto dropping = drop(std::move(d));
    co_await std::move(dropping);
  }
  if (!page) {
    s->failure = page.error();
    co_return std::unexpected(std::move(page.error()));
  }
  if (!more && page->is_truncated) {
    s->failure = client_error(
        fmt::format("the listing was cut short: bucket {} prefix {} answered a truncated page without a "
                    "continuation token",
                    s->input.bucket, s->input.prefix));
  } else if (!more) {
    s->finished = true;
  }
  co_return std::optional<ListObjectsType2Output>(std::move(*page));
}

}  // namespace qoz::sdk
