// Level filters from text directives: a bare level sets the default ("info"), "target=level" sets
// the level of a module path and everything below it ("qoz_sdk=debug" covers "qoz_sdk::dns" but
// not "qoz_sdkx"). Items are separated by commas; the longest matching target wins; a later item
// for the same target replaces an earlier one. Example: "warn,qoz_sdk=debug,qoz_sdk::dns=off".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace qoz::base::log {

// Case-insensitive "trace", "debug", "info", "warn" (or "warning"), "error", "off".
std::optional<Level> parse_level(std::string_view text) noexcept;

class LevelFilter {
 public:
  explicit LevelFilter(Level default_level = Level::info) : default_level_(default_level) {}

  // The error text names the offending item.
  static std::expected<LevelFilter, std::string> parse(std::string_view directives);

  Level level_for(std::string_view target) const noexcept;
  bool allows(Level level, std::string_view target) const noexcept {
    return level != Level::off && level >= most_verbose_ && level >= level_for(target);
  }
  // The most verbose level any item lets through: events below it are off for every target.
  Level most_verbose() const noexcept { return most_verbose_; }
  bool has_targets() const noexcept { return !targets_.empty(); }
  Level default_level() const noexcept { return default_level_; }

  // The directives in canonical form, e.g. "warn,qoz_sdk=debug".
  std::string to_string() const;

  // Lets through what either filter lets through, target by target: the process filter of
  // several sinks that each filter on their own.
  static LevelFilter either(const LevelFilter& a, const LevelFilter& b);

 private:
  void set_target(std::string target, Level level);
  void refresh_most_verbose() noexcept;

  Level default_level_;
  Level most_verbose_ = default_level_;
  std::vector<std::pair<std::string, Level>> targets_;  // longest target first
};

}  // namespace qoz::base::log
