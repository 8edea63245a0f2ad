#include "core/scheduler/backend_call.hpp"

#include <gtest/gtest.h>

#include "base/notify.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/timeout.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using Result = std::expected<int, FsError>;

std::shared_ptr<FsScheduler> one_permit_scheduler() {
  SchedulerSettings s{1, 1, std::nullopt, std::nullopt, 4};
  return FsScheduler::create(s);
}

TEST(BackendCall, InlineInsideARequestAndRefusedAfterStop) {
  base::testing::Loop loop;
  auto sched = one_permit_scheduler();
  auto permit = base::Semaphore::try_acquire_owned(sched->meta_queue().concurrency_sem).value();
  auto request = new_request_context(sched->id(), false, std::move(permit));
  auto h = loop.spawn(run_backend_call(sched, "metadata", {ContextCapture(request), nullptr},
                                       [](RequestContextPtr) -> awaitable<Result> { co_return 1; }));
  EXPECT_EQ(loop.finish(h).value().value(), 1);  // the only permit is the request's own
  release_request_context(request);

  sched->stop_scheduler();
  bool polled = false;
  auto refused = loop.spawn(run_backend_call(sched, "metadata", {ContextCapture(nullptr), nullptr},
                                             [&](RequestContextPtr) -> awaitable<Result> {
                                               polled = true;
                                               co_return 1;
                                             }));
  EXPECT_EQ(loop.finish(refused).value().error(), FsError::errno_value(err::eintr));
  EXPECT_FALSE(polled);
}

// A step that a platform thread drives inside its synchronous request makes its backend calls
// under that request: with the only metadata permit held by the request, they still run instead
// of waiting for a permit that comes back only when the step has ended.
TEST(BackendCall, ADrivenStepCallsUnderTheRequestOfItsThread) {
  base::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "bc"});
  const auto exec = runtime.executor();
  auto sched = one_permit_scheduler();
  auto request = SyncRequest::begin(sched, FsOp::Lookup);
  ASSERT_TRUE(request);
  ASSERT_FALSE(request->nested());
  auto step = [](std::shared_ptr<FsScheduler> sched, RequestContextPtr outer) -> awaitable<Result> {
    auto call = run_backend_call(sched, "metadata", {std::nullopt, nullptr},
                                 [outer](RequestContextPtr ctx) -> awaitable<Result> { co_return ctx == outer ? 1 : 2; });
    auto bounded = co_await base::timeout(std::move(call), std::chrono::seconds(30));
    if (!bounded) co_return std::unexpected(FsError::internal("the call waited for a permit"));
    co_return *bounded;
  };
  auto outcome = drive_dispatcher_op(&exec, step(sched, request->context()));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, 1);
}

// Work made inside a request carries it to whichever runtime thread runs it: its backend call runs
// on the request's own permit. Work made outside any request carries the explicit empty value and
// sees no request, even when polled on a thread that runs one.
TEST(BackendCall, ScopedWorkCarriesTheRequestItWasMadeIn) {
  base::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "rcs"});
  const auto exec = runtime.executor();
  auto sched = one_permit_scheduler();
  auto call_under_capture = [sched](ContextCapture capture) -> awaitable<Result> {
    const RequestContextPtr seen = in_scheduler_context(capture);
    if (!seen) co_return 0;
    auto call = run_backend_call(sched, "metadata", {capture, nullptr},
                                 [seen](RequestContextPtr ctx) -> awaitable<Result> { co_return ctx == seen ? 1 : 2; });
    auto bounded = co_await base::timeout(std::move(call), std::chrono::seconds(30));
    if (!bounded) co_return std::unexpected(FsError::internal("the call waited for a permit"));
    co_return *bounded;
  };
  {
    auto request = SyncRequest::begin(sched, FsOp::Lookup);  // holds the only metadata permit
    ASSERT_TRUE(request);
    auto task = base::spawn(exec, request_context_scope(std::nullopt, call_under_capture));
    auto joined = task.join_blocking();
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().display();
    EXPECT_EQ(**joined, 1);
  }
  auto made_outside = request_context_scope(std::nullopt, call_under_capture);
  auto request = SyncRequest::begin(sched, FsOp::Lookup);
  ASSERT_TRUE(request);
  EXPECT_EQ(drive_dispatcher_op(&exec, std::move(made_outside)).value(), 0);
  // Unbound, the same work polled here would take this thread's request.
  EXPECT_EQ(drive_dispatcher_op(&exec, call_under_capture(std::nullopt)).value(), 1);
}

TEST(BackendCall, LeaseLendsItsContextOneCallAtATime) {
  base::testing::Loop loop;
  auto sched = one_permit_scheduler();
  auto permit = base::Semaphore::try_acquire_owned(sched->meta_queue().concurrency_sem).value();
  auto listing = new_request_context(sched->id(), false, std::move(permit));
  auto lease = std::make_shared<BackendLease>(BackendLease{listing, std::make_shared<base::Semaphore>(1)});
  base::Notify release_first;
  std::vector<RequestContextPtr> seen;
  auto call = [&](bool hold) {
    return run_backend_call(sched, "metadata", {ContextCapture(nullptr), lease},
                            [&, hold](RequestContextPtr ctx) -> awaitable<Result> {
                              seen.push_back(ctx);
                              if (hold) co_await release_first.notified();
                              co_return 2;
                            });
  };
  auto first = loop.spawn(call(true));
  auto second = loop.spawn(call(false));
  loop.settle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], listing);  // ran on the lease
  EXPECT_FALSE(second.is_finished());
  release_first.notify_one();
  loop.settle();
  ASSERT_TRUE(second.is_finished());
  EXPECT_EQ(seen[1], listing);  // the lease came back first
  EXPECT_TRUE(listing->active());
  EXPECT_EQ(sched->in_flight(), 0u);
  // A lease of a finished request is ignored: the call takes a permit of its own.
  release_request_context(listing);
  auto own = loop.spawn(call(false));
  EXPECT_TRUE(loop.finish(own).value());
  EXPECT_NE(seen.back(), listing);
  EXPECT_FALSE(seen.back()->active());  // released before the runner returned
  EXPECT_EQ(base::testing::free_permits(sched->meta_queue().concurrency_sem), 1u);
}

// Lease and metadata permit freed in the same instant (the permit first): the call runs on the
// lease, and the metadata permit it was granted goes back.
TEST(BackendCall, ACallFreedByBothAtOnceRunsOnTheLease) {
  base::testing::Loop loop;
  auto sched = FsScheduler::create(SchedulerSettings{2, 1, std::nullopt, std::nullopt, 4});
  auto& meta = sched->meta_queue().concurrency_sem;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto listing = new_request_context(sched->id(), false, base::Semaphore::try_acquire_owned(meta).value());
    auto lease = std::make_shared<BackendLease>(BackendLease{listing, std::make_shared<base::Semaphore>(1)});
    auto other = base::Semaphore::try_acquire_owned(meta).value();
    auto lent = base::Semaphore::try_acquire_owned(lease->permits).value();
    RequestContextPtr ran;
    auto call = loop.spawn(run_backend_call(sched, "metadata", {ContextCapture(nullptr), lease},
                                            [&](RequestContextPtr ctx) -> awaitable<Result> {
                                              ran = ctx;
                                              EXPECT_EQ(base::testing::free_permits(meta), 1u);
                                              co_return 3;
                                            }));
    loop.settle();
    ASSERT_FALSE(call.is_finished());
    other.release();
    lent.release();
    EXPECT_EQ(loop.finish(call).value().value(), 3);
    EXPECT_EQ(ran, listing);
    EXPECT_EQ(base::testing::free_permits(meta), 1u);
    EXPECT_EQ(base::testing::free_permits(lease->permits), 1u);
    release_request_context(listing);
  }
}

}  // namespace
}  // namespace qoz::fs
