#include "base/semaphore.hpp"

#include <utility>

namespace qoz::base {

namespace detail {
// The state of one PendingAcquire, guarded by its semaphore's lock. `place` stands in the queue
// like a waiter's node (kind kPlace); a coroutine awaiting the acquisition parks on a node of
// kind kAwaiting, which carries only the wake-up: the outcome stays here.
struct SemaphoreTicket {
  enum class State : std::uint8_t { queued, granted, closed, taken };
  WaitNode place;
  State state = State::queued;
  WaitNode* awaiting = nullptr;
};
}  // namespace detail

namespace {
constexpr int kPlace = 1;
constexpr int kAwaiting = 2;

detail::SemaphoreTicket& ticket_of(detail::WaitNode& node) noexcept {
  return *static_cast<detail::SemaphoreTicket*>(node.item);
}
}  // namespace

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      keep_alive_(std::move(other.keep_alive_)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    count_ = std::exchange(other.count_, 0);
    keep_alive_ = std::move(other.keep_alive_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
  if (Semaphore* semaphore = std::exchange(semaphore_, nullptr)) semaphore->release(count_);
  count_ = 0;
  keep_alive_.reset();
}

void PendingAcquire::TicketDelete::operator()(detail::SemaphoreTicket* ticket) const noexcept { delete ticket; }

PendingAcquire::PendingAcquire(std::shared_ptr<Semaphore> semaphore, Ticket ticket) noexcept
    : semaphore_(std::move(semaphore)), ticket_(std::move(ticket)) {}

PendingAcquire::PendingAcquire(PendingAcquire&& other) noexcept
    : semaphore_(std::move(other.semaphore_)), ticket_(std::move(other.ticket_)) {}

PendingAcquire& PendingAcquire::operator=(PendingAcquire&& other) noexcept {
  if (this != &other) {
    reset();
    semaphore_ = std::move(other.semaphore_);
    ticket_ = std::move(other.ticket_);
  }
  return *this;
}

PendingAcquire::~PendingAcquire() { reset(); }

void PendingAcquire::reset() noexcept {
  if (!ticket_) return;
  {
    std::lock_guard lock(semaphore_->mutex_);
    switch (ticket_->state) {
      case detail::SemaphoreTicket::State::queued:
        semaphore_->waiters_.remove(ticket_->place);
        semaphore_->wake_locked();  // a large request leaving the head may let smaller ones through
        break;
      case detail::SemaphoreTicket::State::granted:
        semaphore_->release_locked(ticket_->place.amount);
        break;
      case detail::SemaphoreTicket::State::closed:
      case detail::SemaphoreTicket::State::taken:
        break;
    }
    ticket_->awaiting = nullptr;
  }
  ticket_.reset();
  semaphore_.reset();
}

std::optional<std::expected<SemaphorePermit, SemaphoreError>> PendingAcquire::take_locked() {
  switch (ticket_->state) {
    case detail::SemaphoreTicket::State::granted:
      ticket_->state = detail::SemaphoreTicket::State::taken;
      return SemaphorePermit(semaphore_.get(), ticket_->place.amount, semaphore_);
    case detail::SemaphoreTicket::State::closed:
      return std::unexpected(SemaphoreError::closed);
    case detail::SemaphoreTicket::State::queued:
    case detail::SemaphoreTicket::State::taken:
      break;
  }
  return std::nullopt;
}

std::optional<SemaphorePermit> PendingAcquire::try_take() {
  if (!ticket_) return std::nullopt;
  std::optional<std::expected<SemaphorePermit, SemaphoreError>> outcome;
  {
    std::lock_guard lock(semaphore_->mutex_);
    outcome = take_locked();
  }
  if (!outcome || !*outcome) return std::nullopt;
  SemaphorePermit permit = std::move(**outcome);
  reset();  // spent
  return permit;
}

boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreError>> PendingAcquire::wait(PendingAcquire acquire) {
  if (!acquire.ticket_) co_return std::unexpected(SemaphoreError::closed);
  Semaphore& semaphore = *acquire.semaphore_;
  {
    std::lock_guard lock(semaphore.mutex_);
    if (auto outcome = acquire.take_locked()) co_return std::move(*outcome);
  }
  detail::WaitNode node;
  node.kind = kAwaiting;
  node.item = acquire.ticket_.get();
  co_await detail::wait(semaphore, node);  // the outcome is the ticket's
  std::lock_guard lock(semaphore.mutex_);
  auto outcome = acquire.take_locked();
  if (!outcome) co_return std::unexpected(SemaphoreError::closed);  // unreachable: woken only with one
  co_return std::move(*outcome);
}

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}

Semaphore::~Semaphore() {
  std::lock_guard lock(mutex_);
  abort_all(waiters_);
}

boost::asio::awaitable<std::expected<void, SemaphoreError>> Semaphore::take(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(SemaphoreError::closed);
    if (waiters_.empty() && permits_ >= count) {
      permits_ -= count;
      co_return std::expected<void, SemaphoreError>{};
    }
  }
  detail::WaitNode node;
  node.amount = count;
  if (co_await detail::wait(*this, node) == detail::WaitResult::closed) {
    co_return std::unexpected(SemaphoreError::closed);
  }
  co_return std::expected<void, SemaphoreError>{};
}

boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreError>> Semaphore::acquire(
    std::size_t count) {
  auto taken = co_await take(count);
  if (!taken) co_return std::unexpected(taken.error());
  co_return SemaphorePermit(this, count, nullptr);
}

boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreError>> Semaphore::acquire_owned(
    std::shared_ptr<Semaphore> semaphore, std::size_t count) {
  auto taken = co_await semaphore->take(count);
  if (!taken) co_return std::unexpected(taken.error());
  Semaphore* raw = semaphore.get();
  co_return SemaphorePermit(raw, count, std::move(semaphore));
}

std::expected<SemaphorePermit, SemaphoreError> Semaphore::try_acquire_owned(
    std::shared_ptr<Semaphore> semaphore, std::size_t count) {
  {
    std::lock_guard lock(semaphore->mutex_);
    if (semaphore->closed_) return std::unexpected(SemaphoreError::closed);
    if (!semaphore->waiters_.empty() || semaphore->permits_ < count) {
      return std::unexpected(SemaphoreError::no_permits);
    }
    semaphore->permits_ -= count;
  }
  Semaphore* raw = semaphore.get();
  return SemaphorePermit(raw, count, std::move(semaphore));
}

std::expected<PendingAcquire, SemaphoreError> Semaphore::start_acquire_owned(std::shared_ptr<Semaphore> semaphore,
                                                                             std::size_t count) {
  PendingAcquire::Ticket ticket(new detail::SemaphoreTicket);
  ticket->place.amount = count;
  ticket->place.kind = kPlace;
  ticket->place.item = ticket.get();
  {
    std::lock_guard lock(semaphore->mutex_);
    if (semaphore->closed_) return std::unexpected(SemaphoreError::closed);
    if (semaphore->waiters_.empty() && semaphore->permits_ >= count) {
      semaphore->permits_ -= count;
      ticket->state = detail::SemaphoreTicket::State::granted;
    } else {
      semaphore->waiters_.push_back(ticket->place);
    }
  }
  return PendingAcquire(std::move(semaphore), std::move(ticket));
}

void Semaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  while (detail::WaitNode* node = waiters_.pop_front()) {
    if (node->kind == kPlace) {
      settle_locked(*node, detail::WaitResult::closed);
    } else {
      grant(*node, detail::WaitResult::closed);
    }
  }
}

std::optional<detail::WaitResult> Semaphore::admit(detail::WaitNode& node) {
  if (node.kind == kAwaiting) {
    detail::SemaphoreTicket& ticket = ticket_of(node);
    if (ticket.state == detail::SemaphoreTicket::State::queued) {
      ticket.awaiting = &node;
      return std::nullopt;
    }
    return ticket.state == detail::SemaphoreTicket::State::closed ? detail::WaitResult::closed
                                                                  : detail::WaitResult::granted;
  }
  if (closed_) return detail::WaitResult::closed;
  if (waiters_.empty() && permits_ >= node.amount) {
    permits_ -= node.amount;
    return detail::WaitResult::granted;
  }
  waiters_.push_back(node);
  return std::nullopt;
}

void Semaphore::withdraw(detail::WaitNode& node) noexcept {
  if (node.kind == kAwaiting) {
    ticket_of(node).awaiting = nullptr;  // the acquisition keeps its place
    return;
  }
  waiters_.remove(node);
  wake_locked();  // a large request leaving the head may let smaller ones through
}

void Semaphore::revoke(detail::WaitNode& node) noexcept {
  // An acquisition keeps its grant: the PendingAcquire gives it back when it is dropped.
  if (node.kind == kAwaiting) return;
  release_locked(node.amount);
}

void Semaphore::settle_locked(detail::WaitNode& node, detail::WaitResult result) noexcept {
  detail::SemaphoreTicket& ticket = ticket_of(node);
  ticket.state = result == detail::WaitResult::granted ? detail::SemaphoreTicket::State::granted
                                                       : detail::SemaphoreTicket::State::closed;
  if (detail::WaitNode* awaiting = std::exchange(ticket.awaiting, nullptr)) grant(*awaiting, result);
}

void Semaphore::release(std::size_t count) noexcept {
  std::lock_guard lock(mutex_);
  release_locked(count);
}

void Semaphore::release_locked(std::size_t count) noexcept {
  permits_ += count;
  wake_locked();
}

void Semaphore::wake_locked() noexcept {
  while (detail::WaitNode* next = waiters_.front()) {
    if (next->amount > permits_) return;
    permits_ -= next->amount;
    waiters_.pop_front();
    if (next->kind == kPlace) {
      settle_locked(*next, detail::WaitResult::granted);
    } else {
      grant(*next, detail::WaitResult::granted);
    }
  }
}

}  // namespace qoz::base
