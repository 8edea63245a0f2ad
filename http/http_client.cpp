#include "http/http_client.hpp"

#include <exception>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/worker_set.hpp"
#include "http/engine.hpp"
#include "http/transfer.hpp"

namespace qoz::http {

namespace asio = boost::asio;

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

HttpClient::~HttpClient() = default;

const ClientConfig& HttpClient::config() const noexcept { return home_->config(); }

const std::shared_ptr<detail::Engine>& HttpClient::engine_for_caller() const noexcept {
  if (workers_) {
    if (auto index = workers_->current_index()) return engines_[*index];
  }
  return home_;
}

// The initiation lambdas below capture only trivially destructible values: GCC 12 may destroy a
// temporary that spans a co_await twice, so the owning pointers stay in named locals.
asio::awaitable<Result<Response>> HttpClient::send(Request request) {
  const std::shared_ptr<detail::Engine> engine = engine_for_caller();
  auto transfer = std::make_shared<detail::Transfer>(engine);
  if (auto r = transfer->prepare(std::move(request)); !r) co_return std::unexpected(r.error());

  if (transfer->wants_resolver() && engine->should_resolve(transfer->target().host_key)) {
    std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> addresses;
    try {
      addresses = co_await engine->config().resolver->resolve(transfer->target().host);
    } catch (const std::exception& e) {
      addresses = std::unexpected(std::string(e.what()));
    }
    if (!addresses) co_return std::unexpected(Error{ErrorKind::connect, std::move(addresses.error()), 0, true});
    if (auto r = transfer->use_addresses(*addresses); !r) co_return std::unexpected(r.error());
  }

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

asio::awaitable<Result<std::size_t>> ResponseBody::read_some(std::span<std::byte> dest) {
  if (!transfer_) co_return std::size_t{0};
  auto transfer = transfer_;
  Result<std::size_t> out = std::size_t{0};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [t = transfer.get(), dest, &out](auto handler) {
        t->read_into(detail::make_waiter(std::move(handler)), dest, &out);
      },
      asio::use_awaitable);
  co_return std::move(out);
}

}  // namespace qoz::http
