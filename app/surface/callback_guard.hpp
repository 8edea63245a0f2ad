// The guard every callback of the interface table runs in: it numbers the request (one
// process-wide counter from 1, in order of entry), opens the span `winfsp_request` {req_id,
// callback} at debug on the dispatcher thread (lines show it only where debug is written for this
// target, so a warning inside a callback at the default level carries no span), writes the start and return lines, writes an ERROR line for
// the two statuses that mean "the volume failed us" (STATUS_FILE_INVALID, STATUS_UNEXPECTED_IO_
// ERROR), and turns anything the work throws into STATUS_NONCONTINUABLE_EXCEPTION, so nothing
// crosses into the host. The guard never retries and never changes a status otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log_span.hpp"
#include "platform/fsp/ntstatus.hpp"

namespace qoz::app::surface {

using platform::fsp::NTSTATUS;

inline constexpr std::string_view kCallbacksTarget = "qoz_fsp::windows::callbacks";

// "0x" and eight upper-case hexadecimal digits.
std::string status_text(NTSTATUS status);

// One guarded request on the calling thread: numbered and inside its span while it lives.
class GuardScope {
 public:
  explicit GuardScope(std::string_view name);
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;

  std::uint64_t request_id() const noexcept { return id_; }
  NTSTATUS finish(NTSTATUS status) noexcept;
  NTSTATUS panicked() noexcept;

 private:
  std::string_view name_;
  std::uint64_t id_;
  base::log::Span span_;
  std::optional<base::log::ThreadSpanScope> scope_;
};

template <class Work>
NTSTATUS callback_guard(std::string_view name, Work&& work) noexcept {
  GuardScope scope(name);
  try {
    return scope.finish(work());
  } catch (...) {
    return scope.panicked();
  }
}

}  // namespace qoz::app::surface
