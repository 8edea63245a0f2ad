// The lister task behind a ListStream: pages through one bucket and prefix with timed list_objects
// requests, strictly one at a time (the next one starts after the page before it was sent), and
// sends each answer as one page. With a delimiter it queues
// every common prefix it meets and, when recursive, lists them breadth first after the current
// prefix is exhausted. With the stream's read-ahead permits it opens and starts a read stream for
// every listed object and sends the page in pieces, one per turn of open_object_read_streams.
// It ends after the last page, after the first failed request (sent as the last item) or at the
// first send that finds the channel closed; at its end it closes the channel.
#include <chrono>
#include <deque>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/read/fetch_parts.hpp"
#include "nativeclient/read/read_stream.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc {
namespace {

constexpr std::string_view kListPagerModule = "qoznativeclient_core::list_stream";

}  // namespace

boost::asio::awaitable<std::pair<std::vector<UniObjectMeta>, std::vector<std::shared_ptr<ReadStream>>>>
open_object_read_streams(const std::string& bucket, std::deque<UniObjectMeta>& queue, const ObjectStreamOpener& open,
                         const SharedSemaphore& permits, OwnedPermit first, const std::optional<std::string>& fixed_key,
                         ReadStreamFlags flags) {
  std::deque<OwnedPermit> held;
  held.push_back(std::move(first));
  while (held.size() < queue.size()) {
    auto more = base::Semaphore::try_acquire_owned(permits);
    if (!more) break;
    held.push_back(std::move(*more));
  }
  std::vector<UniObjectMeta> taken;
  std::vector<std::shared_ptr<ReadStream>> opened;
  taken.reserve(held.size());
  opened.reserve(held.size());
  while (!held.empty() && !queue.empty()) {
    UniObjectMeta entry = std::move(queue.front());
    queue.pop_front();
    OwnedPermit permit = std::move(held.front());
    held.pop_front();
    auto stream = open(bucket, fixed_key.value_or(entry.key), entry, flags);
    PrefetchPermit handed{permits, std::move(permit)};
    co_await stream->start_read_stream(std::move(handed));
    opened.push_back(std::move(stream));
    taken.push_back(std::move(entry));
  }
  co_return std::pair{std::move(taken), std::move(opened)};
}

boost::asio::awaitable<void> run_background_list(ClientCoreRef client, ListStreamOptions options,
                                                 std::shared_ptr<base::Channel<ListPageMessage>> channel,
                                                 SharedSemaphore permits) {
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
  if (permits && !options.open_object) {
    ListPageMessage refused{
        true, std::unexpected(client_error_from_str("ListStream has a listing concurrency but no object stream opener"))};
    (void)co_await channel->send(std::move(refused));
    done = true;
  }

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
    page.prefix = current_prefix;
    page.continuation_token = token;
    page.left_out = answer->left_out;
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

    const auto closed_channel = [&options] {
      QLOG(warn, kCommonTarget, fmt::format("[list_stream] send on closed channel! bucket: {}", options.bucket),
           base::log::kv("module", kListPagerModule));
    };
    if (permits && !page.objects.empty()) {
      // The page goes out in pieces, each with the objects whose read streams got a permit. Once a
      // send failed the rest of the page is still offered, each failing send logged.
      std::deque<UniObjectMeta> queue(std::make_move_iterator(page.objects.begin()),
                                      std::make_move_iterator(page.objects.end()));
      const bool last = done;
      while (!queue.empty()) {
        auto permit = co_await acquire_owned_permit(permits);
        if (!permit) {
          // The stream closes its permits only after its channel, when it is closed or dropped:
          // nobody takes the rest of the page.
          done = true;
          break;
        }
        auto [objects, streams] = co_await open_object_read_streams(
            options.bucket, queue, options.open_object, permits, std::move(*permit), options.fixed_key,
            options.step_options);
        ListPageData piece;
        piece.objects = std::move(objects);
        piece.prefix = page.prefix;
        piece.continuation_token = page.continuation_token;
        piece.object_results = std::move(streams);
        const bool final_piece = queue.empty();
        if (final_piece) {
          piece.common_prefixes = std::move(page.common_prefixes);
          piece.left_out = page.left_out;
        }
        ListPageMessage message{last && final_piece, std::move(piece)};
        if (!(co_await channel->send(std::move(message))).has_value()) {
          closed_channel();
          done = true;
        }
      }
    } else {
      ListPageMessage message{done, std::move(page)};
      if (!(co_await channel->send(std::move(message))).has_value()) {
        closed_channel();
        done = true;
      }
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
