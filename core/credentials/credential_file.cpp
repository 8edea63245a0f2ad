#include "core/credentials/credential_file.hpp"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/text.hpp"
#include "core/config/apply_config.hpp"
#include "sdk/records/json_reader.hpp"

namespace qoz::fs {
namespace {

enum Field { kAk = 0, kSk = 1, kToken = 2, kExpiration = 3 };
constexpr std::array<std::string_view, 4> kFieldNames = {"access_key_id", "secret_access_key",
                                                         "security_token", "expiration"};

std::optional<Field> field_of(std::string_view key) {
  static constexpr std::string_view ak[] = {"AK", "AccessKeyId", "access_key_id", "ak"};
  static constexpr std::string_view sk[] = {"SK", "SecretAccessKey", "secret_access_key", "sk"};
  static constexpr std::string_view token[] = {"STSToken",     "SecurityToken",  "SessionToken",
                                               "StsToken",     "security_token", "session_token",
                                               "stsToken",     "sts_token",      "ststoken"};
  static constexpr std::string_view expiration[] = {"Expiration", "expiration"};
  for (auto k : ak) if (key == k) return kAk;
  for (auto k : sk) if (key == k) return kSk;
  for (auto k : token) if (key == k) return kToken;
  for (auto k : expiration) if (key == k) return kExpiration;
  return std::nullopt;
}

struct Collected {
  std::array<std::optional<std::string>, 4> values;
  std::array<bool, 4> seen{};
};

std::string missing_or_duplicate_check(const Collected& c, CredentialFile& out) {
  for (Field f : {kAk, kSk}) {
    if (!c.seen[f]) return fmt::format("missing field `{}`", kFieldNames[f]);
  }
  out.access_key_id = *c.values[kAk];
  out.secret_access_key = *c.values[kSk];
  out.security_token = c.values[kToken];
  out.expiration = c.values[kExpiration];
  return {};
}

std::expected<CredentialFile, std::string> parse_json(std::string_view text) {
  using sdk::records::JsonReader;
  // The file holds secrets: a value of the wrong kind is named by its kind, never by its text.
  JsonReader reader(text, sdk::records::ValueWording::kind_only);
  Collected c;
  auto fail = [](const sdk::records::DecodeError& e) {
    return std::unexpected(fmt::format("failed to parse JSON credential: {}", e.to_string()));
  };
  if (auto s = reader.begin_object(); !s) return fail(s.error());
  bool first = true;
  std::string key;
  for (;;) {
    auto more = reader.next_key(first, key);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (auto s = reader.member_colon(); !s) return fail(s.error());
    auto field = field_of(key);
    if (!field) {
      if (auto s = reader.skip_value(); !s) return fail(s.error());
      continue;
    }
    if (c.seen[*field]) return fail(reader.error_consumed(fmt::format("duplicate field `{}`", kFieldNames[*field])));
    c.seen[*field] = true;
    if (*field == kToken || *field == kExpiration) {
      auto null = reader.take_null();
      if (!null) return fail(null.error());
      if (*null) continue;
    }
    std::string value;
    if (auto s = reader.read_text(value); !s) return fail(s.error());
    c.values[*field] = std::move(value);
  }
  if (auto s = reader.end_object(); !s) return fail(s.error());
  if (auto s = reader.finish(); !s) return fail(s.error());
  CredentialFile out;
  if (auto e = missing_or_duplicate_check(c, out); !e.empty()) {
    return std::unexpected(fmt::format("failed to parse JSON credential: {}", e));
  }
  return out;
}

// The reader's description in its own words only. What it met in the text (its clause ", saw …",
// quoted or not: "saw 75" is the file's) and whatever it quotes are left out, and so is a word the
// cut leaves hanging ("expected" before a quoted token); the position is given beside it.
std::string description_without_excerpt(std::string_view description) {
  std::string_view kept = description;
  if (const auto saw = kept.find(", saw "); saw != std::string_view::npos) kept = kept.substr(0, saw);
  if (const auto quote = kept.find_first_of("'\"`"); quote != std::string_view::npos) kept = kept.substr(0, quote);
  const auto trim = [&kept] {
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == ':' || kept.back() == ',')) kept.remove_suffix(1);
  };
  trim();
  const auto separator = kept.find_last_of(":,");
  const auto clause_start = separator == std::string_view::npos ? 0 : separator + 1;
  const auto clause = kept.substr(clause_start);
  if (clause.find(' ', clause.find_first_not_of(' ')) == std::string_view::npos) {
    kept = kept.substr(0, clause_start);
    trim();
  }
  return kept.empty() ? std::string("invalid document") : std::string(kept);
}

std::string_view toml_kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "date or time";
  }
}

std::expected<CredentialFile, std::string> parse_toml(std::string_view text) {
  auto fail = [](std::string message) {
    return std::unexpected(fmt::format("failed to parse TOML credential: {}", message));
  };
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(fmt::format("{} at line {} column {}", description_without_excerpt(e.description()),
                            where.line, where.column));
  }
  Collected c;
  for (const auto& [key, node] : table) {
    auto field = field_of(key.str());
    if (!field) continue;
    const auto& where = node.source().begin;
    if (c.seen[*field]) {
      return fail(fmt::format("duplicate field `{}` at line {} column {}", kFieldNames[*field],
                              where.line, where.column));
    }
    c.seen[*field] = true;
    if (auto s = node.value<std::string>(); s && node.is_string()) {
      c.values[*field] = std::move(*s);
    } else {
      return fail(fmt::format("invalid type: {}, expected a string for `{}` at line {} column {}",
                              toml_kind(node), kFieldNames[*field], where.line, where.column));
    }
  }
  CredentialFile out;
  if (auto e = missing_or_duplicate_check(c, out); !e.empty()) return fail(e);
  return out;
}

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

}  // namespace

std::expected<CredentialFile, std::string> parse_credential_content(std::string_view text) {
  const std::string_view body = base::trim_unicode_space(text);
  if (body.empty()) return std::unexpected(std::string("credential file is empty"));
  if (body.front() == '{') return parse_json(body);
  return parse_toml(body);
}

std::expected<CredentialFile, std::string> read_credential_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(path, ec)) {
    const auto error = std::filesystem::is_directory(path, ec) ? std::string("Is a directory")
                                                                : std::string(std::strerror(errno));
    return std::unexpected(fmt::format("failed to read credential file '{}': {}", path, error));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(fmt::format("failed to read credential file '{}': {}", path, std::strerror(errno)));
  }
  std::string text = std::move(content).str();
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(
        fmt::format("failed to read credential file '{}': stream did not contain valid UTF-8", path));
  }
  return parse_credential_content(text);
}

std::optional<std::uint64_t> credential_file_mtime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::filetime_from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

bool credential_file_readable_by_others(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::expected<std::optional<CredentialFileSnapshot>, std::string> inspect_credential_file(
    const std::string& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return std::unexpected(fmt::format("failed to inspect credential file '{}': {}", path, ec.message()));
  if (!exists) return std::optional<CredentialFileSnapshot>();
  const auto before = credential_file_mtime(path);
  auto file = read_credential_file(path);
  if (!file) return std::unexpected(file.error());
  const auto after = credential_file_mtime(path);
  CredentialFileSnapshot snapshot;
  snapshot.credentials = std::move(*file);
  snapshot.modified = after ? after : before;
  snapshot.changed_during_read = before.has_value() != after.has_value() || (before && after && *before != *after);
  return std::optional<CredentialFileSnapshot>(std::move(snapshot));
}

NormalizedCredentials normalize_credentials(const CredentialFile& file) {
  NormalizedCredentials out;
  out.access_key_id = trimmed(file.access_key_id);
  out.secret_access_key = trimmed(file.secret_access_key);
  if (file.security_token) {
    std::string token = trimmed(*file.security_token);
    if (!token.empty()) out.security_token = std::move(token);
  }
  return out;
}

std::optional<std::string> validate_credentials(const CredentialFile& file) {
  const auto n = normalize_credentials(file);
  if (n.access_key_id.empty()) return std::string("access_key_id is empty");
  if (n.secret_access_key.empty()) return std::string("secret_access_key is empty");
  return std::nullopt;
}

bool credentials_equal(const CredentialFile& a, const CredentialFile& b) {
  const auto x = normalize_credentials(a);
  const auto y = normalize_credentials(b);
  return x.access_key_id == y.access_key_id && x.secret_access_key == y.secret_access_key &&
         x.security_token == y.security_token;
}

std::expected<InitialCredentials, std::string> load_initial_credentials(const std::string& path) {
  auto inspected = inspect_credential_file(path);
  if (!inspected) return std::unexpected(inspected.error());
  if (!*inspected) return std::unexpected(fmt::format("credential file not found at startup: '{}'", path));
  if (auto error = validate_credentials((*inspected)->credentials)) return std::unexpected(*error);
  InitialCredentials out;
  out.normalized = normalize_credentials((*inspected)->credentials);
  out.snapshot = std::move(**inspected);
  return out;
}

}  // namespace qoz::fs
