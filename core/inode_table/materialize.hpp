// Child-entry materialisation: every path by which the core learns of a name under a directory
// (lookup, re-read after rename, listing, snapshot, local creation) turns its observation into an
// inode here. The routine reuses the inode that already stands for the name and key (refreshing
// its attributes when the stale-observation rule allows), or creates one and retires the inodes
// the name or key used to denote. It talks to no backend; all its waits are on the table's locks.
// All materialisations of one table are serialised by the table's materialisation mutex, so two
// observations of one new name never create two inodes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/fs_error.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::fs {

enum class ObservationMode : std::uint8_t {
  Settle = 1,        // a backend answer that may settle the child
  DirOnly = 2,       // a backend answer that may refresh only directories
  Local = 3,         // a local creation
  LocalPublish = 4,  // a local creation that publishes its attributes
};

struct ChildObservation {
  AttrSnapshot attrs;
  // Publish epoch read before the backend query was sent.
  std::uint64_t query_epoch = 0;
  // The backend key the object was seen under; absent when only the name is known.
  SharedText observed_key;
  // Backend observations: settle chooses Settle or DirOnly. Fixed-mode callers set `mode`.
  bool settle = false;
  std::optional<ObservationMode> mode;
  bool take_kernel_ref = false;
  bool apply_attrs = true;
  std::uint8_t kind = kind::file;
  // Whether handles that may write an existing child (by its number) are open, as the caller's
  // handle table tells (see OpenWriters); asked before the child's state lock is taken. Without
  // it every open handle of the child counts as one that writes.
  std::function<OpenWriters(std::uint64_t)> writers;
};

struct MaterializedChild {
  // Inodes found under the name or key that no longer match; detached. Callers revoke their
  // open handles.
  std::vector<std::uint64_t> replaced_inos;
  std::uint64_t ino = 0;
  bool refreshed = false;
  // The query epoch under which the caller observes the rest of the same answer (the child's
  // metadata): the observation's own, or, where the observation made another client's version the
  // child's own, the epoch that adoption stamped on the child (answers to earlier queries are
  // rejected from then on; this one's metadata belongs to the version it adopted).
  std::uint64_t query_epoch = 0;
};

// Whether the child's local data must win over an observation.
using KeepsLocalIdentity = std::function<bool(std::uint64_t)>;

// Failures are the inode table's errors mapped to error numbers (NoSpace 28, Stale 116,
// NotDirectory 20, NotFound 2, Overflow 132, Invalid 22), or an internal error when a local
// creation would have to wait for a busy child's write_mutex on a runtime worker thread.
// `runtime`: where a synchronous wait for a child's write_mutex is driven (optional).
std::expected<MaterializedChild, FsError> materialize_child_entry(
    InodeTable& table, std::uint64_t parent, std::string_view name, ChildObservation observation,
    const KeepsLocalIdentity& keeps_local_identity,
    const boost::asio::any_io_executor* runtime = nullptr);

// A name as a listing of the service reports it, checked before it may become a child entry:
// one trailing "/" (a directory marker) is removed; the empty name, ".", "..", a name with a
// further "/" or with NUL are refused with a WARN and give nothing.
std::optional<std::string_view> observed_child_name(std::string_view raw);

}  // namespace qoz::fs
