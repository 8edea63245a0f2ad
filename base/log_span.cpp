#include "base/log_span.hpp"

namespace qoz::base::log {
namespace {

std::shared_ptr<const SpanNode> make_node(Level level, std::string_view target, std::string_view name,
                                          std::initializer_list<Field> fields,
                                          std::shared_ptr<const SpanNode> parent) {
  auto node = std::make_shared<SpanNode>();
  node->level = level;
  node->target = std::string(target);
  node->name = std::string(name);
  node->fields.reserve(fields.size());
  for (const auto& f : fields) node->fields.emplace_back(std::string(f.name), f.value);
  node->parent = std::move(parent);
  return node;
}

Span& thread_span() noexcept {
  thread_local Span current;
  return current;
}

}  // namespace

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields)
    : node_(make_node(level, target, name, fields, nullptr)) {}

Span Span::child(Level level, std::string_view target, std::string_view name,
                 std::initializer_list<Field> fields) const {
  return Span(make_node(level, target, name, fields, node_));
}

ThreadSpanScope::ThreadSpanScope(Span span) noexcept : previous_(std::move(thread_span())) {
  thread_span() = std::move(span);
}

ThreadSpanScope::~ThreadSpanScope() { thread_span() = std::move(previous_); }

const Span& current_thread_span() noexcept { return thread_span(); }

}  // namespace qoz::base::log
