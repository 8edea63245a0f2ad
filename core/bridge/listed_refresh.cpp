#include "core/bridge/listed_refresh.hpp"

#include <deque>
#include <variant>

#include "base/task.hpp"

namespace qoz::fs::bridge {

bool listed_entry_needs_head(const ListedEntry& entry) {
  // Common prefixes and spaces always carry their kind; an object is complete when the page
  // decided its kind and gave its modification time.
  return !entry.is_common_prefix && !entry.attrs_complete;
}

ListedEntry merge_listed_head(const ListedEntry& listed, ListedEntry described) {
  if (!listed.marker_known || described.marker_known) return described;
  described.marker_known = true;
  if (listed.attrs_present && described.attrs_present) {
    described.not_directory = listed.not_directory;
    if (!described.not_directory) {
      described.size = 0;
      described.crc64.reset();
    }
  }
  return described;
}

boost::asio::awaitable<ListedHeadAnswer> refresh_listed_attr(ListedEntry entry, const ListedHead& head) {
  if (!listed_entry_needs_head(entry)) co_return std::optional<ListedEntry>(std::move(entry));
  // One HEAD, no retry: its error is this entry's answer and ends the batch.
  auto call = head(entry.key);
  auto described = co_await std::move(call);
  if (!described) co_return std::unexpected(described.error());
  if (!*described) co_return std::optional<ListedEntry>{};  // gone since it was listed
  co_return std::optional<ListedEntry>(merge_listed_head(entry, std::move(**described)));
}

namespace {

// One entry of the window: its result when it needed no HEAD, else the task running its HEAD.
using Slot = std::variant<ListedHeadAnswer, base::JoinHandle<ListedHeadAnswer>>;

struct Window {
  std::deque<Slot> slots;

  void abort_all() {
    for (auto& slot : slots) {
      if (auto* task = std::get_if<base::JoinHandle<ListedHeadAnswer>>(&slot)) task->abort();
    }
  }
  // Aborts the HEADs still running and waits until each has ended: none of them uses the HEAD
  // (and what it refers to) once the batch has answered.
  boost::asio::awaitable<void> abort_and_join() {
    abort_all();
    for (auto& slot : slots) {
      if (auto* task = std::get_if<base::JoinHandle<ListedHeadAnswer>>(&slot)) (void)co_await task->join();
    }
    slots.clear();
  }
  // Only a batch that was itself cancelled while it waited gets here with tasks left.
  ~Window() { abort_all(); }
};

}  // namespace

boost::asio::awaitable<std::expected<std::vector<ListedEntry>, FsError>> refresh_listed_attrs(
    boost::asio::any_io_executor executor, std::vector<ListedEntry> entries, std::size_t limit, ListedHead head) {
  if (limit == 0) limit = 1;
  std::vector<ListedEntry> out;
  out.reserve(entries.size());
  Window window;
  std::size_t next = 0;
  auto start_next = [&] {
    ListedEntry& entry = entries[next++];
    if (!listed_entry_needs_head(entry)) {
      window.slots.emplace_back(ListedHeadAnswer(std::optional<ListedEntry>(std::move(entry))));
      return;
    }
    // The task owns its entry and shares the HEAD; it outlives no handle the batch keeps.
    auto task = [](ListedEntry listed, ListedHead call) -> boost::asio::awaitable<ListedHeadAnswer> {
      co_return co_await refresh_listed_attr(std::move(listed), call);
    };
    window.slots.emplace_back(base::spawn(executor, task(std::move(entry), head)));
  };
  while (next < entries.size() || !window.slots.empty()) {
    while (next < entries.size() && window.slots.size() < limit) start_next();
    ListedHeadAnswer answer;
    if (auto* ready = std::get_if<ListedHeadAnswer>(&window.slots.front())) {
      answer = std::move(*ready);
    } else {
      auto joined = co_await std::get<base::JoinHandle<ListedHeadAnswer>>(window.slots.front()).join();
      if (joined) {
        answer = std::move(*joined);
      } else {
        answer = std::unexpected(FsError::internal("listing HEAD task ended without an answer"));
      }
    }
    window.slots.pop_front();  // the slot is free once its result is delivered
    if (!answer) {
      co_await window.abort_and_join();
      co_return std::unexpected(answer.error());
    }
    if (*answer) out.push_back(std::move(**answer));
  }
  co_return out;
}

}  // namespace qoz::fs::bridge
