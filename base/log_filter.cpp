#include "base/log_filter.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace qoz::base::log {
namespace {

// `target` is `prefix` itself or a module below it.
bool covers(std::string_view prefix, std::string_view target) noexcept {
  return target.starts_with(prefix) &&
         (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::off: return "off";
  }
  return "off";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  for (Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error,
                      Level::off}) {
    if (iequals_ascii(text, level_name(level))) return level;
  }
  if (iequals_ascii(text, "warning")) return Level::warn;
  return std::nullopt;
}

std::expected<LevelFilter, std::string> LevelFilter::parse(std::string_view directives) {
  LevelFilter filter;
  bool any = false;
  std::string_view rest = directives;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = trim_blanks_and_tabs(rest.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(item);
        if (!level) return std::unexpected("invalid log level \"" + std::string(item) + "\"");
        filter.default_level_ = *level;
      } else {
        const std::string_view target = trim_blanks_and_tabs(item.substr(0, eq));
        const std::string_view level_text = trim_blanks_and_tabs(item.substr(eq + 1));
        const auto level = parse_level(level_text);
        if (target.empty()) {
          return std::unexpected("missing target in log directive \"" + std::string(item) + "\"");
        }
        if (!level) {
          return std::unexpected("invalid log level \"" + std::string(level_text) +
                                 "\" in directive \"" + std::string(item) + "\"");
        }
        filter.set_target(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return std::unexpected(std::string("empty log filter"));
  filter.refresh_most_verbose();
  return filter;
}

void LevelFilter::set_target(std::string target, Level level) {
  for (auto& [existing, existing_level] : targets_) {
    if (existing == target) {
      existing_level = level;
      return;
    }
  }
  targets_.emplace_back(std::move(target), level);
  std::stable_sort(targets_.begin(), targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void LevelFilter::refresh_most_verbose() noexcept {
  most_verbose_ = default_level_;
  for (const auto& [target, level] : targets_) most_verbose_ = std::min(most_verbose_, level);
}

Level LevelFilter::level_for(std::string_view target) const noexcept {
  for (const auto& [prefix, level] : targets_) {
    if (covers(prefix, target)) return level;
  }
  return default_level_;
}

LevelFilter LevelFilter::either(const LevelFilter& a, const LevelFilter& b) {
  // The longest target of either filter that covers a module path covers every shorter one that
  // does, so taking the more verbose level of both at each named target is exact.
  LevelFilter out(std::min(a.default_level_, b.default_level_));
  for (const auto* side : {&a, &b}) {
    for (const auto& [target, level] : side->targets_) {
      out.set_target(target, std::min(a.level_for(target), b.level_for(target)));
    }
  }
  out.refresh_most_verbose();
  return out;
}

std::string LevelFilter::to_string() const {
  std::string out(level_name(default_level_));
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
    out += ',';
    out += it->first;
    out += '=';
    out += level_name(it->second);
  }
  return out;
}

}  // namespace qoz::base::log
