#include "base/worker_set.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace qoz::base {
namespace {

thread_local const WorkerSet* t_set = nullptr;
thread_local std::size_t t_index = 0;

// Ties a worker's context to its set and its index in it.
class WorkerSetService final : public boost::asio::execution_context::service {
 public:
  using key_type = WorkerSetService;
  inline static boost::asio::execution_context::id id;

  explicit WorkerSetService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  // Set once, before the worker threads start.
  void assign(std::shared_ptr<WorkerSet> set, std::size_t index) {
    set_ = std::move(set);
    index_ = index;
  }

  const std::shared_ptr<WorkerSet>& set() const noexcept { return set_; }
  std::size_t index() const noexcept { return index_; }

 private:
  void shutdown() override {}

  std::shared_ptr<WorkerSet> set_;
  std::size_t index_ = 0;
};

}  // namespace

WorkerSet::WorkerSet(std::vector<boost::asio::io_context*> contexts)
    : contexts_(std::move(contexts)), live_tasks_(new std::atomic<std::int64_t>[contexts_.size()]) {
  for (std::size_t i = 0; i < contexts_.size(); ++i) live_tasks_[i].store(0, std::memory_order_relaxed);
}

boost::asio::any_io_executor WorkerSet::executor_at(std::size_t index) const {
  return contexts_.at(index)->get_executor();
}

std::optional<std::size_t> WorkerSet::current_index() const noexcept {
  if (t_set != this) return std::nullopt;
  return t_index;
}

std::size_t WorkerSet::next_index(std::atomic<std::size_t>& counter) noexcept {
  return counter.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
}

std::size_t WorkerSet::place() noexcept {
  const std::size_t n = contexts_.size();
  const std::size_t start = next_index(next_task_);
  const bool skip_own = t_set == this && n > 1;
  std::size_t best = n;
  std::int64_t best_load = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (skip_own && i == t_index) continue;
    const std::int64_t load = live_tasks_[i].load(std::memory_order_relaxed);
    if (best == n || load < best_load) {
      best = i;
      best_load = load;
    }
  }
  live_tasks_[best].fetch_add(1, std::memory_order_relaxed);
  return best;
}

std::size_t WorkerSet::place_here() noexcept {
  if (t_set != this) return place();
  live_tasks_[t_index].fetch_add(1, std::memory_order_relaxed);
  return t_index;
}

std::size_t WorkerSet::place_at(std::size_t key) noexcept {
  const std::size_t index = key % contexts_.size();
  live_tasks_[index].fetch_add(1, std::memory_order_relaxed);
  return index;
}

void WorkerSet::task_finished(std::size_t index) noexcept {
  live_tasks_[index].fetch_sub(1, std::memory_order_relaxed);
}

boost::asio::any_io_executor WorkerSet::local_or_next() {
  if (t_set == this) return contexts_[t_index]->get_executor();
  return contexts_[next_index(next_home_)]->get_executor();
}

void WorkerSet::enter_worker(std::size_t index) const noexcept {
  t_set = this;
  t_index = index;
}

WorkerOf worker_set_of(const boost::asio::any_io_executor& executor) {
  const boost::asio::any_io_executor inner = detail::base_executor(executor);
  if (!inner) return {};
  auto& context = boost::asio::query(inner, boost::asio::execution::context);
  if (!boost::asio::has_service<WorkerSetService>(context)) return {};
  const auto& service = boost::asio::use_service<WorkerSetService>(context);
  return {service.set(), service.index()};
}

namespace detail {

void attach_worker_set(const std::shared_ptr<WorkerSet>& set, const std::vector<boost::asio::io_context*>& contexts) {
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    boost::asio::use_service<WorkerSetService>(*contexts[i]).assign(set, i);
  }
}

boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor) {
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
  if (const auto* strand = executor.target<AnyStrand>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<IoStrand>()) return strand->get_inner_executor();
  return executor;
}

}  // namespace detail
}  // namespace qoz::base
