#include "nativeclient/services/copy_handler.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "nativeclient/backend/conversions.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc {
namespace {

constexpr std::string_view kCopyHandlerModule = "qoznativeclient_core::copy_handler";

std::optional<std::string> non_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

std::optional<CopyPlan> plan_copy_parts(std::int64_t size, std::int64_t part_size) {
  std::int64_t part = part_size <= 0 ? CopyHandler::kDefaultPartSize : part_size;
  std::int64_t count = size / part;
  if (count >= CopyHandler::kMaxParts) {
    part = size / CopyHandler::kMaxParts + (size % CopyHandler::kMaxParts != 0 ? 1 : 0);
    count = size / part;
  }
  if (size % part != 0) ++count;
  if (part > CopyHandler::kMaxPartSize) return std::nullopt;
  return CopyPlan{part, count};
}

CopyHandler::CopyHandler(ClientCoreRef client, CopyRequest request)
    : client_(std::move(client)), request_(std::move(request)), crc_check_(client_->crc_check) {}

UniResult<std::shared_ptr<CopyHandler>> CopyHandler::start(ClientCoreRef client, CopyRequest request) {
  if (request.src_key.empty()) return std::unexpected(client_error_from_str("src_key is empty"));
  if (request.key.empty()) return std::unexpected(client_error_from_str("key is empty"));
  if (request.bucket == request.src_bucket && request.key == request.src_key) {
    return std::unexpected(client_error_from_str("both bucket and key are same"));
  }
  auto handler = std::make_shared<CopyHandler>(std::move(client), std::move(request));
  handler->task_ = base::spawn(handler->client_->executor, run_task(handler));
  return handler;
}

bool CopyHandler::is_aborted() const {
  std::lock_guard lock(abort_.mutex);
  return abort_.aborted;
}

std::string CopyHandler::upload_id() const {
  std::lock_guard lock(abort_.mutex);
  return abort_.upload_id;
}

bool CopyHandler::install_upload_id(const std::string& upload_id) {
  std::lock_guard lock(abort_.mutex);
  if (abort_.aborted) return false;
  abort_.upload_id = upload_id;
  return true;
}

void CopyHandler::count_request(base::SteadyTime started) {
  request_count_.fetch_add(1);
  request_cost_ms_.fetch_add(whole_ms(base::steady_now() - started));
}

boost::asio::awaitable<UniResult<std::string>> CopyHandler::wait() {
  for (;;) {
    auto woken = completion_.notified();
    std::optional<UniResult<std::string>> done;
    {
      std::lock_guard lock(outcome_.mutex);
      if (const auto* etag = std::get_if<std::string>(&outcome_.value)) {
        done.emplace(*etag);
      } else if (const auto* error = std::get_if<UniError>(&outcome_.value)) {
        done.emplace(std::unexpect, *error);
      }
    }
    if (done) co_return std::move(*done);
    co_await std::move(woken);
  }
}

boost::asio::awaitable<void> CopyHandler::abort() {
  std::string id;
  {
    std::lock_guard lock(abort_.mutex);
    if (abort_.aborted) co_return;
    abort_.aborted = true;
    id = abort_.upload_id;
  }
  if (!id.empty()) co_await abort_upload(std::move(id));
}

boost::asio::awaitable<void> CopyHandler::abort_upload(std::string upload_id) {
  const auto started = base::steady_now();
  auto aborted = co_await timed::abort_multipart_upload(client_, request_.bucket, request_.key, upload_id);
  count_request(started);
  if (aborted) {
    std::lock_guard lock(abort_.mutex);
    if (abort_.upload_id == upload_id) abort_.upload_id.clear();
    co_return;
  }
  const auto& error = aborted.error();
  const std::string message =
      fmt::format("[rename_handler] abort multipart upload in bucket {} with key {} failed, upload id {}, {}",
                  request_.bucket, request_.key, upload_id, error.to_string());
  if (error.is_server() && error.status_code() == 404) {
    QLOG(info, kCommonTarget, message, base::log::kv("module", kCopyHandlerModule));
  } else {
    QLOG(warn, kCommonTarget, message, base::log::kv("module", kCopyHandlerModule));
  }
}

boost::asio::awaitable<void> CopyHandler::run_task(std::shared_ptr<CopyHandler> self) {
  // A task cancelled before it stored an outcome (its runtime shutting down) still ends every wait.
  struct OutcomeGuard {
    CopyHandler& handler;
    ~OutcomeGuard() {
      std::lock_guard lock(handler.outcome_.mutex);
      if (!std::holds_alternative<Pending>(handler.outcome_.value)) return;
      handler.outcome_.value = client_error_from_str("copy task ended before the copy finished");
      handler.completion_.notify_all();
    }
  } guard{*self};
  const auto started = base::steady_now();
  const std::string id = base::uuid_v4();
  const CopyRequest& r = self->request_;
  QLOG(info, kAuditTarget,
       fmt::format("[rename_handler] background copy started, bucket: {}, key: {}, src_bucket: {}, src_key: {}, id: {}",
                   r.bucket, r.key, r.src_bucket, r.src_key, id),
       base::log::kv("module", kCopyHandlerModule));
  UniResult<std::string> result = co_await self->run_copy();
  {
    std::lock_guard lock(self->outcome_.mutex);
    if (result) {
      self->outcome_.value = std::move(*result);
    } else {
      self->outcome_.value = std::move(result.error());
    }
    self->completion_.notify_all();
    QLOG(info, kAuditTarget,
         fmt::format("[rename_handler] background copy finished, bucket: {}, key: {}, src_bucket: {}, src_key: {}, "
                     "request count: {}, request_cost: {} ms, total cost: {} ms, id: {}",
                     r.bucket, r.key, r.src_bucket, r.src_key, self->request_count(), self->request_cost_ms(),
                     whole_ms(base::steady_now() - started), id),
         base::log::kv("module", kCopyHandlerModule));
  }
}

boost::asio::awaitable<UniResult<std::string>> CopyHandler::run_copy() {
  const CopyRequest& r = request_;
  UniWriteOptions options;
  std::optional<UniMetaParameters> meta;
  if (r.copy_metadata) {
    auto head = co_await timed::head_object(client_, r.src_bucket, r.src_key, std::nullopt, r.src_sse);
    if (!head) co_return std::unexpected(std::move(head.error()));
    const UniObjectMeta& object = head->object;
    if (object.storage_class != UniStorageClass::unset) {
      options.storage_class = std::string(storage_class_name(object.storage_class));
    }
    if (!object.website_redirect_location.empty()) options.website_redirect_location = object.website_redirect_location;
    UniMetaParameters params;
    params.cache_control = object.cache_control;
    params.content_disposition = object.content_disposition;
    params.content_encoding = object.content_encoding;
    params.content_language = object.content_language;
    params.content_type = object.content_type;
    params.meta = object.meta;
    params.expires = object.expires;
    meta = std::move(params);
  }
  const std::int64_t part_size = client_->copy_part_size <= 0 ? kDefaultPartSize : client_->copy_part_size;
  options.canned_acl = r.canned_acl;
  options.sse = r.sse;
  options.forbid_overwrite = r.forbid_overwrite;

  if (r.size <= part_size) {
    const auto started = base::steady_now();
    auto copied = co_await timed::copy_object(client_, r.bucket, r.key, r.src_bucket, r.src_key, non_empty(r.src_etag),
                                              std::string("COPY"), options, std::nullopt, r.src_sse);
    count_request(started);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    co_return std::move(copied->etag);
  }
  co_return co_await run_multipart(options, std::move(meta), part_size);
}

boost::asio::awaitable<UniResult<std::string>> CopyHandler::run_multipart(const UniWriteOptions& options,
                                                                          std::optional<UniMetaParameters> meta,
                                                                          std::int64_t part_size) {
  const CopyRequest& r = request_;
  const auto plan = plan_copy_parts(r.size, part_size);
  if (!plan) {
    co_return std::unexpected(client_error_from_str(
        fmt::format("The source key [{}] in bucket [{}] is too large", r.src_key, r.src_bucket)));
  }

  auto started = base::steady_now();
  auto created = co_await timed::create_multipart_upload(client_, r.bucket, r.key, options, std::move(meta));
  count_request(started);
  if (!created) co_return std::unexpected(std::move(created.error()));
  if (!install_upload_id(created->upload_id)) {
    // Aborted while the upload was being created: nobody else knows this upload.
    co_await abort_upload(created->upload_id);
    co_return std::unexpected(client_error_from_str("copy request is aborted"));
  }

  const std::int64_t concurrency = client_->copy_concurrency <= 0 ? 3 : client_->copy_concurrency;
  auto own_pool = new_shared_semaphore(static_cast<std::size_t>(concurrency));
  std::vector<base::JoinHandle<PartResult>> tasks;
  tasks.reserve(static_cast<std::size_t>(plan->count));
  auto self = shared_from_this();
  for (std::int64_t i = 0; i < plan->count; ++i) {
    if (is_aborted()) break;
    const std::int64_t start = i * plan->part_size;
    const std::int64_t end = i + 1 == plan->count ? r.size - 1 : (i + 1) * plan->part_size - 1;
    std::expected<OwnedPermit, base::SemaphoreError> permit = std::unexpected(base::SemaphoreError::closed);
    if (client_->request_semaphore) {
      auto either = co_await acquire_either_permit(client_->request_semaphore, own_pool);
      permit = std::move(either.permit);
    } else {
      permit = co_await acquire_owned_permit(own_pool);
    }
    if (!permit) {
      // The pools are never closed; should one be, the copy stops like an abort.
      co_await abort();
      break;
    }
    tasks.push_back(base::spawn(client_->executor, copy_part(self, std::move(*permit), PartRange{start, end, i + 1})));
  }

  std::vector<std::expected<PartResult, base::TaskError>> results;
  results.reserve(tasks.size());
  for (auto& task : tasks) results.push_back(co_await task.join());

  std::vector<UniCompletedPart> parts;
  parts.reserve(results.size());
  for (auto& result : results) {
    if (!result) {
      co_await abort();
      co_return std::unexpected(client_error_from_str(std::string(base::to_string(result.error()))));
    }
    if (auto* part = std::get_if<UniCompletedPart>(&*result)) {
      parts.push_back(std::move(*part));
    } else if (auto* error = std::get_if<UniError>(&*result)) {
      co_return std::unexpected(std::move(*error));
    }
  }
  if (static_cast<std::int64_t>(parts.size()) != plan->count) {
    if (is_aborted()) co_return std::unexpected(client_error_from_str("copy request is aborted"));
    co_await abort();
    co_return std::unexpected(client_error_from_str("no enough uploaded parts"));
  }

  const std::string upload = upload_id();
  started = base::steady_now();
  auto completed = co_await timed::complete_multipart_upload(client_, r.bucket, r.key, upload, std::move(parts),
                                                             r.forbid_overwrite, std::nullopt);
  count_request(started);
  if (!completed) {
    QLOG(error, kCommonTarget,
         fmt::format("[rename_handler] complete multipart upload in bucket {} with key {} failed, upload id {}, {}",
                     r.bucket, r.key, upload, completed.error().to_string()),
         base::log::kv("module", kCopyHandlerModule));
    co_await abort();
    co_return std::unexpected(std::move(completed.error()));
  }
  {
    std::lock_guard lock(abort_.mutex);
    abort_.upload_id.clear();
  }
  if (crc_check_ && r.expected_crc64 != 0 && completed->hash_crc64ecma != r.expected_crc64) {
    const std::string message =
        fmt::format("[rename_handler] mismatched crc64, expected {}, actual {}, bucket {} with key {}, upload id {}",
                    r.expected_crc64, completed->hash_crc64ecma, r.bucket, r.key, upload);
    QLOG(error, kCommonTarget, message, base::log::kv("module", kCopyHandlerModule));
    if (r.forbid_overwrite) {
      // This copy created the destination: take the bad object away again (only if it is still ours).
      auto removed = co_await timed::delete_object(client_, r.bucket, r.key, std::nullopt, non_empty(completed->etag), false);
      if (!removed && !removed.error().is_not_found()) {
        QLOG(warn, kCommonTarget,
             fmt::format("[rename_handler] remove mismatched copy in bucket {} with key {} failed, {}", r.bucket, r.key,
                         removed.error().to_string()),
             base::log::kv("module", kCopyHandlerModule));
      }
    }
    co_return std::unexpected(client_error_from_str(message));
  }
  co_return std::move(completed->etag);
}

boost::asio::awaitable<CopyHandler::PartResult> CopyHandler::copy_part(std::shared_ptr<CopyHandler> self,
                                                                       OwnedPermit permit, PartRange range) {
  if (self->is_aborted()) co_return Skipped{};
  const CopyRequest& r = self->request_;
  const std::string upload = self->upload_id();
  const auto started = base::steady_now();
  std::optional<std::string> source_range = fmt::format("bytes={}-{}", range.start, range.end);
  auto copied = co_await timed::upload_part_copy(self->client_, r.bucket, r.key, r.src_bucket, r.src_key, upload,
                                                 range.number, std::move(source_range), non_empty(r.src_etag), r.sse,
                                                 r.src_sse);
  self->count_request(started);
  if (copied) co_return UniCompletedPart{range.number, std::move(copied->etag)};
  QLOG(error, kCommonTarget,
       fmt::format("[rename_handler] upload part copy in bucket {} with key {} failed, upload id {}, part number {}, {}",
                   r.bucket, r.key, upload, range.number, copied.error().to_string()),
       base::log::kv("module", kCopyHandlerModule));
  // The first part to fail gives the copy its error. A part failing after it is most often the
  // service refusing a part of the upload that abort has just given up: a consequence, not the
  // cause, so it is logged but not reported.
  const bool first_failure = !self->part_failed_.exchange(true);
  co_await self->abort();
  permit.release();
  if (!first_failure) co_return Skipped{};
  co_return std::move(copied.error());
}

}  // namespace qoz::nc
