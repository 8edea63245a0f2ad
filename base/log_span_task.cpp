#include "base/log_span_task.hpp"

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qoz::base::log {
namespace {

namespace asio = boost::asio;

// The caller's executor with the span entered around every function it runs. Queries, requires
// and prefers go to the wrapped executor; what they answer keeps the span.
class SpanExecutor {
 public:
  SpanExecutor(asio::any_io_executor inner, std::shared_ptr<const Span> span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class Property>
  auto query(const Property& property) const -> decltype(asio::query(std::declval<const asio::any_io_executor&>(),
                                                                     property)) {
    return asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> std::enable_if_t<std::is_convertible_v<decltype(asio::require(std::declval<const asio::any_io_executor&>(),
                                                                       property)),
                                                asio::any_io_executor>,
                          SpanExecutor> {
    return SpanExecutor(asio::require(inner_, property), span_);
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> std::enable_if_t<std::is_convertible_v<decltype(asio::prefer(std::declval<const asio::any_io_executor&>(),
                                                                      property)),
                                                asio::any_io_executor>,
                          SpanExecutor> {
    return SpanExecutor(asio::prefer(inner_, property), span_);
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute([span = span_, function = std::forward<Function>(function)]() mutable {
      const ThreadSpanScope scope(*span);
      std::move(function)();
    });
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.span_ == b.span_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<const Span> span_;
};

}  // namespace

asio::awaitable<void> run_in_span(Span span, asio::awaitable<void> work) {
  if (span.empty()) {
    co_await std::move(work);
    co_return;
  }
  const SpanExecutor entered(co_await asio::this_coro::executor, std::make_shared<const Span>(std::move(span)));
  co_await asio::co_spawn(entered, std::move(work), asio::use_awaitable);
}

}  // namespace qoz::base::log
