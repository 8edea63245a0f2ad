#include "sdk/qoz/asynchronous/list_pager.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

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

  Shared(ListPageCall c, ListObjectsType2Input first) : call(std::move(c)), input(std::move(first)) {
    next_token = input.continuation_token;
  }

  // Starts the task of the page at `token`. Under `mutex`.
  Page ask_for(const std::string& token) {
    Page page;
    page.number = ++asked;
    page.token = token;
    ListObjectsType2Input in = input;
    in.continuation_token = token;
    ListLeadListener on_lead = [weak = weak_from_this(), number = page.number](const records::ListPageLead& lead) {
      if (auto self = weak.lock()) self->lead_arrived(number, lead);
    };
    page.task = base::spawn_here(executor, run_page(call, std::move(in), std::move(on_lead)));
    return page;
  }

  // On a page task: remembers the lead, and asks for the next page if the caller waits for this
  // one. A second lead (a retried attempt) with another token replaces the request made ahead.
  void lead_arrived(std::uint64_t number, const records::ListPageLead& lead) {
    if (!lead.is_truncated || lead.next_continuation_token.empty()) return;
    PageTask replaced;
    {
      std::lock_guard lock(mutex);
      if (guarded.closed) return;
      const bool is_current = guarded.current && guarded.current->number == number;
      if (guarded.ahead && guarded.ahead->number == number) guarded.ahead->lead = lead.next_continuation_token;
      if (!is_current) return;
      guarded.current->lead = lead.next_continuation_token;
      if (!guarded.waiting) return;
      if (guarded.ahead) {
        if (guarded.ahead->token == lead.next_continuation_token) return;
        replaced = std::move(guarded.ahead->task);
      }
      guarded.ahead = ask_for(lead.next_continuation_token);
    }
    replaced.abort();
  }

  const ListPageCall call;
  const ListObjectsType2Input input;  // the first page's; the pages differ in their token only

  // Set by the first next(), before any task starts; read by the tasks afterwards.
  asio::any_io_executor executor;

  std::mutex mutex;
  // Under `mutex`.
  struct {
    std::optional<Page> current;  // the page next() hands out next
    std::optional<Page> ahead;    // the page after it, asked for early
    bool waiting = false;         // next() waits for `current`
    bool closed = false;          // the pager is gone
  } guarded;
  std::uint64_t asked = 0;  // under `mutex`

  // The caller's own.
  std::string next_token;  // where the next page starts while none is asked for yet
  std::optional<QozError> failure;
  bool finished = false;
};

ListObjectsType2Pager::ListObjectsType2Pager(std::shared_ptr<QozSdkClient> client, ListObjectsType2Input first)
    : ListObjectsType2Pager(
          [client = std::move(client)](const ListObjectsType2Input& in, ListLeadListener on_lead) {
            return list_objects_type2(*client, in, std::move(on_lead));
          },
          std::move(first)) {}

ListObjectsType2Pager::ListObjectsType2Pager(ListPageCall call, ListObjectsType2Input first)
    : shared_(std::make_shared<Shared>(std::move(call), std::move(first))) {}

ListObjectsType2Pager::~ListObjectsType2Pager() {
  PageTask current;
  PageTask ahead;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->guarded.closed = true;
    if (shared_->guarded.current) current = std::move(shared_->guarded.current->task);
    if (shared_->guarded.ahead) ahead = std::move(shared_->guarded.ahead->task);
  }
  current.abort();
  ahead.abort();
}

Op<std::optional<ListObjectsType2Output>> ListObjectsType2Pager::next() {
  const std::shared_ptr<Shared> s = shared_;
  if (s->failure) co_return std::unexpected(*s->failure);
  if (s->finished) co_return std::nullopt;
  if (!s->executor) s->executor = co_await asio::this_coro::executor;

  PageTask task;
  {
    std::lock_guard lock(s->mutex);
    auto& g = s->guarded;
    if (!g.current) g.current = s->ask_for(s->next_token);
    if (g.current->lead && !g.ahead) g.ahead = s->ask_for(*g.current->lead);
    g.waiting = true;
    task = std::move(g.current->task);
  }
  // A cancelled wait puts the task back, so that the next call waits for the same page.
  struct PutBack {
    Shared& shared;
    PageTask& task;
    bool armed = true;
    ~PutBack() {
      if (!armed) return;
      std::lock_guard lock(shared.mutex);
      shared.guarded.waiting = false;
      if (shared.guarded.current) shared.guarded.current->task = std::move(task);
    }
  } put_back{*s, task};
  auto joined = co_await task.join();
  put_back.armed = false;

  QozResult<ListObjectsType2Output> page =
      joined ? std::move(*joined)
             : std::unexpected(client_error(fmt::format("listing page task {}", base::to_string(joined.error()))));
  const bool more = page && page->is_truncated && !page->next_continuation_token.empty();
  PageTask dropped;
  {
    std::lock_guard lock(s->mutex);
    auto& g = s->guarded;
    g.waiting = false;
    g.current.reset();
    if (more && g.ahead && g.ahead->token == page->next_continuation_token) {
      g.current = std::move(g.ahead);
    } else if (g.ahead) {
      dropped = std::move(g.ahead->task);
    }
    g.ahead.reset();
  }
  if (dropped.valid()) {
    if (page) {
      QLOG(debug, sdk_log_target(), "listing page asked for ahead dropped: the page named another token",
           base::log::kv("module", kModule), base::log::kv("token", page->next_continuation_token));
    }
    auto dropping = drop(std::move(dropped));
    co_await std::move(dropping);
  }
  if (!page) {
    s->failure = page.error();
    co_return std::unexpected(std::move(page.error()));
  }
  if (more) {
    s->next_token = page->next_continuation_token;
  } else if (page->is_truncated) {
    s->failure = client_error(
        fmt::format("the listing was cut short: bucket {} prefix {} answered a truncated page without a "
                    "continuation token",
                    s->input.bucket, s->input.prefix));
  } else {
    s->finished = true;
  }
  co_return std::optional<ListObjectsType2Output>(std::move(*page));
}

}  // namespace qoz::sdk
