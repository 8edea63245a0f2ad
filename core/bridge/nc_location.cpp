#include "core/bridge/nc_location.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <random>

#include <fmt/format.h>

#include "base/digest.hpp"

namespace qoz::fs::bridge {

namespace {

FsError internal(std::string text) { return FsError::internal(std::move(text)); }

std::atomic<std::uint64_t> g_hidden_counter{0};

// The key of the hidden-key hash: drawn once per process.
const std::array<std::uint8_t, 16>& hidden_hash_key() {
  static const std::array<std::uint8_t, 16> key = [] {
    std::array<std::uint8_t, 16> k{};
    std::random_device rd;
    for (auto& b : k) b = static_cast<std::uint8_t>(rd());
    return k;
  }();
  return key;
}

std::string hidden_suffix(std::uint64_t n) {
  std::array<std::uint8_t, 12> input{};
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < 4; ++i) input[i] = static_cast<std::uint8_t>(pid >> (8 * i));
  for (int i = 0; i < 8; ++i) input[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return fmt::format("{:016x}", base::siphash13(hidden_hash_key(), std::as_bytes(std::span(input))));
}

}  // namespace

std::string_view NamespaceConfig::mount_prefix() const noexcept {
  if (const auto* fixed = std::get_if<FixedNamespace>(&form)) return fixed->mount_prefix;
  return {};
}

std::string mount_prefix_of(const std::optional<std::string>& prefix) {
  if (!prefix || prefix->empty()) return {};
  return prefix->ends_with('/') ? *prefix : *prefix + "/";
}

std::expected<NamespaceConfig, std::string> build_namespace_config(const FuseConfig& config) {
  auto split = split_instance_space(config);
  if (!split) return std::unexpected(split.error());
  NamespaceConfig out;
  out.hidden_object_prefix = config.hidden_object_prefix;
  if (const auto* is = std::get_if<InstanceSpace>(&*split); is != nullptr && !is->space) {
    if (config.prefix && !config.prefix->empty()) {
      return std::unexpected("JOV instance mount requires prefix to be unset or empty");
    }
    out.form = InstanceNamespace{is->instance};
    return out;
  }
  out.form = FixedNamespace{config.bucket, mount_prefix_of(config.prefix)};
  return out;
}

std::expected<void, FsError> validate_namespace_id(std::string_view id) {
  if (id.empty()) return std::unexpected(internal("NC namespace_id must not be empty"));
  if (id == "." || id == "..") return std::unexpected(internal("NC namespace_id must not be '.' or '..'"));
  if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
    return std::unexpected(internal("NC namespace_id must be a single POSIX path component"));
  }
  if (id.size() > kMaxKeyBytes) {
    return std::unexpected(internal(fmt::format("NC namespace_id exceeds NAME_MAX ({} bytes)", kMaxKeyBytes)));
  }
  return {};
}

std::expected<NcLocation, FsError> to_nc_location(const NamespaceConfig& config, std::string_view key) {
  if (const auto* fixed = std::get_if<FixedNamespace>(&config.form)) {
    return NcLocation{fixed->namespace_id, std::string(key)};
  }
  const auto& instance = std::get<InstanceNamespace>(config.form);
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(internal("JOV instance internal key must start with space_id/"));
  }
  const auto space = key.substr(0, slash);
  if (auto valid = validate_namespace_id(space); !valid) return std::unexpected(valid.error());
  const auto rest = key.substr(slash + 1);
  if (rest.starts_with('/')) return std::unexpected(internal("JOV instance object key must be relative"));
  return NcLocation{fmt::format("{}#{}", instance.instance_id, space), std::string(rest)};
}

std::string object_key_of(const NamespaceConfig& config, std::string_view key) {
  if (!config.is_instance()) return std::string(key);
  const auto slash = key.find('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::expected<std::string, FsError> from_nc_location(const NamespaceConfig& config, std::string_view namespace_id,
                                                     std::string_view key) {
  if (const auto* fixed = std::get_if<FixedNamespace>(&config.form)) {
    if (namespace_id != fixed->namespace_id) {
      return std::unexpected(internal("NC namespace does not match the configured namespace"));
    }
    return std::string(key);
  }
  const auto& instance = std::get<InstanceNamespace>(config.form);
  const auto hash = namespace_id.find('#');
  if (hash == std::string_view::npos) return std::unexpected(internal("NC namespace must contain instance_id#space_id"));
  if (namespace_id.substr(0, hash) != instance.instance_id) {
    return std::unexpected(internal("NC namespace instance_id does not match the configured instance"));
  }
  const auto space = namespace_id.substr(hash + 1);
  if (auto valid = validate_namespace_id(space); !valid) return std::unexpected(valid.error());
  if (key.starts_with('/')) return std::unexpected(internal("JOV instance object key must be relative"));
  return fmt::format("{}/{}", space, key);
}

std::expected<void, FsError> check_key_length(const NamespaceConfig& config, std::string_view key) {
  if (config.is_instance() && key.find('/') == std::string_view::npos) {
    if (key.size() > kMaxKeyBytes) return std::unexpected(FsError::errno_value(err::enametoolong));
    return {};
  }
  auto location = to_nc_location(config, key);
  if (!location) return std::unexpected(location.error());
  if (location->key.size() > kMaxKeyBytes) return std::unexpected(FsError::errno_value(err::enametoolong));
  return {};
}

std::expected<void, FsError> check_child_key_length(const NamespaceConfig& config, std::string_view parent,
                                                    std::string_view name) {
  std::size_t allowance = kMaxKeyBytes;
  if (!(config.is_instance() && parent.empty())) {
    auto location = to_nc_location(config, parent);
    if (!location) return std::unexpected(location.error());
    const auto k = location->key.size();
    if (k == 0) {
      allowance = kMaxKeyBytes - 1;
    } else {
      const auto used = k + (location->key.ends_with('/') ? 0 : 1) + 1;
      allowance = used > kMaxKeyBytes ? 0 : kMaxKeyBytes - used;
    }
  }
  if (name.size() > allowance) return std::unexpected(FsError::errno_value(err::enametoolong));
  return {};
}

bool key_within_prefix(std::string_view prefix, std::string_view key) noexcept {
  if (key.starts_with(prefix)) return true;
  if (!prefix.ends_with('/')) return false;
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  return key == prefix;
}

bool is_hidden_key(const NamespaceConfig& config, std::string_view key) noexcept {
  std::string_view rest;
  if (config.is_instance()) {
    const auto slash = key.find('/');
    if (slash == std::string_view::npos) return false;
    rest = key.substr(slash + 1);
  } else {
    const auto prefix = config.mount_prefix();
    if (!key.starts_with(prefix)) return false;
    rest = key.substr(prefix.size());
  }
  return key_within_prefix(config.hidden_object_prefix, rest);
}

std::expected<std::pair<NcLocation, NcLocation>, FsError> nc_rename_locations(const NamespaceConfig& config,
                                                                              std::string_view from,
                                                                              std::string_view to) {
  auto source = to_nc_location(config, from);
  if (!source) return std::unexpected(source.error());
  auto target = to_nc_location(config, to);
  if (!target) return std::unexpected(target.error());
  if (source->namespace_id != target->namespace_id) return std::unexpected(FsError::errno_value(err::exdev));
  return std::pair{std::move(*source), std::move(*target)};
}

std::expected<void, FsError> plan_rename_locations(const NamespaceConfig& config, std::string_view from,
                                                   std::string_view to) {
  auto planned = nc_rename_locations(config, from, to);
  if (!planned) return std::unexpected(planned.error());
  return {};
}

std::expected<std::string, FsError> make_hidden_key(const NamespaceConfig& config, std::string_view key) {
  std::string base;
  if (config.is_instance()) {
    const auto slash = key.find('/');
    if (slash == std::string_view::npos) return std::unexpected(FsError::errno_value(err::einval));
    base = fmt::format("{}/", key.substr(0, slash));
  } else {
    base = std::string(config.mount_prefix());
  }
  const auto n = g_hidden_counter.fetch_add(1, std::memory_order_relaxed);
  std::string hidden = base + config.hidden_object_prefix + hidden_suffix(n);
  auto planned = nc_rename_locations(config, key, hidden);
  if (!planned) return std::unexpected(planned.error());
  if (planned->second.key.size() > kMaxKeyBytes) return std::unexpected(FsError::errno_value(err::enametoolong));
  return hidden;
}

std::expected<std::optional<std::string>, FsError> next_namespace_marker(bool truncated, std::string marker,
                                                                         std::set<std::string>& followed) {
  if (!truncated) return std::nullopt;
  if (marker.empty() || followed.contains(marker)) {
    return std::unexpected(internal("NC namespace listing returned a non-advancing marker"));
  }
  followed.insert(marker);
  return std::optional<std::string>(std::move(marker));
}

}  // namespace qoz::fs::bridge
