// The order in which the reads of each open file are handed to the file system: the order the
// kernel sent them, which sequential read-ahead relies on.
//
// Protocol. A dispatcher thread takes a read from the kernel and, still under the host's intake
// lock, a ticket of its file (`take_ticket`): tickets of one file follow the kernel's order. Outside
// that lock it asks for the ticket's turn (`begin_turn`). If the turn is its own it hands the read
// over, then ends the turn (`end_turn`). A read whose turn has not come is not waited for: its
// request bytes are kept with the file, and `end_turn` of the read before it passes the turn, with
// those bytes, to the thread ending it, which hands that read over next. So a sequential reader's
// queued read-ahead goes through one thread back to back, with no other thread woken in between;
// a read kept behind one that waits (its callback holding the file) holds up only later reads of
// that file.
//
// One mutex guards every file's line; a line lives while a read of its file is between its ticket
// and its hand-over. Memory: a kept read holds its request (a read request is ~80 bytes), at most
// as many as the kernel has reads of the file in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace qoz::platform::fsp::fuse3 {

class ReadOrder {
 public:
  struct Ticket {
    std::uint64_t fh = 0;
    std::uint64_t number = 0;
  };

  Ticket take_ticket(std::uint64_t fh);
  // True when it is the ticket's turn: the caller hands the read over now and ends the turn after.
  // Otherwise `request` is kept for the thread that ends the turn before it.
  bool begin_turn(const Ticket& ticket, std::span<const std::byte> request);
  // Ends the ticket's turn. When the file's next read was kept, its turn passes to the caller:
  // `ticket` becomes that read's and its request is returned, to be handed over and ended in turn.
  std::optional<std::vector<std::byte>> end_turn(Ticket& ticket);
  // Test seam: files with a read between its ticket and its hand-over.
  std::size_t files_in_line() const;

 private:
  struct Line {
    std::uint64_t next = 0;     // the ticket given next
    std::uint64_t serving = 0;  // the ticket whose turn it is
    std::map<std::uint64_t, std::vector<std::byte>> kept;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Line> lines_;
};

}  // namespace qoz::platform::fsp::fuse3
