// Blocking entry into the native-client runtime, for the few bridge calls made from a plain thread
// (client creation at mount, client close at unmount, stream opens from dispatcher threads).
//
// The calling thread is parked until the work finished on the runtime's workers. A call from a
// runtime worker thread is refused at once with an internal error instead of parking that worker,
// which could deadlock the runtime (the work it waits for may need that very worker). A task that
// ends without a result (cancelled by the runtime's shutdown, or an escaped exception) is an
// internal error as well.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/task.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs::bridge {

// The error of a blocking entry whose task gave no result.
FsError blocking_entry_error(base::TaskError error);

template <class T>
std::expected<T, FsError> block_on_runtime(const boost::asio::any_io_executor& runtime,
                                           boost::asio::awaitable<T> work) {
  auto done = base::block_on(runtime, std::move(work));
  if (!done) return std::unexpected(blocking_entry_error(done.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

}  // namespace qoz::fs::bridge
