#include "core/rename/core_rename.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/log.hpp"
#include "base/task.hpp"
#include "core/dispatcher/backend_wait.hpp"
#include "core/dir/core_dir.hpp"
#include "core/rename/core_rename_migration.hpp"
#include "core/sync/core_sync.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/lookup_seams.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

namespace {

using boost::asio::awaitable;
using base::log::kv;
using VoidResult = std::expected<void, FsError>;

FsError errno_of(std::int32_t number) { return FsError::errno_value(number); }

std::string with_trailing_slash(std::string key) {
  if (key.empty() || key.back() != '/') key.push_back('/');
  return key;
}

std::expected<std::string, FsError> child_backend_key(const FuseDispatcher& d, std::uint64_t dir,
                                                      const std::string& name, bool as_dir) {
  auto prefix = d.inode_table->directory_prefix(dir);
  if (!prefix) return std::unexpected(to_fs_error(prefix.error()));
  std::string key = **prefix + name;
  if (as_dir) key.push_back('/');
  return key;
}

// The source child, from the lookup path when the hooks give one.
awaitable<std::expected<std::uint64_t, FsError>> revalidate_child(const FuseDispatcher& d, const RenameHooks& hooks,
                                                                 std::uint64_t dir, const std::string& name) {
  if (hooks.revalidate_child) co_return co_await hooks.revalidate_child(dir, name);
  if (d.lookup_seams && d.lookup_seams->lookup_visible_backend) {
    // The lookup path: the known child, else the service's answer materialised.
    auto key = child_backend_key(d, dir, name, false);
    if (!key) co_return std::unexpected(key.error());
    co_return co_await fs::revalidate_child(d, name, std::move(*key), dir);
  }
  auto found = d.inode_table->find_child_ino(dir, name);
  if (!found) co_return std::unexpected(errno_of(err::enoent));
  co_return *found;
}

// Locks `set` (sorted, unique) one inode after another, ascending.
awaitable<std::vector<std::pair<std::uint64_t, NamespaceWriteGuard>>> lock_all(const FuseDispatcher& d,
                                                                              std::vector<std::uint64_t> set) {
  if (set.size() <= 20) {
    for (std::size_t i = 1; i < set.size(); ++i) {
      for (std::size_t j = i; j > 0 && set[j - 1] > set[j]; --j) std::swap(set[j - 1], set[j]);
    }
  } else {
    std::sort(set.begin(), set.end());
  }
  set.erase(std::unique(set.begin(), set.end()), set.end());
  std::vector<std::pair<std::uint64_t, NamespaceWriteGuard>> out;
  for (std::uint64_t ino : set) out.emplace_back(ino, co_await d.locks->acquire_namespace_write(ino));
  co_return out;
}

// The first active barrier over any of `keys`.
std::shared_ptr<RenameBarrier> find_barrier(const FuseDispatcher& d, std::initializer_list<const std::string*> keys) {
  for (const std::string* key : keys) {
    if (auto barrier = d.rename_barriers->find(*key)) return barrier;
  }
  return nullptr;
}

// Destination of a rename: the inode it replaces, nothing, or the kind conflict.
awaitable<std::expected<std::optional<std::uint64_t>, FsError>> probe_rename_destination(
    const FuseDispatcher& d, const RenameHooks& hooks, const RenameArgs& args, std::uint64_t src, bool is_dir) {
  using Out = std::expected<std::optional<std::uint64_t>, FsError>;
  auto found = co_await revalidate_child(d, hooks, args.newparent, args.newname);
  if (!found) {
    // Only "no such name" means no destination; a failed probe (the service unreachable, a key
    // over the limit) must not let the rename overwrite what it could not see.
    if (found.error().is_errno() && found.error().number() == err::enoent) co_return Out{};
    co_return std::unexpected(found.error());
  }
  if (*found == src) {
    QLOG(debug, kOpsDirLog, "rename: dst_ino == src_ino, skipping overwrite branch", kv("newparent", args.newparent),
         kv("newname", args.newname));
    co_return Out{};
  }
  InodeRef dst = d.inode_table->find_inode(*found);
  if (!dst) co_return Out{};
  if (dst->unlinked()) {
    QLOG(debug, kOpsDirLog, "rename: dst already unlinked, treating as non-existent", kv("newparent", args.newparent),
         kv("newname", args.newname), kv("dst_ino", *found));
    co_return Out{};
  }
  if (is_dir && !dst->is_dir()) co_return std::unexpected(errno_of(err::enotdir));
  if (!is_dir && dst->is_dir()) co_return std::unexpected(errno_of(err::eisdir));
  if (is_dir && d.inode_table->dir_has_children(*found)) co_return std::unexpected(errno_of(err::enotempty));
  co_return Out{*found};
}

}  // namespace

bool RenameGuard::holds(std::uint64_t ino) const {
  return std::any_of(locks.begin(), locks.end(), [ino](const auto& held) { return held.first == ino; });
}

std::expected<std::pair<std::string, std::string>, FsError> resolve_child_keys(const FuseDispatcher& d,
                                                                               std::uint64_t dir,
                                                                               const std::string& name, bool is_dir) {
  auto logical = child_backend_key(d, dir, name, false);
  if (!logical) return std::unexpected(logical.error());
  if (auto existing = d.inode_table->find_child_ino(dir, name)) {
    if (InodeRef inode = d.inode_table->find_inode(*existing);
        inode && inode->is_dir() == is_dir && !inode->marked()) {
      return std::pair{*logical, std::string(*inode->current_key())};
    }
  }
  std::string physical = is_dir ? *logical + "/" : *logical;
  return std::pair{std::move(*logical), std::move(physical)};
}

std::vector<std::uint64_t> collect_descendants(const FuseDispatcher& d, std::uint64_t dir) {
  std::vector<std::uint64_t> out;
  std::unordered_set<std::uint64_t> seen{dir};
  std::vector<std::uint64_t> stack{dir};
  while (!stack.empty()) {
    const std::uint64_t current = stack.back();
    stack.pop_back();
    auto cell = d.inode_table->dir_record(current);
    if (!cell) continue;
    std::vector<std::uint64_t> children;
    {
      std::shared_lock lock(cell->mutex);
      for (const auto& [name, child] : cell->record.children) children.push_back(child);
    }
    for (std::uint64_t child : children) {
      if (!seen.insert(child).second) continue;
      out.push_back(child);
      if (InodeRef inode = d.inode_table->find_inode(child); inode && inode->is_dir()) stack.push_back(child);
    }
  }
  return out;
}

bool is_descendant_or_self(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t ancestor) {
  // Parent links are followed at most as many steps as there are inodes (no cycle can hang it).
  for (std::uint64_t steps = d.inode_table->inode_count() + 1; steps > 0; --steps) {
    if (ino == ancestor) return true;
    if (ino == kRootIno) return false;
    InodeRef inode = d.inode_table->find_inode(ino);
    if (!inode) return false;
    ino = inode->parent_ino();
  }
  return false;
}

awaitable<PlanOutcome> plan_rename(const FuseDispatcher& d, const RenameHooks& hooks, const RenameArgs& args) {
  const AccessCheckEnv env = access_env(d, hooks.entry);
  auto retry_after = [](std::shared_ptr<RenameBarrier> barrier, std::string reason) -> awaitable<PlanOutcome> {
    co_await barrier->wait();
    co_return PlanRetry{std::move(reason)};
  };

  // Stage 1, probe: both parents.
  std::uint64_t s1 = 0;
  {
    std::vector<std::uint64_t> probe_set{args.parent, args.newparent};
    auto locks = co_await lock_all(d, std::move(probe_set));
    auto src_child = child_backend_key(d, args.parent, args.name, false);
    if (!src_child) co_return src_child.error();
    auto dst_keys = resolve_child_keys(d, args.newparent, args.newname, false);
    if (!dst_keys) co_return dst_keys.error();
    if (auto placed = d.bridge->plan_rename_locations(*src_child, dst_keys->first); !placed) co_return placed.error();
    // Hidden copies are no user's names: neither moved nor replaced, nor created by a rename
    // (the start-up sweep would take such an object for a leftover).
    if (is_hidden_key(d, *src_child) || is_hidden_key(d, dst_keys->first)) co_return errno_of(err::eacces);
    if (auto barrier = find_barrier(d, {&*src_child, &dst_keys->first})) {
      locks.clear();
      {
        std::string reason = "active barrier on probe keys";
        co_return co_await retry_after(std::move(barrier), std::move(reason));
      }
    }
    auto probed = co_await revalidate_child(d, hooks, args.parent, args.name);
    if (!probed) co_return probed.error();
    s1 = *probed;
  }

  // Stage 2, narrow: both parents and the source.
  RenamePlan plan;
  std::optional<std::uint64_t> dst;
  std::vector<std::uint64_t> full_set;
  {
    std::vector<std::uint64_t> narrow_set{args.parent, args.newparent, s1};
    auto locks = co_await lock_all(d, std::move(narrow_set));
    auto src_child = child_backend_key(d, args.parent, args.name, false);
    if (!src_child) co_return src_child.error();
    auto dst_child = child_backend_key(d, args.newparent, args.newname, false);
    if (!dst_child) co_return dst_child.error();
    if (auto barrier = find_barrier(d, {&*src_child, &*dst_child})) {
      locks.clear();
      {
        std::string reason = "active barrier on narrow-lock re-check";
        co_return co_await retry_after(std::move(barrier), std::move(reason));
      }
    }
    auto probed = co_await revalidate_child(d, hooks, args.parent, args.name);
    if (!probed) co_return probed.error();
    if (*probed != s1) co_return PlanRetry{"src ino changed between probe and narrow lock"};
    InodeRef src = d.inode_table->find_inode(s1);
    if (!src) co_return errno_of(err::enoent);
    plan.src_ino = s1;
    plan.is_dir = src->is_dir();
    plan.src_key = *src->current_key();
    if (auto sticky = check_sticky_delete(env, args.caller, args.parent, s1); !sticky) co_return sticky.error();
    if (plan.is_dir && is_descendant_or_self(d, args.newparent, s1)) co_return errno_of(err::einval);
    plan.old_key = plan.is_dir ? with_trailing_slash(plan.src_key) : plan.src_key;
    auto keys = resolve_child_keys(d, args.newparent, args.newname, plan.is_dir);
    if (!keys) co_return keys.error();
    plan.new_key = plan.is_dir && plan.src_key.ends_with('/') ? with_trailing_slash(keys->second) : keys->second;
    if (auto placed = d.bridge->plan_rename_locations(plan.old_key, plan.new_key); !placed) co_return placed.error();
    if (auto barrier = find_barrier(d, {&plan.old_key, &plan.new_key})) {
      locks.clear();
      {
        std::string reason = "active barrier on old/new qoz keys";
        co_return co_await retry_after(std::move(barrier), std::move(reason));
      }
    }
    auto probed_dst = co_await probe_rename_destination(d, hooks, args, s1, plan.is_dir);
    if (!probed_dst) co_return probed_dst.error();
    dst = *probed_dst;
    if (dst && args.noreplace) {
      QLOG(debug, kOpsDirLog, "rename(NOREPLACE): destination exists in local cache, returning EEXIST",
           kv("parent", args.parent), kv("newparent", args.newparent), kv("newname", args.newname),
           kv("dst_ino", *dst));
      co_return errno_of(err::eexist);
    }
    if (dst) {
      if (auto sticky = check_sticky_delete(env, args.caller, args.newparent, *dst); !sticky) co_return sticky.error();
    }
    if (plan.is_dir) {
      auto registered = d.rename_barriers->register_barrier(plan.old_key);
      if (!registered) {
        locks.clear();
        {
        std::string reason = "barrier already registered for old_qoz_key";
        co_return co_await retry_after(std::move(registered.error()), std::move(reason));
      }
      }
      plan.guard.barrier = std::move(*registered);
    }
    full_set = {args.parent, args.newparent, s1};
    if (plan.is_dir) {
      for (std::uint64_t child : collect_descendants(d, s1)) full_set.push_back(child);
    }
    if (dst) full_set.push_back(*dst);
  }

  // Stage 3, full: no lock held between the stages; only the barrier keeps path operations out.
  plan.guard.locks = co_await lock_all(d, full_set);
  {
    auto src_child = child_backend_key(d, args.parent, args.name, false);
    if (!src_child) co_return src_child.error();
    auto keys = resolve_child_keys(d, args.newparent, args.newname, plan.is_dir);
    if (!keys) co_return keys.error();
    const std::string physical =
        plan.is_dir && plan.src_key.ends_with('/') ? with_trailing_slash(keys->second) : keys->second;
    if (auto barrier = find_barrier(d, {&*src_child, &keys->first, &plan.old_key, &physical})) {
      if (barrier != plan.guard.barrier.barrier()) {
        plan.guard.release();
        {
        std::string reason = "foreign barrier observed after full lock";
        co_return co_await retry_after(std::move(barrier), std::move(reason));
      }
      }
    }
    auto probed = co_await revalidate_child(d, hooks, args.parent, args.name);
    if (!probed) co_return PlanRetry{"src ino disappeared after full lock"};
    if (*probed != plan.src_ino) co_return PlanRetry{"src ino swapped after full lock"};
    InodeRef src = d.inode_table->find_inode(plan.src_ino);
    if (!src || *src->current_key() != plan.src_key) {
      co_return PlanRetry{"source physical key changed while acquiring full lock"};
    }
    if (plan.is_dir && is_descendant_or_self(d, args.newparent, plan.src_ino)) co_return errno_of(err::einval);
    auto probed_dst = co_await probe_rename_destination(d, hooks, args, plan.src_ino, plan.is_dir);
    if (!probed_dst) co_return probed_dst.error();
    const auto d2 = *probed_dst;
    if ((dst && !d2) || (d2 && d2 != dst && !plan.guard.holds(*d2))) {
      co_return PlanRetry{"overwritten dst changed and is not in locked set"};
    }
    if (d2 && args.noreplace) co_return errno_of(err::eexist);
    plan.overwritten_dst = d2;
    if (d2) {
      if (auto sticky = check_sticky_delete(env, args.caller, args.newparent, *d2); !sticky) co_return sticky.error();
      if (plan.is_dir) {
        if (auto empty = co_await dir_empty_probe(d, *d2); !empty) co_return empty.error();
      }
    }
    std::vector<std::uint64_t> involved{plan.src_ino};
    if (plan.is_dir) {
      for (std::uint64_t child : collect_descendants(d, plan.src_ino)) {
        if (!plan.guard.holds(child)) {
          QLOG(warn, kOpsDirLog, "rename: subtree changed after full ordered lock acquisition", kv("src_ino", plan.src_ino));
          co_return errno_of(err::ebusy);
        }
        involved.push_back(child);
      }
    }
    if (d2) involved.push_back(*d2);
    if (!d.options->compatible_mode) {
      for (std::uint64_t ino : involved) {
        if (d.handle_table->inode_has_seq_write_handle(ino)) {
          QLOG(warn, kOpsDirLog, "rename: involved inode has active SeqWrite writer in compatible_mode=false",
               kv("src_ino", plan.src_ino), kv("overwritten_dst", d2.value_or(0)), kv("is_dir", plan.is_dir));
          co_return errno_of(err::ebusy);
        }
      }
    }
  }
  co_return std::move(plan);
}

awaitable<VoidResult> rename(const FuseDispatcher& d, const RenameHooks& hooks, RenameArgs args) {
  if (d.options->ro) co_return std::unexpected(errno_of(err::erofs));
  const AccessCheckEnv env = access_env(d, hooks.entry);
  if (auto access = co_await resolve_parent_dir(env, args.caller, args.parent); !access) co_return access;
  if (auto access = co_await resolve_parent_dir(env, args.caller, args.newparent); !access) co_return access;

  std::optional<RenamePlan> plan;
  for (int attempt = 0; attempt < kRenamePlanAttempts && !plan; ++attempt) {
    PlanOutcome outcome = co_await plan_rename(d, hooks, args);
    if (auto* error = std::get_if<FsError>(&outcome)) co_return std::unexpected(std::move(*error));
    if (auto* retry = std::get_if<PlanRetry>(&outcome)) {
      QLOG(debug, kOpsDirLog, "rename: retrying plan acquisition", kv("attempt", attempt), kv("reason", retry->reason),
           kv("parent", args.parent), kv("name", args.name));
      continue;
    }
    plan.emplace(std::move(std::get<RenamePlan>(outcome)));
  }
  if (!plan) {
    QLOG(warn, kOpsDirLog, "rename: exceeded retry budget, returning EBUSY", kv("parent", args.parent),
         kv("name", args.name), kv("newparent", args.newparent), kv("newname", args.newname),
         kv("max", kRenamePlanAttempts));
    co_return std::unexpected(errno_of(err::ebusy));
  }

  auto fail = [&](FsError error) -> VoidResult {
    invalidate_rename_name_caches(d, args, plan->overwritten_dst);
    return std::unexpected(std::move(error));
  };

  // Preparation: nothing on the service may be left behind by the move.
  if (plan->is_dir) {
    const std::string new_prefix = plan->new_key.ends_with('/') ? plan->new_key : plan->new_key + "/";
    if (new_prefix.size() > plan->old_key.size()) {
      std::vector<std::string> keys;
      for (std::uint64_t child : collect_descendants(d, plan->src_ino)) {
        if (InodeRef inode = d.inode_table->find_inode(child)) keys.push_back(*inode->current_key());
      }
      if (auto checked = d.bridge->rename_source_destination(plan->old_key, new_prefix, keys); !checked) {
        co_return fail(checked.error());
      }
      auto bridge = d.bridge;
      auto walked = co_await bridge->check_rename_key_lengths(plan->old_key, new_prefix);
      if (!walked) co_return fail(walked.error());
    }
  } else {
    FuseDispatcher copy = d;
    RenameMaterializeHooks materialize = hooks.materialize;
    if (!materialize.flush_handle) install_rename_flush_hook(d, materialize);
    if (!materialize.retire_provisional_name) {
      materialize.retire_provisional_name = [d](const InodeRef& inode) {
        retire_provisional_name_after_commit_failure(d, inode->ino(), inode);
      };
    }
    // A flush of the source's data may take long: the watchdog shows it as "still waiting", and a
    // task that ends without an answer is EIO.
    auto flush = [](FuseDispatcher d, RenameMaterializeHooks hooks, std::uint64_t ino) -> awaitable<VoidResult> {
      co_return co_await materialize_before_rename(d, hooks, ino);
    };
    auto task = base::spawn(d.bridge->runtime(), flush(copy, std::move(materialize), plan->src_ino));
    auto waited = co_await wait_backend_call("rename(materialize)", plan->src_ino, 0, std::move(task));
    if (!waited) co_return fail(waited.error());
    if (!*waited) co_return fail(waited->error());
  }

  auto executed = co_await execute_rename(d, args, *plan);
  if (!executed) co_return fail(executed.error());
  QLOG(info, kOpsDirLog, "rename: succeeded", kv("src_ino", plan->src_ino), kv("parent", args.parent),
       kv("name", args.name), kv("newparent", args.newparent), kv("newname", args.newname));
  co_return VoidResult{};
}

std::expected<void, FsError> rename_entry(const FuseDispatcher& d, const RenameHooks& hooks, RenameArgs args) {
  const auto runtime = d.bridge->runtime();
  auto outcome = drive_dispatcher_step(&runtime, rename(d, hooks, std::move(args)));
  if (!outcome) return std::unexpected(outcome.error());
  return *outcome;
}

}  // namespace qoz::fs
