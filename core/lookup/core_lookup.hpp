// lookup: a directory and a name to the directory's child, with one kernel reference on it.
//
// Cheap local answers first: the name's length and budget (path_prepare.hpp), the caller's search permission on the
// directory, a child the inode table already knows (within entry_ttl), the negative-name cache and
// the directory-names cache. Only then the directory's shared namespace lock is taken (waiting out
// rename barriers on the key), the service is asked once through the backend-visibility query, and
// the answer becomes an inode of the table. At the root of a directory-service instance mount
// every name is a space: the service is asked whether it exists, and a new one is made an inode
// under the root's exclusive lock.
//
// The kernel reference an answer carries is held by the entry (KernelRefHold): the caller takes it
// over with keep(), or gives it back by dropping the entry. A lookup abandoned at any point, or an
// entry nobody took, therefore leaves every reference count as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/access_checks.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/dispatcher/dispatcher_locks.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;
class InodeTable;

struct LookupEntry {
  AttrSnapshot attr;
  // The instance root's exclusive guard, held until the entry is dropped; empty otherwise.
  std::vector<NamespaceWriteGuard> held_guards;
  InodeRef inode;
  std::uint64_t ino = 0;
  KernelRefHold kernel_ref;
};

// The attributes the entry answers with.
inline const AttrSnapshot& attr_record_ref(const LookupEntry& entry) { return entry.attr; }

struct LookupRequest {
  std::uint64_t parent = 0;
  std::string name;
  CallerIdentity caller;
};

boost::asio::awaitable<std::expected<LookupEntry, FsError>> lookup(FuseDispatcher d, LookupRequest request);

// After the service answered a lookup: a name it found leaves the negative-name cache, and the
// directory's cached names read before asking (`generation`) go, since they may predate it.
void forget_found_name(const FuseDispatcher& d, std::uint64_t dir, std::string_view name, bool found,
                       std::optional<std::uint64_t> generation);

// The instance-root step: the space's entry, nothing when the instance has no such space, or the
// error.
boost::asio::awaitable<std::expected<std::optional<LookupEntry>, FsError>> lookup_instance_root(FuseDispatcher d,
                                                                                              std::string name);

// Rename's re-read of one child name: the known child (not unlinked) without a request, else the
// service's answer materialised; ENOENT when the service does not show the name.
boost::asio::awaitable<std::expected<std::uint64_t, FsError>> revalidate_child(FuseDispatcher d, std::string name,
                                                                              std::string key, std::uint64_t parent);

// Drives lookup on the native-client runtime from a platform thread.
std::expected<LookupEntry, FsError> lookup_blocking(const FuseDispatcher& d, LookupRequest request);

}  // namespace qoz::fs
