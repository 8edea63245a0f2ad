// Structured logging facade. One event = level, target (the emitting module's path, for example
// "qoz_fuse_lite::fuse_dispatcher::core_sync"), the message text exactly as designed (UTF-8), and
// named fields:
//
//   QLOG(info, "qoz_sdk::dns", "resolved host", qoz::base::log::kv("host", host),
//        qoz::base::log::kv("addresses", count));
//
// Fields are formatted only when the event passes the level filter. Inside a span, the span is
// passed along explicitly (it follows a coroutine across threads):
//
//   QLOG_IN(span, debug, "qoz_fsp::windows::callbacks", "read done", qoz::base::log::kv("n", n));
//
// Until the program installs its own sinks (its log files), warn and above go to stderr, unless it
// asks for nothing to be written before then (write_nowhere in log_sink.hpp). Spans are
// in log_span.hpp, directives in log_filter.hpp, the capture sink for tests in log_capture.hpp,
// secret masking in secret_mask.hpp.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace qoz::base::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

struct Field {
  std::string_view name;
  std::string value;
};

class Span;

// Where an event was logged: the compiler's name of the source file and the line. QLOG fills it in.
struct SourceSite {
  const char* file = nullptr;
  unsigned line = 0;
};

// "trace", "debug", "info", "warn", "error", "off".
std::string_view level_name(Level level) noexcept;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
std::string field_text(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (is_optional<T>::value) {
    return value ? field_text(*value) : std::string("none");
  } else if constexpr (std::is_enum_v<T> && !fmt::is_formattable<T>::value) {
    return fmt::format("{}", static_cast<std::underlying_type_t<T>>(value));
  } else {
    return fmt::format("{}", value);
  }
}
}  // namespace detail

// Text, numbers, booleans and anything fmt can format; an empty optional shows as "none", an
// enumeration without a formatter of its own as its number.
template <class T>
Field kv(std::string_view name, const T& value) {
  return Field{name, detail::field_text(value)};
}

// Whether an event of this level for this target would be written anywhere.
bool enabled(Level level, std::string_view target) noexcept;
// Writes one event naming the source line it comes from (the log files show it); never throws.
// This form carries the fields of the calling thread's span (ThreadSpanScope), if any.
void emit(Level level, std::string_view target, SourceSite site, std::string_view message,
          std::initializer_list<Field> fields) noexcept;
// The same inside `span`: the event carries the fields of the span and its parents.
void emit(Level level, std::string_view target, const Span& span, SourceSite site,
          std::string_view message, std::initializer_list<Field> fields) noexcept;

}  // namespace qoz::base::log

#define QLOG(level, target, message, ...)                                                         \
  do {                                                                                            \
    if (::qoz::base::log::enabled(::qoz::base::log::Level::level, (target))) {                    \
      ::qoz::base::log::emit(::qoz::base::log::Level::level, (target),                          \
                             ::qoz::base::log::SourceSite{__FILE__, __LINE__}, (message),         \
                             {__VA_ARGS__});                                                      \
    }                                                                                             \
  } while (0)

#define QLOG_IN(span, level, target, message, ...)                                         \
  do {                                                                                     \
    if (::qoz::base::log::enabled(::qoz::base::log::Level::level, (target))) {             \
      ::qoz::base::log::emit(::qoz::base::log::Level::level, (target), (span),             \
                             ::qoz::base::log::SourceSite{__FILE__, __LINE__}, (message),  \
                             {__VA_ARGS__});                                               \
    }                                                                                      \
  } while (0)
