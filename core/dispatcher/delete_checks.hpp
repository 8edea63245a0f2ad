// Checks shared by the operations that remove a name (rmdir, unlink): the admission of the request
// before any lock, the hidden-key rule and the key-length rule.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/access_checks.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// Calls into operations other modules own.
struct EntryOpHooks {
  // Brings an inode that is not in the table into it (the lookup path).
  std::function<boost::asio::awaitable<AccessResult>(std::uint64_t)> resolve_inode;
};

inline constexpr std::size_t kMaxEntryNameBytes = 1024;
inline constexpr std::size_t kMaxObjectKeyBytes = 1024;

// Whether `key` lies under the hidden-object prefix (tested below the mount prefix, or below the
// space on an instance mount).
bool is_hidden_key(const FuseDispatcher& d, const std::string& key);

// ENAMETOOLONG when the object key the service would see for `key` is over the limit.
AccessResult check_key_length(const FuseDispatcher& d, std::string_view key);

// Before any lock: the name's length, a read-only mount (EROFS), a mount that allows no deletes
// (EACCES), then write and search access to the parent.
boost::asio::awaitable<AccessResult> admit_delete(const FuseDispatcher& d, const EntryOpHooks& hooks,
                                                  CallerIdentity caller, std::uint64_t parent,
                                                  std::string_view name);

// The environment of the permission checks for this dispatcher.
AccessCheckEnv access_env(const FuseDispatcher& d, const EntryOpHooks& hooks);

}  // namespace qoz::fs
