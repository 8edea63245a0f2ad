// A thread's private loop: an io_context that one thread runs, only while it waits for an
// awaitable of its own, and that no other thread runs (core's sync drive keeps one per thread and
// depth of drive). Code that starts I/O from a coroutine on such a loop and awaits its end there
// may keep that I/O on the loop: the waiting thread then handles its own socket events, where
// handing them to a runtime worker would cost two thread wake-ups per exchange (the hand-over and
// the answer). Nothing may be left waiting on a private loop once the awaitable ended: the
// thread stops running the loop when nothing is left on it, and later runs it only for its next
// wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace qoz::base {

// Marks `loop` as a private loop for as long as it lives.
void mark_private_loop(boost::asio::io_context& loop);

// The private loop that `executor` (or the executor beneath a strand) runs on, or null.
boost::asio::io_context* private_loop_of(const boost::asio::any_io_executor& executor);

}  // namespace qoz::base
