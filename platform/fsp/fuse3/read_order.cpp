#include "platform/fsp/fuse3/read_order.hpp"

#include <utility>

namespace qoz::platform::fsp::fuse3 {

ReadOrder::Ticket ReadOrder::take_ticket(std::uint64_t fh) {
  std::lock_guard lock(mutex_);
  return Ticket{fh, lines_[fh].next++};
}

bool ReadOrder::begin_turn(const Ticket& ticket, std::span<const std::byte> request) {
  std::lock_guard lock(mutex_);
  Line& line = lines_[ticket.fh];
  if (line.serving == ticket.number) return true;
  line.kept.emplace(ticket.number, std::vector<std::byte>(request.begin(), request.end()));
  return false;
}

std::optional<std::vector<std::byte>> ReadOrder::end_turn(Ticket& ticket) {
  std::lock_guard lock(mutex_);
  auto line = lines_.find(ticket.fh);
  const std::uint64_t next = ++line->second.serving;
  if (next == line->second.next) {
    lines_.erase(line);
    return std::nullopt;
  }
  // Not kept: the thread that took it has yet to ask for its turn, and will find it its own.
  auto kept = line->second.kept.find(next);
  if (kept == line->second.kept.end()) return std::nullopt;
  std::vector<std::byte> request = std::move(kept->second);
  line->second.kept.erase(kept);
  ticket.number = next;
  return request;
}

std::size_t ReadOrder::files_in_line() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

}  // namespace qoz::platform::fsp::fuse3
