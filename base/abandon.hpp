// Ending a coroutine without an exception.
//
// A cancelled wait normally fails with operation_aborted, thrown inside the waiting coroutine and
// rethrown at every frame on its way out. Where nobody will look at the outcome (the loser of a
// race, whose result is dropped anyway), that unwinding is pure cost. A cancellation that carries
// `kAbandon` beside `terminal` asks the waiter to be dropped instead: the toolkit's waits (and
// `abandon()`) then let go of the coroutine's completion handler, so its frames are destroyed on
// their executor (every RAII guard runs, no catch block does) and whoever spawned the coroutine
// sees its completion handler destroyed uninvoked. Waits that do not know the bit see `terminal`
// and throw as always, so the request is safe to send to any coroutine.
//
// Only a coroutine whose spawner is prepared for a dropped completion may receive the bit; the
// default cancellation filter of a spawned coroutine passes `terminal` alone, so the bit reaches a
// coroutine only where `AbandonFilter` was installed (race does so for its two sides).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace qoz::base::detail {

inline constexpr boost::asio::cancellation_type_t kAbandon =
    static_cast<boost::asio::cancellation_type_t>(0x100);
// What race sends to a side it no longer needs.
inline constexpr boost::asio::cancellation_type_t kAbandonRequest =
    boost::asio::cancellation_type::terminal | kAbandon;

inline bool abandon_requested(boost::asio::cancellation_type_t type) noexcept {
  return (type & kAbandon) != boost::asio::cancellation_type::none;
}

// A cancellation filter (see boost::asio::cancellation_state) that passes terminal requests and
// the abandon bit.
struct AbandonFilter {
  boost::asio::cancellation_type_t operator()(boost::asio::cancellation_type_t type) const noexcept {
    return type & kAbandonRequest;
  }
};

// Never resumes: destroys the calling coroutine's stack (posted to its executor) without an
// exception. The spawner's completion handler is destroyed uninvoked. A cancelled coroutine throws
// at its next co_await unless told otherwise, so call it as
//
//   co_await boost::asio::this_coro::throw_if_cancelled(false);
//   co_await abandon();
boost::asio::awaitable<void> abandon();

}  // namespace qoz::base::detail
