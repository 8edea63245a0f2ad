#include "http/http_client.hpp"

#include <exception>
#include <unordered_map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/private_loop.hpp"
#include "base/worker_set.hpp"
#include "http/engine.hpp"
#include "http/transfer.hpp"

namespace qoz::http {

namespace asio = boost::asio;

namespace detail {

// A client's engine on one private loop. The client drops it when it ends (its connections, its
// resolver and the rest of its configuration must not outlive it), the loop when the loop ends
// (its sockets and timers must not outlive the loop); the engine is idle between exchanges, with
// nothing waiting on the loop, so either may drop it from its own thread. It is destroyed under
// the lock: a loop that ends meanwhile waits for that before its reactor goes.
struct LoopEngineSlot {
  std::mutex mutex;
  std::shared_ptr<Engine> engine;

  std::shared_ptr<Engine> get() {
    std::lock_guard lock(mutex);
    return engine;
  }
  void drop() {
    std::lock_guard lock(mutex);
    engine.reset();
  }
};

}  // namespace detail

namespace {

// The engines of one private loop, one per client that sent from it. Touched only by the loop's
// own thread (senders on the loop), so the map takes no lock.
class LoopEngines final : public asio::execution_context::service {
 public:
  using key_type = LoopEngines;
  inline static asio::execution_context::id id;
  explicit LoopEngines(asio::execution_context& context) : asio::execution_context::service(context) {}

  struct Entry {
    std::weak_ptr<const HttpClient> client;
    std::shared_ptr<detail::LoopEngineSlot> slot;
  };
  std::unordered_map<const HttpClient*, Entry> entries;

 private:
  // The engines' sockets and timers must go while the loop's reactor and timer services still
  // exist: every service is shut down before any is destroyed.
  void shutdown() override {
    for (auto& [client, entry] : entries) entry.slot->drop();
    entries.clear();
  }
};

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor, ClientConfig config) {
  auto home = std::make_shared<detail::Engine>(executor, config);
  if (auto r = home->init(); !r) return std::unexpected(r.error());
  const base::WorkerOf worker = base::worker_set_of(executor);
  std::vector<std::shared_ptr<detail::Engine>> engines;
  if (worker.set && worker.set->size() > 1) {
    for (std::size_t i = 0; i < worker.set->size(); ++i) {
      if (i == worker.index) {
        engines.push_back(home);
        continue;
      }
      auto engine = std::make_shared<detail::Engine>(worker.set->executor_at(i), config, home->shared_buffers());
      if (auto r = engine->init(); !r) return std::unexpected(r.error());
      engines.push_back(std::move(engine));
    }
  }
  return std::make_shared<HttpClient>(engines.empty() ? nullptr : worker.set, std::move(engines), std::move(home));
}

HttpClient::HttpClient(std::shared_ptr<base::WorkerSet> workers, std::vector<std::shared_ptr<detail::Engine>> engines,
                       std::shared_ptr<detail::Engine> home) noexcept
    : workers_(std::move(workers)), engines_(std::move(engines)), home_(std::move(home)) {}

HttpClient::~HttpClient() {
  std::lock_guard lock(loop_mutex_);
  for (auto& slot : loop_slots_) slot->drop();
}

const std::shared_ptr<detail::Engine>& HttpClient::engine_for_caller() const noexcept {
  if (workers_) {
    if (auto index = workers_->current_index()) return engines_[*index];
  }
  return home_;
}

std::shared_ptr<detail::Engine> HttpClient::engine_of_loop(asio::io_context& loop) {
  auto& entries = asio::use_service<LoopEngines>(loop).entries;
  if (auto it = entries.find(this); it != entries.end() && !it->second.client.expired()) {
    if (auto engine = it->second.slot->get()) return engine;
  }
  // Entries of clients that ended (their engines already went with them), or of an earlier
  // client at this address.
  std::erase_if(entries, [](const auto& entry) { return entry.second.client.expired(); });
  auto engine = std::make_shared<detail::Engine>(loop.get_executor(), home_->config(), home_->shared_buffers(),
                                                 detail::Engine::Drive::private_loop);
  if (auto r = engine->init(); !r) return nullptr;
  auto slot = std::make_shared<detail::LoopEngineSlot>();
  slot->engine = engine;
  {
    std::lock_guard lock(loop_mutex_);
    loop_slots_.push_back(slot);
  }
  entries[this] = LoopEngines::Entry{weak_from_this(), std::move(slot)};
  return engine;
}

// The initiation lambdas below capture only trivially destructible values: GCC 12 may destroy a
// temporary that spans a co_await twice, so the owning pointers stay in named locals.
asio::awaitable<Result<Response>> HttpClient::send(Request request) {
  std::shared_ptr<detail::Engine> engine;
  if (request.read_by_sender && !(workers_ && workers_->current_index())) {
    if (asio::io_context* loop = base::private_loop_of(co_await asio::this_coro::executor)) {
      engine = engine_of_loop(*loop);
    }
  }
  if (!engine) engine = engine_for_caller();
  auto transfer = std::make_shared<detail::Transfer>(engine);
  if (auto r = transfer->prepare(std::move(request)); !r) co_return std::unexpected(r.error());

  Result<Response> out = std::unexpected(Error{ErrorKind::cancelled, "request abandoned", 0, true});
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [t = transfer.get(), &out](auto handler) { t->start(detail::make_waiter(std::move(handler)), &out); },
      asio::use_awaitable);
  co_return std::move(out);
}

ResponseBody::ResponseBody(std::shared_ptr<detail::Transfer> t) noexcept : transfer_(std::move(t)) {}

ResponseBody::ResponseBody(ResponseBody&&) noexcept = default;

ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->abandon();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ResponseBody::~ResponseBody() {
  if (transfer_) transfer_->abandon();
}

std::optional<std::uint64_t> ResponseBody::announced_length() const noexcept {
  if (!transfer_) return 0;
  return transfer_->announced_length();
}

asio::awaitable<Result<std::optional<Chunk>>> ResponseBody::next_chunk() {
  if (!transfer_) co_return std::optional<Chunk>{};
  auto transfer = transfer_;
  Result<std::optional<Chunk>> out = std::optional<Chunk>{};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [t = transfer.get(), &out](auto handler) { t->read_chunk(detail::make_waiter(std::move(handler)), &out); },
      asio::use_awaitable);
  co_return std::move(out);
}

}  // namespace qoz::http
