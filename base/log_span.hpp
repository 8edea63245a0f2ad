// Spans: a named context with fields (for example `winfsp_request` {req_id, callback}) that every
// event written inside it carries. A Span is a cheap, copyable value: pass it to the coroutines
// and tasks that work for the request and log with QLOG_IN(span, …), so the context follows the
// work across threads without any thread-local state.
//
// Like an event, a span has a level and a target (the module that opened it). A sink shows an
// event's enclosing spans only where it would write an event of the span's level and target: a
// span opened at debug stays out of the lines of a sink set to info, also when a warning is
// written inside it. A span hidden from a sink does not hide the spans nested in it.
//
// For plain threads that do not leave the call stack (a dispatcher thread running a synchronous
// operation), ThreadSpanScope makes a span current for the thread so that plain QLOG events carry
// it too. Never hold a ThreadSpanScope across a co_await: the coroutine may resume elsewhere
// while the thread serves other work.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace qoz::base::log {

struct SpanNode {
  Level level = Level::info;
  std::string target;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::shared_ptr<const SpanNode> parent;
};

class Span {
 public:
  Span() noexcept = default;  // no span
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields);

  // A span nested in this one; events inside it carry both spans' fields, outermost first.
  Span child(Level level, std::string_view target, std::string_view name,
             std::initializer_list<Field> fields) const;

  bool empty() const noexcept { return node_ == nullptr; }
  const SpanNode* innermost() const noexcept { return node_.get(); }

 private:
  explicit Span(std::shared_ptr<const SpanNode> node) noexcept : node_(std::move(node)) {}
  std::shared_ptr<const SpanNode> node_;
};

// Makes `span` the calling thread's current span until destroyed, then restores the previous.
class ThreadSpanScope {
 public:
  explicit ThreadSpanScope(Span span) noexcept;
  ~ThreadSpanScope();
  ThreadSpanScope(const ThreadSpanScope&) = delete;
  ThreadSpanScope& operator=(const ThreadSpanScope&) = delete;

 private:
  Span previous_;
};

// The calling thread's current span (empty outside any ThreadSpanScope); a copy can be handed to
// asynchronous work started from the thread.
const Span& current_thread_span() noexcept;

}  // namespace qoz::base::log
