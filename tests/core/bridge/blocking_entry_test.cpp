// The blocking entry runs work to its end from a plain thread and refuses a runtime worker.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "core/bridge/blocking_entry.hpp"

namespace qoz::fs::bridge {
namespace {

boost::asio::awaitable<int> answer() { co_return 42; }

// Tries the blocking entry from inside a task on the same runtime.
boost::asio::awaitable<std::expected<int, FsError>> nested(boost::asio::any_io_executor runtime) {
  co_return block_on_runtime(runtime, answer());
}

TEST(BlockingEntryTest, RunsFromAPlainThreadAndRefusesARuntimeWorker) {
  base::Runtime runtime{{.worker_threads = 1, .name = "nc-entry"}};
  EXPECT_EQ(block_on_runtime(runtime.executor(), answer()).value(), 42);
  // With a single worker, parking it would wait for ever; the entry refuses instead.
  auto inner = block_on_runtime(runtime.executor(), nested(runtime.executor()));
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error(), FsError::internal("blocking entry into the native-client runtime refused on a runtime worker thread"));
}

}  // namespace
}  // namespace qoz::fs::bridge
