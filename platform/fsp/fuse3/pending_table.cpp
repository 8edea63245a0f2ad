#include "platform/fsp/fuse3/pending_table.hpp"

#include <vector>

#include "base/log.hpp"

namespace qoz::platform::fsp::fuse3 {

std::uint64_t PendingTable::add(Completion completion) {
  std::lock_guard lock(mutex_);
  const std::uint64_t hint = next_hint_++;
  waiting_.emplace(hint, std::move(completion));
  return hint;
}

bool PendingTable::complete(const FSP_FSCTL_TRANSACT_RSP& response, FspReadPieces* pieces) {
  auto completion = take(response.Hint);
  if (!completion) {
    QLOG(warn, "qoz_fsp::platform::fuse3", "response for a request that is not waiting",
         base::log::kv("hint", response.Hint));
    return false;
  }
  (*completion)(response, pieces);
  return true;
}

std::optional<Completion> PendingTable::take(std::uint64_t hint) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(hint);
  if (it == waiting_.end()) return std::nullopt;
  Completion completion = std::move(it->second);
  waiting_.erase(it);
  return completion;
}

void PendingTable::fail_all(NTSTATUS status) {
  std::vector<std::pair<std::uint64_t, Completion>> left;
  {
    std::lock_guard lock(mutex_);
    for (auto& [hint, completion] : waiting_) left.emplace_back(hint, std::move(completion));
    waiting_.clear();
  }
  for (auto& [hint, completion] : left) {
    FSP_FSCTL_TRANSACT_RSP response{};
    response.Size = sizeof response;
    response.Hint = hint;
    response.IoStatus.Status = status;
    completion(response, nullptr);
  }
}

}  // namespace qoz::platform::fsp::fuse3
