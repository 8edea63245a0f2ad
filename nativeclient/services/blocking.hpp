// Blocking jobs for services that hold only executors (not the Runtime): the job runs on the
// blocking pool and is joined through a JoinHandle, whose join() can be cancelled without waiting
// for the job (a started job then finishes on the pool and its result is dropped).
#pragma once

#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>

#include "base/runtime.hpp"

namespace qoz::nc {

template <class F>
base::JoinHandle<std::invoke_result_t<F&>> spawn_blocking(const boost::asio::any_io_executor& pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<base::detail::BlockingState<R, F>>(std::move(f));
  base::detail::TaskCore::start_blocking(state, pool, &base::detail::BlockingState<R, F>::run);
  return base::JoinHandle<R>(std::move(state));
}

}  // namespace qoz::nc
