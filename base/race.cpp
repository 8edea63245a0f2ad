#include "base/race.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <new>
#include <random>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/race_first.hpp"

namespace qoz::base::detail {
namespace {

// A uniform draw from 0 .. n - 1.
std::size_t draw(std::size_t n) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

// The meeting point of one race, in the racing coroutine's frame, which outlives both sides: the
// racer is resumed (or dropped) only after both sides have ended.
//
// Every event (a side ending, a cancellation of the racer) arrives on the racer's executor, a
// task's strand; `mutex` still guards the record so that a misuse on a plain multi-thread executor
// cannot tear it. Cancellations are emitted with the lock released.
class RaceState {
 public:
  static constexpr std::size_t kHandlerSize = 64;
  using Sides = std::array<bool, kMaxSides>;

  // `prefer_first`: the decision waits for a turn of `executor` when another side ends before the
  // first, so that a first side whose completion is already queued there still wins.
  RaceState(std::size_t sides, bool prefer_first, boost::asio::any_io_executor executor) noexcept
      : sides_(sides), prefer_first_(prefer_first), side_executor_(std::move(executor)) {}

  std::array<boost::asio::cancellation_signal, kMaxSides> signals;

  // A side has ended: with `error` (null when it returned), or dropped (abandoned) unfinished.
  void ended(std::size_t side, std::exception_ptr error, bool dropped) {
    Sides losers{};
    bool complete = false;
    bool defer_decision = false;
    {
      std::lock_guard lock(mutex_);
      done_[side] = true;
      side_error_[side] = std::move(error);
      side_dropped_[side] = dropped;
      if (first_ < 0 && !deciding_) {
        if (prefer_first_ && side != 0) {
          deciding_ = true;
          pending_ = static_cast<int>(side);
          defer_decision = true;
        } else {
          losers = decide_locked(static_cast<int>(side));
        }
      }
      complete = all_done() && parked_ && !deciding_;
    }
    if (defer_decision) boost::asio::defer(side_executor_, Decide(this));
    emit(losers, kAbandonRequest);
    if (complete) resume();
  }

  // The deferred decision of a race that prefers its first side: the first side when it has
  // ended (and was not dropped) by now, else the side that ended first.
  void decide() {
    Sides losers{};
    bool complete = false;
    {
      std::lock_guard lock(mutex_);
      deciding_ = false;
      losers = decide_locked(done_[0] && !side_dropped_[0] ? 0 : pending_);
      complete = all_done() && parked_;
    }
    emit(losers, kAbandonRequest);
    if (complete) resume();
  }

  // Every side is running (or already ended): the losers may now be cancelled.
  void all_spawned() {
    Sides losers{};
    {
      std::lock_guard lock(mutex_);
      spawned_ = true;
      if (first_ >= 0) losers = open_sides();
    }
    emit(losers, kAbandonRequest);
  }

  // The racer was cancelled: every unfinished side is, the same way.
  void cancel(boost::asio::cancellation_type_t type) {
    Sides open{};
    {
      std::lock_guard lock(mutex_);
      if (abandon_requested(type)) abandoned_ = true;
      open = open_sides();
    }
    emit(open, type);
  }

  struct Outcome {
    std::size_t winner;
    std::exception_ptr error;
    bool drop_racer;  // the racer was abandoned, or its winner dropped
  };
  Outcome outcome() const {
    std::lock_guard lock(mutex_);
    return {static_cast<std::size_t>(first_), first_error_, abandoned_ || first_dropped_};
  }

  // The racer's wait for both sides: an operation that completes once both have ended.
  struct Join {
    RaceState* state;
    template <class Handler>
    void operator()(Handler&& handler) const {
      using H = std::decay_t<Handler>;
      static_assert(sizeof(H) <= kHandlerSize, "racer handler does not fit the race");
      static_assert(alignof(H) <= alignof(std::max_align_t));
      RaceState& s = *state;
      s.executor_ = boost::asio::get_associated_executor(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      new (s.handler_) H(std::forward<Handler>(handler));
      s.resume_ = &invoke<H>;
      if (slot.is_connected()) {
        s.slot_ = slot;
        slot.template emplace<Forward>(Forward{&s});
      }
      bool complete;
      {
        std::lock_guard lock(s.mutex_);
        s.parked_ = true;
        complete = s.all_done() && !s.deciding_;
      }
      if (complete) s.resume();
    }
  };

 private:
  struct Forward {
    RaceState* state;
    void operator()(boost::asio::cancellation_type_t type) const { state->cancel(type); }
  };

  template <class Handler>
  static void invoke(RaceState& state, bool run) {
    auto* stored = std::launder(reinterpret_cast<Handler*>(state.handler_));
    // Moved out first: resuming (or destroying) it may destroy the frame holding `state`.
    Handler handler(std::move(*stored));
    stored->~Handler();
    if (run) std::move(handler)();
  }

  // Resumes the racer on its own executor; discarded unrun (the executor is shutting down), it
  // drops the racer instead.
  class Resume {
   public:
    explicit Resume(RaceState* state) noexcept : state_(state) {}
    Resume(Resume&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Resume& operator=(Resume&&) = delete;
    ~Resume() {
      if (RaceState* state = std::exchange(state_, nullptr)) finish(*state, false);
    }
    void operator()() { finish(*std::exchange(state_, nullptr), true); }

   private:
    static void finish(RaceState& state, bool run) {
      state.slot_.clear();
      state.resume_(state, run);
    }
    RaceState* state_;
  };

  void resume() { boost::asio::defer(executor_, Resume(this)); }

  // Runs the deferred decision; discarded unrun (the executor is shutting down), it decides all
  // the same, so that the racer is resumed or dropped.
  class Decide {
   public:
    explicit Decide(RaceState* state) noexcept : state_(state) {}
    Decide(Decide&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Decide& operator=(Decide&&) = delete;
    ~Decide() {
      if (RaceState* state = std::exchange(state_, nullptr)) state->decide();
    }
    void operator()() { std::exchange(state_, nullptr)->decide(); }

   private:
    RaceState* state_;
  };

  // Under mutex_: `winner` wins; answers the sides to cancel now.
  Sides decide_locked(int winner) {
    first_ = winner;
    first_error_ = side_error_[static_cast<std::size_t>(winner)];
    first_dropped_ = side_dropped_[static_cast<std::size_t>(winner)];
    return spawned_ ? open_sides() : Sides{};
  }

  // Under mutex_.
  bool all_done() const noexcept {
    for (std::size_t i = 0; i < sides_; ++i) {
      if (!done_[i]) return false;
    }
    return true;
  }
  Sides open_sides() const noexcept {
    Sides open{};
    for (std::size_t i = 0; i < sides_; ++i) open[i] = !done_[i];
    return open;
  }
  // With the lock released: a side may end inside its cancellation.
  void emit(const Sides& which, boost::asio::cancellation_type_t type) {
    for (std::size_t i = 0; i < sides_; ++i) {
      if (which[i]) signals[i].emit(type);
    }
  }

  const std::size_t sides_;
  const bool prefer_first_;
  const boost::asio::any_io_executor side_executor_;
  mutable std::mutex mutex_;
  Sides done_{};
  std::array<std::exception_ptr, kMaxSides> side_error_{};
  Sides side_dropped_{};
  bool deciding_ = false;
  int pending_ = -1;  // the side that ended first while the decision waits
  int first_ = -1;
  std::exception_ptr first_error_;
  bool first_dropped_ = false;
  bool spawned_ = false;
  bool parked_ = false;
  bool abandoned_ = false;

  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_slot slot_;
  void (*resume_)(RaceState&, bool run) = nullptr;
  alignas(std::max_align_t) unsigned char handler_[kHandlerSize];
};

// A side's completion. Destroyed uninvoked, the side was dropped (abandoned, or its executor
// discarded it).
class SideEnd {
 public:
  SideEnd(RaceState& state, std::size_t side) noexcept : state_(&state), side_(side) {}
  SideEnd(SideEnd&& other) noexcept : state_(std::exchange(other.state_, nullptr)), side_(other.side_) {}
  SideEnd& operator=(SideEnd&&) = delete;
  ~SideEnd() {
    if (state_ != nullptr) state_->ended(side_, nullptr, true);
  }
  void operator()(std::exception_ptr error) { std::exchange(state_, nullptr)->ended(side_, std::move(error), false); }

 private:
  RaceState* state_;
  std::size_t side_;
};

}  // namespace

namespace {

boost::asio::awaitable<std::size_t> race_sides(std::array<boost::asio::awaitable<void>, kMaxSides> sides,
                                               std::size_t count, bool prefer_first) {
  auto executor = co_await boost::asio::this_coro::executor;
  // A racer cancelled before it starts starts nothing, as any cancelled operation would.
  const bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
  if (throw_if_cancelled) {
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
  RaceState state(count, prefer_first, executor);
  // The sides start in cyclic order from a uniformly drawn one: of sides ready at once, the one
  // started first wins, so none is favoured (unless the first is preferred: it starts first).
  const std::size_t start = prefer_first ? 0 : draw(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t side = (start + k) % count;
    boost::asio::co_spawn(executor, std::move(sides[side]),
                          boost::asio::bind_cancellation_slot(state.signals[side].slot(), SideEnd(state, side)));
  }
  state.all_spawned();
  // The join must wait for every side even if the racer was cancelled meanwhile: `state` lives here.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      RaceState::Join{&state}, boost::asio::use_awaitable);
  const auto outcome = state.outcome();
  if (outcome.drop_racer) co_await abandon();
  co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return outcome.winner;
}

}  // namespace

boost::asio::awaitable<std::size_t> race_indices(boost::asio::awaitable<void> first,
                                                 boost::asio::awaitable<void> second) {
  return race_sides({std::move(first), std::move(second), boost::asio::awaitable<void>()}, 2, false);
}

boost::asio::awaitable<std::size_t> race_indices_first(boost::asio::awaitable<void> first,
                                                       boost::asio::awaitable<void> second) {
  return race_sides({std::move(first), std::move(second), boost::asio::awaitable<void>()}, 2, true);
}

boost::asio::awaitable<std::size_t> race_indices(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second,
                                                 boost::asio::awaitable<void> third) {
  return race_sides({std::move(first), std::move(second), std::move(third)}, 3, false);
}

}  // namespace qoz::base::detail
