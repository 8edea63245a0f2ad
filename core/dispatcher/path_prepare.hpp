// Preparation of a path operation that makes or looks up a name in a directory (create, mkdir,
// lookup): the parent's shared namespace lock, the new object key in the operation's form, the
// length rules and the wait for rename barriers.
//
// The key forms: a file's key is the parent's directory key followed by the name; a directory's
// adds one "/" (its marker object); a lookup's is the current key of the parent's live child of
// that name, else the file form. The name budget keeps one byte of the service's 1024-byte object
// key free for a directory marker's "/": under an object key k (with its "/") the longest name has
// 1024 - (|k| + 1) bytes, 1023 under an empty object key, 1024 in the root of an instance mount
// (whose names are spaces). The full key must also fit (check_key_length) and must not fall under
// the hidden internal prefix (EACCES).
//
// The barrier protocol itself (release the lock, wait at most 10 seconds, start over with a key
// computed afresh) is path_key_with_parent_guard_retry's; this module supplies the key. On
// success the caller holds the parent's shared namespace lock until it drops the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/dispatcher_locks.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;

enum class PathKeyForm : std::uint8_t { file, directory, lookup };

struct PreparedPath {
  NamespaceReadGuard guard;  // the parent's shared namespace lock
  std::string dir_key;       // the parent's directory key ("" or ending in "/")
  std::string key;           // the new object key
};

// The longest name allowed under the directory key `dir_key`; ENAMETOOLONG is the caller's.
std::size_t name_budget(const FuseDispatcher& d, std::string_view dir_key);

// The key of `name` under `parent` in `form`, with every length rule applied (no lock taken).
std::expected<std::pair<std::string, std::string>, FsError> compute_path_key(const FuseDispatcher& d,
                                                                            std::uint64_t parent,
                                                                            std::string_view name,
                                                                            PathKeyForm form);

boost::asio::awaitable<std::expected<PreparedPath, FsError>> prepare_path_key(const FuseDispatcher& d,
                                                                              std::uint64_t parent,
                                                                              std::string name,
                                                                              PathKeyForm form);

}  // namespace qoz::fs
