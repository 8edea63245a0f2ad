// Requests a callback answered with STATUS_PENDING, waiting for FspFileSystemSendResponse.
//
// Protocol. `add` registers a completion under a fresh hint before the callback runs; the
// completion runs exactly once: either from `complete` (the response carries the hint) or from
// `take` when the callback answered at once. A response whose hint is unknown (answered twice,
// or never asked) is dropped with a log line. `fail_all` answers what is left when the file
// system goes away. One mutex guards the map; completions run outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/fsp/file_system.hpp"
#include "platform/fsp/fsctl.hpp"

namespace qoz::platform::fsp::fuse3 {

// The response and, for a read answered from pieces, those pieces (null otherwise).
using Completion = std::function<void(const FSP_FSCTL_TRANSACT_RSP&, FspReadPieces*)>;

class PendingTable {
 public:
  std::uint64_t add(Completion completion);
  // Runs and removes the completion named by the response's hint; false when there is none.
  bool complete(const FSP_FSCTL_TRANSACT_RSP& response, FspReadPieces* pieces = nullptr);
  // Removes and returns the completion, if it is still waiting.
  std::optional<Completion> take(std::uint64_t hint);
  // Answers every waiting request with `status`.
  void fail_all(NTSTATUS status);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Completion> waiting_;
  std::uint64_t next_hint_ = 1;
};

}  // namespace qoz::platform::fsp::fuse3
