#include "app/surface/callback_guard.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/log.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;
using base::log::kv;

namespace {
std::atomic<std::uint64_t> g_request_counter{1};
}  // namespace

std::string status_text(NTSTATUS status) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(status)); }

GuardScope::GuardScope(std::string_view name)
    : name_(name),
      id_(g_request_counter.fetch_add(1)),
      span_(base::log::Level::debug, kCallbacksTarget, "winfsp_request", {kv("req_id", id_), kv("callback", name)}) {
  scope_.emplace(span_);
  QLOG(debug, kCallbacksTarget, "WinFsp 回调开始");
}

NTSTATUS GuardScope::finish(NTSTATUS status) noexcept {
  QLOG(debug, kCallbacksTarget, "WinFsp 回调返回", kv("status", status_text(status)));
  if (status == fsp::STATUS_FILE_INVALID || status == fsp::STATUS_UNEXPECTED_IO_ERROR) {
    QLOG(error, kCallbacksTarget, "WinFsp 回调失败", kv("req_id", id_), kv("callback", name_),
         kv("status", status_text(status)));
  }
  return status;
}

NTSTATUS GuardScope::panicked() noexcept {
  QLOG(error, kCallbacksTarget, "WinFsp 回调发生 panic", kv("req_id", id_), kv("callback", name_));
  return fsp::STATUS_NONCONTINUABLE_EXCEPTION;
}

}  // namespace qoz::app::surface
