// Running a coroutine inside a span: every time the coroutine runs (its start and each
// resumption after a suspension, on whatever thread), the span is the thread's current span for
// that stretch, so plain QLOG events written by the coroutine and by everything it awaits carry
// the span's fields. Between stretches the thread's own span is back in place.
//
// How: the work is started on an executor that wraps the caller's executor and puts a
// ThreadSpanScope around every function it runs. Awaited operations complete through the
// coroutine's executor, so their resumptions pass through the wrapper too. Work the coroutine
// hands to other executors (spawned tasks, strands of other objects) runs outside the span.
// Cancellation of the awaiting coroutine reaches the work.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/log_span.hpp"

namespace qoz::base::log {

// Awaits `work` with `span` entered around each of its stretches. An empty span runs it as is.
boost::asio::awaitable<void> run_in_span(Span span, boost::asio::awaitable<void> work);

}  // namespace qoz::base::log
