// The premount record: control instructions for a drive mounted before its storage is settled.
// It can only come from the configuration file; a configuration carrying one never mounts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qoz::fs::premount {

enum class Action : std::uint8_t { wait = 0, switchqozbackend = 1 };
// Why a field of the record is refused while the configuration file is read. Only invalid_id and
// invalid_positive_counter are reported by this program's readers; the others complete the set of
// reasons the record format names.
enum class PremountValueError : std::uint8_t {
  invalid_id,
  invalid_uid,
  invalid_opaque_version,
  invalid_fingerprint,
  invalid_protected_path,
  invalid_positive_counter,
  positive_counter_overflow,
  invalid_timestamp,
};
// Why the record as a whole is refused when the file is applied. The whole-record check reports
// unsupported_protocol, invalid_wait and invalid_switch.
enum class PremountConfigError : std::uint8_t {
  too_large,
  invalid_config,
  unsupported_protocol,
  invalid_wait,
  invalid_switch,
  invalid_digest,
};

// An identifier of 1 to 128 bytes drawn from ASCII letters, digits, "-", ".", ":" and "_".
class PremountId {
 public:
  const std::string& str() const noexcept { return text_; }
  friend bool operator==(const PremountId&, const PremountId&) = default;

 private:
  friend std::expected<PremountId, PremountValueError> parse_premount_id(std::string_view text);
  explicit PremountId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One fixed text per reason ("invalid premount ID", "unsupported premount configuration protocol", ...).
std::string_view to_text(PremountValueError error) noexcept;
std::string_view to_text(PremountConfigError error) noexcept;

struct Config {
  std::string protocol_version;
  PremountId volume_id;
  std::uint64_t config_revision = 1;  // at least 1
  Action action = Action::wait;
  std::optional<PremountId> request_id;
  std::optional<std::string> bucket;
  std::optional<std::string> prefix;
  std::optional<PremountId> credential_revision;

  friend bool operator==(const Config&, const Config&) = default;
};

std::expected<PremountId, PremountValueError> parse_premount_id(std::string_view text);

// The whole-record check: protocol "1", then the action's rules.
std::expected<void, PremountConfigError> check_premount_config(const Config& config);

// The storage target of a switch: a bucket of 3 to 63 bytes of lower-case letters, digits and
// "-" (starting with a letter or digit, not ending with "-"), and a prefix of at most 1024 bytes.
// Returns copies of bucket and prefix.
std::expected<std::pair<std::string, std::string>, PremountConfigError> check_switch_target(
    const Config& config);

}  // namespace qoz::fs::premount
