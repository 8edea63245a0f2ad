#include "base/private_loop.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "base/worker_set.hpp"

namespace qoz::base {
namespace {

// Present on a context once it is marked; holds nothing.
class PrivateLoopMark final : public boost::asio::execution_context::service {
 public:
  using key_type = PrivateLoopMark;
  inline static boost::asio::execution_context::id id;
  explicit PrivateLoopMark(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

 private:
  void shutdown() override {}
};

}  // namespace

void mark_private_loop(boost::asio::io_context& loop) { (void)boost::asio::use_service<PrivateLoopMark>(loop); }

boost::asio::io_context* private_loop_of(const boost::asio::any_io_executor& executor) {
  const boost::asio::any_io_executor inner = detail::base_executor(executor);
  if (!inner) return nullptr;
  const auto* io = inner.target<boost::asio::io_context::executor_type>();
  if (io == nullptr) return nullptr;
  auto& context = io->context();
  return boost::asio::has_service<PrivateLoopMark>(context) ? &context : nullptr;
}

}  // namespace qoz::base
