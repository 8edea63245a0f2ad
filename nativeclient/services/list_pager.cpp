// The lister task behind a ListStream: pages through one bucket and prefix with timed list_objects
// requests, strictly one at a time (the next one starts after the page before it was sent), and
// sends each answer as one page. With a delimiter it queues
// every common prefix it meets and, when recursive, lists them breadth first after the current
// prefix is exhausted. It ends after the last page, after the first failed request (sent as the
// last item) or at the first send that finds the channel closed; at its end it closes the channel.
#include <chrono>
#include <deque>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc {
namespace {

constexpr std::string_view kListPagerModule = "qoznativeclient_core::list_stream";

}  // namespace

boost::asio::awaitable<void> run_background_list(ClientCoreRef client, ListStreamOptions options,
                                                 std::shared_ptr<base::Channel<ListPageMessage>> channel) {
  // However the task ends (also cancelled with its runtime), receivers see the channel close.
  struct CloseOnExit {
    base::Channel<ListPageMessage>& channel;
    ~CloseOnExit() { channel.close(); }
  } close_on_exit{*channel};
  const std::string id = base::uuid_v4();
  QLOG(info, kAuditTarget,
       fmt::format("[list_stream] background list started, bucket:{}, prefix: {}, id: {}", options.bucket,
                   options.prefix, id),
       base::log::kv("module", kListPagerModule));
  const base::SteadyTime started = base::steady_now();
  std::uint64_t total_count = 0;
  std::uint32_t request_count = 0;
  std::uint64_t request_cost_ms = 0;
  std::string current_prefix = options.prefix;
  std::string token = options.continuation_token;
  std::string start_after = options.start_after;
  const bool hierarchical = !options.delimiter.empty();
  std::deque<std::string> pending_prefixes;
  std::int64_t counters[4] = {0, 0, 0, 0};
  bool done = false;

  while (!done) {
    const base::SteadyTime request_start = base::steady_now();
    auto answer = co_await timed::list_objects(client, options.bucket, current_prefix, options.max_keys,
                                               options.delimiter, token, start_after, true);
    request_cost_ms += whole_ms(base::steady_now() - request_start);
    ++request_count;

    if (answer && answer->is_truncated && answer->next_continuation_token.empty()) {
      // Following it would start the listing over from the beginning and repeat every entry.
      answer = std::unexpected(client_error_from_str(fmt::format(
          "the listing was cut short: bucket {} prefix {} answered a truncated page without a continuation token",
          options.bucket, current_prefix)));
    }
    if (!answer) {
      QLOG(error, kCommonTarget,
           fmt::format("[list_stream] list objects in bucket {} failed, {}", options.bucket,
                       answer.error().to_string()),
           base::log::kv("module", kListPagerModule));
      // Named, not a temporary: GCC 12 mishandles temporaries with destructors across a co_await.
      ListPageMessage failed{true, std::unexpected(std::move(answer.error()))};
      (void)co_await channel->send(std::move(failed));
      break;
    }

    ListPageData page;
    bool last_page = false;
    if (answer->is_truncated) {
      token = answer->next_continuation_token;
    } else if (hierarchical) {
      last_page = true;
    } else {
      done = true;
    }
    if (hierarchical) {
      for (const auto& p : answer->common_prefixes) pending_prefixes.push_back(p.prefix);
      if (last_page && (pending_prefixes.empty() || !options.recursive)) done = true;
    }
    std::vector<UniCommonPrefix> prefixes;
    build_list_page(*answer, options.partition, counters, page.objects, prefixes);
    total_count += page.objects.size();
    if (hierarchical) {
      total_count += prefixes.size();
      if (!prefixes.empty()) page.common_prefixes = std::move(prefixes);
    }

    ListPageMessage message{done, std::move(page)};
    if (!(co_await channel->send(std::move(message))).has_value()) {
      QLOG(warn, kCommonTarget, fmt::format("[list_stream] send on closed channel! bucket: {}", options.bucket),
           base::log::kv("module", kListPagerModule));
      break;
    }
    if (!done && hierarchical && last_page) {
      current_prefix = std::move(pending_prefixes.front());
      pending_prefixes.pop_front();
      token.clear();
      start_after.clear();
    }
  }

  QLOG(info, kAuditTarget,
       fmt::format("[list_stream] background list finished, bucket: {}, prefix: {}, total count: {}, request "
                   "count: {}, request_cost: {} ms, total cost: {} ms, id: {}",
                   options.bucket, options.prefix, total_count, request_count, request_cost_ms,
                   whole_ms(base::steady_now() - started), id),
       base::log::kv("module", kListPagerModule));
}

}  // namespace qoz::nc
