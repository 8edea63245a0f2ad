// Location mapping between the core's internal keys and native-client addresses (namespace id and
// object key), the key-length limits, hidden internal keys and the namespace-listing paging rule.
//
// Two mount forms: a fixed namespace (a bucket, or one directory-service space written
// "instance#space"), whose internal keys are the object keys themselves, mount prefix included;
// and an instance mount (a directory-service instance), whose internal keys start with a space id
// ("space/key"), the empty key being the instance root.
//
// Everything here is pure and thread-safe; the only state is the process-wide hidden-key counter
// (one atomic fetch-and-add per hidden key).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/fuse_config.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs::bridge {

inline constexpr std::size_t kMaxKeyBytes = 1024;

struct NcLocation {
  std::string namespace_id;
  std::string key;
  friend bool operator==(const NcLocation&, const NcLocation&) = default;
};

struct FixedNamespace {
  std::string namespace_id;
  std::string mount_prefix;  // empty, or ending in "/"
};
struct InstanceNamespace {
  std::string instance_id;
};
using NamespaceForm = std::variant<FixedNamespace, InstanceNamespace>;

// What the mapping needs of the bridge: the namespace form and the hidden-copy prefix, fixed when
// the bridge is built.
struct NamespaceConfig {
  NamespaceForm form;
  std::string hidden_object_prefix;

  bool is_instance() const noexcept { return std::holds_alternative<InstanceNamespace>(form); }
  // The mount prefix of a fixed namespace; empty on an instance mount.
  std::string_view mount_prefix() const noexcept;
};

// From the runtime configuration; the failure text when the bucket or prefix does not fit.
std::expected<NamespaceConfig, std::string> build_namespace_config(const FuseConfig& config);
// The configured prefix with one "/" appended when missing; empty when absent or empty.
std::string mount_prefix_of(const std::optional<std::string>& prefix);

std::expected<NcLocation, FsError> to_nc_location(const NamespaceConfig& config, std::string_view key);
// The native client's object key of an internal key, unchecked: on an instance mount what follows
// the first "/" (the space id and that "/" left out); on a fixed namespace, or for a key without
// "/", the key whole. For a key that to_nc_location accepts, the key of its location.
std::string object_key_of(const NamespaceConfig& config, std::string_view key);
std::expected<std::string, FsError> from_nc_location(const NamespaceConfig& config, std::string_view namespace_id,
                                                     std::string_view key);
std::expected<void, FsError> validate_namespace_id(std::string_view id);

std::expected<void, FsError> check_key_length(const NamespaceConfig& config, std::string_view key);
std::expected<void, FsError> check_child_key_length(const NamespaceConfig& config, std::string_view parent,
                                                    std::string_view name);

// True when `key` lies at or below `prefix`: it starts with it, or equals a "/"-ended prefix
// without its trailing slashes.
bool key_within_prefix(std::string_view prefix, std::string_view key) noexcept;
bool is_hidden_key(const NamespaceConfig& config, std::string_view key) noexcept;
// A fresh hidden key for a copy of `key`, in the same namespace.
std::expected<std::string, FsError> make_hidden_key(const NamespaceConfig& config, std::string_view key);

// Both locations of a rename; EXDEV when they lie in different namespaces.
std::expected<std::pair<NcLocation, NcLocation>, FsError> nc_rename_locations(const NamespaceConfig& config,
                                                                              std::string_view from,
                                                                              std::string_view to);
std::expected<void, FsError> plan_rename_locations(const NamespaceConfig& config, std::string_view from,
                                                   std::string_view to);

// The paging rule of a namespace listing: the next marker, nothing at the end, or an error when
// the service repeats a marker (which would loop for ever).
std::expected<std::optional<std::string>, FsError> next_namespace_marker(bool truncated, std::string marker,
                                                                         std::set<std::string>& followed);

}  // namespace qoz::fs::bridge
