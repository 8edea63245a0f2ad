#include "nativeclient/write/stream_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::write {

std::size_t queue_capacity(std::int64_t part_size) {
  const auto part = static_cast<std::uint64_t>(std::max<std::int64_t>(part_size, 1));
  return static_cast<std::size_t>((kQueueWindow + part - 1) / part);
}

PartQueue::PartQueue(std::int64_t part_size) : channel(queue_capacity(part_size)) {}

std::shared_ptr<PartQueue> new_part_queue(std::int64_t part_size) { return std::make_shared<PartQueue>(part_size); }

void recreate_part_queue(ObjectWriter& w) { w.part_queue = new_part_queue(w.part_size); }

void renew_idempotent_id(WriteStreamShared& shared) { shared.idempotent_id.store(base::uuid_v7()); }

base::Duration retry_pause(std::int64_t attempt) {
  std::int64_t ms = 10000;
  if (attempt >= 0 && attempt < 7) ms = std::int64_t{100} << attempt;
  return std::chrono::milliseconds(ms);
}

bool WriteStreamShared::abort_quietly(std::string reason) {
  if (!abort_reason.store_if(initial_abort_reason, std::move(reason))) return false;
  abort_notify->notify_all();
  return true;
}

boost::asio::awaitable<void> WriteStreamShared::abort(std::string reason) {
  const std::string logged = reason;
  if (!abort_quietly(std::move(reason))) co_return;
  QLOG(warn, common_log_target(),
       fmt::format("[write_stream] abort due to {}, bucket {}, key {}", logged, target.bucket, target.key),
       base::log::kv("module", kModule));
  const std::string id = load_upload_id(*this);
  if (id.empty()) co_return;
  auto answer = co_await timed::abort_multipart_upload(client, target.bucket, target.key, id);
  if (answer) {
    set_upload_id(*this, std::string());
    co_return;
  }
  const std::string text = fmt::format("[write_stream] abort multipart upload in bucket {} with key {} failed, upload id {}, {}",
                                       target.bucket, target.key, id, answer.error().message());
  if (answer.error().is_server() && answer.error().status_code() == 404) {
    QLOG(info, common_log_target(), text, base::log::kv("module", kModule));
  } else {
    QLOG(warn, common_log_target(), text, base::log::kv("module", kModule));
  }
}

void WriteStreamShared::count_request(base::SteadyTime start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(base::steady_now() - start).count();
  request_count.fetch_add(1);
  request_cost.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
}

boost::asio::awaitable<void> WriteStreamShared::report_crc_mismatch() {
  if (!client || !client->metrics) co_return;
  const MetricLabel labels[] = {{"bucket", target.bucket}};
  co_await client->metrics->counter(kMismatchCounter, 1, labels);
}

Cancellation WriteStreamShared::cancellation() {
  Cancellation cancel;
  cancel.signals.push_back(abort_notify);
  cancel.is_cancelled = [this] { return has_abort_reason(); };
  return cancel;
}

boost::asio::awaitable<void> remove_wrong_object(WriteStreamShared& shared, bool creates, std::string etag) {
  // Without the etag of our own answer, another writer's object may be under the key by now.
  if (!creates || etag.empty()) co_return;
  const auto& t = shared.target;
  auto removed = co_await timed::delete_object(shared.client, t.bucket, t.key, std::nullopt, std::move(etag), false);
  if (!removed && !removed.error().is_not_found()) {
    QLOG(error, common_log_target(),
         fmt::format("[write_stream] delete mismatched object in bucket {} with key {} failed, {}", t.bucket, t.key,
                     removed.error().to_string()),
         base::log::kv("module", kModule));
  }
}

void FinishSignal::signal_finish(std::uint8_t value) {
  if (value == 0) return;
  std::uint8_t expected = 0;
  if (state.compare_exchange_strong(expected, value)) state_changed.notify_all();
}

void FinishSignal::signal_init_done() {
  std::uint8_t expected = 0;
  if (init_done.compare_exchange_strong(expected, 1)) init_changed.notify_all();
}

boost::asio::awaitable<std::uint8_t> FinishSignal::wait_state() {
  for (;;) {
    auto woken = state_changed.notified();
    if (const auto value = state.load(); value != 0) co_return value;
    co_await std::move(woken);
  }
}

boost::asio::awaitable<void> FinishSignal::wait_init_done() {
  for (;;) {
    auto woken = init_changed.notified();
    if (init_done.load() != 0) co_return;
    co_await std::move(woken);
  }
}

}  // namespace qoz::nc::write
