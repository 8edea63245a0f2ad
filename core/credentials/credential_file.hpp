// The credential file: a small JSON or TOML text with an access key id, a secret access key, an
// optional security token and an optional expiration, read at start-up and re-read by the
// watcher. Everything here is synchronous and keeps no state; failures are error texts, and no
// error text ever carries an excerpt of the file (it holds secrets).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qoz::fs {

struct CredentialFile {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> security_token;
  std::optional<std::string> expiration;  // free text, only logged
};

struct NormalizedCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> security_token;
};

struct CredentialFileSnapshot {
  CredentialFile credentials;             // as parsed, untrimmed
  std::optional<std::uint64_t> modified;  // last-write time, FILETIME units
  bool changed_during_read = false;
};

struct InitialCredentials {
  NormalizedCredentials normalized;
  CredentialFileSnapshot snapshot;
};

std::expected<CredentialFile, std::string> parse_credential_content(std::string_view text);
std::expected<CredentialFile, std::string> read_credential_file(const std::string& path);
// Absent (std::nullopt) when the path does not exist.
std::expected<std::optional<CredentialFileSnapshot>, std::string> inspect_credential_file(
    const std::string& path);
NormalizedCredentials normalize_credentials(const CredentialFile& file);
std::optional<std::string> validate_credentials(const CredentialFile& file);
bool credentials_equal(const CredentialFile& a, const CredentialFile& b);
std::expected<InitialCredentials, std::string> load_initial_credentials(const std::string& path);

// The last-write time of the path (links followed), FILETIME units; nothing when unanswerable.
std::optional<std::uint64_t> credential_file_mtime(const std::string& path);
// Whether users other than the file's owner may read it (group or other read permission).
bool credential_file_readable_by_others(const std::string& path);

}  // namespace qoz::fs
