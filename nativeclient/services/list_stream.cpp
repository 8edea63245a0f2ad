#include "nativeclient/services/list_stream.hpp"

namespace qoz::nc {
namespace {

ListPage to_list_page(RawListPage raw) {
  ListPage page{std::move(raw.objects), std::nullopt, std::move(raw.object_results), raw.left_out};
  if (raw.common_prefixes) {
    std::vector<std::string> texts;
    texts.reserve(raw.common_prefixes->size());
    for (auto& p : *raw.common_prefixes) texts.push_back(std::move(p.prefix));
    page.common_prefixes = std::move(texts);
  }
  return page;
}

}  // namespace

ListStream::ListStream(ClientCoreRef client, ListStreamOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

ListStream::~ListStream() {
  // Dropping a started stream closes its channel: the lister ends at its next send.
  if (state_ && state_->channel) state_->channel->close();
  if (state_ && state_->permits) state_->permits->close();
}

ListStream::Background ListStream::start_background_list() {
  const std::size_t capacity = options_.page_channel_capacity == 0 ? 3 : options_.page_channel_capacity;
  Background background;
  background.channel = std::make_shared<PageChannel>(capacity);
  background.cells = std::make_shared<Cells>();
  background.cells->current_prefix = options_.prefix;
  // The stream's own read-ahead permits, when its objects' read streams are opened.
  if (options_.listing_concurrency >= 1) background.permits = new_shared_semaphore(options_.listing_concurrency);
  background.lister =
      base::spawn(client_->executor, run_background_list(client_, options_, background.channel, background.permits));
  return background;
}

boost::asio::awaitable<UniResult<std::optional<RawListPage>>> ListStream::receive(Background& background) {
  using Result = UniResult<std::optional<RawListPage>>;
  Cells& cells = *background.cells;
  std::optional<Result> early;
  {
    std::lock_guard lock(cells.mutex);
    if (cells.error) {
      early.emplace(std::unexpect, *cells.error);
    } else if (cells.finished) {
      early.emplace(std::optional<RawListPage>{});
    }
  }
  if (early) co_return std::move(*early);

  auto message = co_await background.channel->recv();
  Result result{std::optional<RawListPage>{}};
  if (!message) {
    std::lock_guard lock(cells.mutex);
    // Another caller may have taken the last page meanwhile: then the listing is simply complete.
    if (!cells.finished) {
      cells.finished = true;
      result = std::unexpected(client_error_from_str("no next page error"));
    }
  } else if (!message->result) {
    std::lock_guard lock(cells.mutex);
    if (!cells.error) cells.error = message->result.error();
    result = std::unexpected(std::move(message->result.error()));
  } else {
    ListPageData& data = *message->result;
    RawListPage raw;
    raw.objects = std::move(data.objects);
    raw.common_prefixes = std::move(data.common_prefixes);
    raw.object_results = std::move(data.object_results);
    raw.left_out = data.left_out;
    {
      std::lock_guard lock(cells.mutex);
      cells.current_prefix = std::move(data.prefix);
      if (message->last) cells.finished = true;
    }
    result = std::optional<RawListPage>(std::move(raw));
  }
  co_return result;
}

boost::asio::awaitable<UniResult<std::optional<RawListPage>>> ListStream::next_page() {
  {
    auto shared = co_await state_lock_.read();
    if (state_) co_return co_await receive(*state_);
  }
  if (closed_.load()) co_return std::unexpected(client_error_from_str("ListStream is closed"));
  auto exclusive = co_await state_lock_.write();
  if (!state_) {
    if (closed_.load()) co_return std::unexpected(client_error_from_str("ListStream is closed"));
    state_ = start_background_list();
  }
  co_return co_await receive(*state_);
}

boost::asio::awaitable<UniResult<std::optional<ListPage>>> ListStream::next() {
  auto raw = co_await next_page();
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (!*raw) co_return std::optional<ListPage>{};
  co_return std::optional<ListPage>(to_list_page(std::move(**raw)));
}

boost::asio::awaitable<void> ListStream::close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) co_return;
  auto exclusive = co_await state_lock_.write();
  if (!state_) co_return;
  state_->channel->close();
  if (state_->permits) state_->permits->close();
  if (state_->lister.valid()) (void)co_await state_->lister.join();
}

boost::asio::awaitable<std::optional<std::string>> ListStream::current_prefix() {
  auto shared = co_await state_lock_.read();
  if (!state_) co_return std::nullopt;
  std::lock_guard lock(state_->cells->mutex);
  co_return state_->cells->current_prefix;
}

void build_list_page(UniListObjectsOutput& answer, const std::optional<ListPartition>& partition,
                     std::int64_t (&counters)[4], std::vector<UniObjectMeta>& objects,
                     std::vector<UniCommonPrefix>& common_prefixes) {
  if (!partition) {
    counters[0] += static_cast<std::int64_t>(answer.contents.size());
    counters[1] += static_cast<std::int64_t>(answer.contents.size());
    counters[2] += static_cast<std::int64_t>(answer.common_prefixes.size());
    counters[3] += static_cast<std::int64_t>(answer.common_prefixes.size());
    objects = std::move(answer.contents);
    common_prefixes = std::move(answer.common_prefixes);
    return;
  }
  const ListPartition& p = *partition;
  const std::int64_t m1 = p.object_modulus < 1 ? 1 : p.object_modulus;
  const std::int64_t m2 = p.second_modulus < 1 ? 1 : p.second_modulus;
  auto keep = [&](std::int64_t& first, std::int64_t& second) {
    const bool pass_first = first++ % m1 == p.object_remainder;
    if (!pass_first) return false;
    return second++ % m2 == p.second_remainder;
  };
  for (auto& object : answer.contents) {
    if (keep(counters[0], counters[1])) objects.push_back(std::move(object));
  }
  for (auto& prefix : answer.common_prefixes) {
    if (keep(counters[2], counters[3])) common_prefixes.push_back(std::move(prefix));
  }
}

}  // namespace qoz::nc
