// Renames: one object (service rename, or copy then conditional delete) and a folder (service
// rename on a hierarchical bucket, else a walk that copies every entry, then the deletion of
// exactly the copied keys).
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/race.hpp"
#include "base/task.hpp"
#include "nativeclient/qoz_client.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/copy_handler.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "nativeclient/services/wait_group.hpp"

namespace qoz::nc {

namespace {

constexpr std::string_view kModule = "qoznativeclient_core::qoz_client";

std::string as_folder(std::string key) {
  if (!key.empty() && !key.ends_with('/')) key += '/';
  return key;
}

// Shared by a walk and its entry tasks: the first failure (replaced by later ones), the wake-up of
// running tasks once a failure is stored, and the count of running tasks.
struct WalkRun {
  std::mutex mutex;
  std::optional<UniError> error;  // guarded by mutex
  base::Notify cancel;
  std::shared_ptr<WaitGroup> group = WaitGroup::create();

  bool failed() {
    std::lock_guard lock(mutex);
    return error.has_value();
  }
  std::optional<UniError> failure() {
    std::lock_guard lock(mutex);
    return error;
  }
  void fail(UniError e) {
    {
      std::lock_guard lock(mutex);
      error = std::move(e);
    }
    cancel.notify_all();
  }
};

struct EntryJob {
  UniObjectMeta entry;
  std::string bucket;
  std::string src_bucket;
  std::string dst_folder;
  std::string src_folder;
  RenameOptions options;
  // Listed markers are copied (metadata and all) rather than written anew: set for a move within
  // one bucket the service named flat.
  bool copy_markers = false;
};

// Recreates one listed entry below the destination by a server-side copy of the listed version. A
// folder met only as a prefix, or moved to another bucket, gets a new empty marker instead; a
// marker listed with its version keeps its own metadata (the folder's mode, owner and times) by a
// single copy. A "/" key holding data is copied as the object it is, whatever the bucket: the
// source goes once the walk is done, so a new empty marker would lose its bytes. Deletes nothing.
boost::asio::awaitable<void> entry_task(ClientCoreRef core, std::shared_ptr<WalkRun> run, EntryJob job,
                                        OwnedPermit permit) {
  WaitGroup::DoneGuard done(run->group);
  const OwnedPermit held = std::move(permit);
  if (run->failed()) co_return;
  auto woken = run->cancel.notified();  // registered before the work starts
  const std::string dst_key = job.dst_folder + strip_key_prefix(job.src_folder, job.entry.key);

  const bool marker = job.entry.key.ends_with('/');
  const bool listed = !job.entry.etag.empty();
  const bool holds_data = marker && listed && job.entry.content_length > 0;
  const bool kept_marker = marker && job.copy_markers && listed;
  if (marker && dst_key.empty()) {
    // The source folder's own marker moved to the bucket root: nothing to write, unless its bytes
    // would go with the source.
    if (holds_data) {
      run->fail(client_error_from_str(
          fmt::format("folder marker {} holds data and cannot move to the bucket root", job.entry.key)));
    }
    co_return;
  }
  if (marker && !holds_data) {
    UniWriteOptions w;
    w.canned_acl = job.options.acl;
    w.sse = job.options.dst_sse;
    w.forbid_overwrite = job.options.forbid_overwrite;
    const auto settle = [&run](auto outcome) {
      if (outcome.index() == 0 && !std::get<0>(outcome)) run->fail(std::get<0>(outcome).error());
    };
    if (kept_marker) {
      // The listed version only: the delete of the source that follows is conditioned on it too.
      settle(co_await base::race(timed::copy_object(core, job.bucket, dst_key, job.src_bucket, job.entry.key,
                                                    job.entry.etag, std::string("COPY"), std::move(w), std::nullopt,
                                                    job.options.src_sse),
                                 std::move(woken)));
    } else {
      settle(co_await base::race(
          timed::put_object(core, job.bucket, dst_key, UniChunks{}, 0, std::move(w), std::nullopt), std::move(woken)));
    }
    co_return;
  }

  CopyRequest request;
  request.bucket = job.bucket;
  request.key = dst_key;
  request.src_bucket = job.src_bucket;
  request.src_key = job.entry.key;
  request.src_etag = job.entry.etag;
  request.canned_acl = job.options.acl;
  request.sse = job.options.dst_sse;
  request.src_sse = job.options.src_sse;
  request.size = job.entry.content_length;
  request.expected_crc64 = job.entry.hash_crc64ecma;
  request.copy_metadata = job.options.copy_metadata;
  request.forbid_overwrite = job.options.forbid_overwrite;
  auto handler = CopyHandler::start(core, std::move(request));
  if (!handler) {
    run->fail(handler.error());
    co_return;
  }
  auto outcome = co_await base::race((*handler)->wait(), std::move(woken));
  if (outcome.index() == 1) {
    co_await (*handler)->abort();
    co_return;
  }
  if (!std::get<0>(outcome)) run->fail(std::get<0>(outcome).error());
}

}  // namespace

bool is_rename_into_own_subtree(const UniError& error) noexcept {
  return error.is_client() && error.message() == kRenameIntoOwnSubtree;
}

UniFuture<void> QozClient::rename_object(std::string bucket, std::string key, std::string src_bucket,
                                         std::string src_key, std::string src_etag,
                                         std::optional<RenameOptions> options, std::int64_t src_size,
                                         std::uint64_t src_crc64) {
  if (bucket == src_bucket && key == src_key) {
    co_return std::unexpected(client_error_from_str("both bucket and key are same"));
  }
  RenameOptions opts;
  if (options) opts = std::move(*options);
  if (bucket != src_bucket) {
    auto copied = co_await rename_by_copy(bucket, key, src_bucket, src_key, src_etag, opts, src_size, src_crc64);
    if (!copied) co_return copied;
    if (opts.rebuild_parent) co_await rebuild_parent_folder(src_bucket, src_key, opts.acl, BucketType::undetermined);
    co_return UniResult<void>{};
  }

  const bool recursive_mkdir = opts.recursive_mkdir && !backend()->is_directory_service();
  auto renamed =
      co_await timed::rename_object(core_, bucket, src_key, key, recursive_mkdir, opts.forbid_overwrite);
  if (renamed) {
    if (opts.rebuild_parent) co_await rebuild_parent_folder(src_bucket, src_key, opts.acl, BucketType::undetermined);
    co_return UniResult<void>{};
  }
  if (renamed.error().is_client()) co_return std::unexpected(renamed.error());
  // A flat bucket, or one whose type the service does not name, refuses the service rename: move
  // by copy instead. Folder markers are written only where the service said the bucket is flat.
  auto type = co_await bucket_type(src_bucket);
  if (!type) co_return std::unexpected(type.error());
  if (*type == BucketType::hierarchical) co_return std::unexpected(renamed.error());
  auto copied = co_await rename_by_copy(bucket, key, src_bucket, src_key, src_etag, opts, src_size, src_crc64);
  if (!copied) co_return copied;
  if (opts.rebuild_parent && *type == BucketType::flat) {
    co_await rebuild_parent_folder(src_bucket, src_key, opts.acl, BucketType::flat);
  }
  co_return UniResult<void>{};
}

UniFuture<void> QozClient::rename_by_copy(std::string bucket, std::string key, std::string src_bucket,
                                          std::string src_key, std::string src_etag, const RenameOptions& options,
                                          std::int64_t src_size, std::uint64_t src_crc64) {
  // The source's entity tag conditions both the copy and the delete that follows, so a source
  // rewritten meanwhile is never deleted. A caller that did not see it gets it looked up here.
  if (src_etag.empty() && !src_key.empty()) {
    auto head = co_await timed::head_object(core_, src_bucket, src_key, std::nullopt, options.src_sse);
    if (!head) co_return std::unexpected(head.error());
    src_etag = head->object.etag;
    src_size = head->object.content_length;
    src_crc64 = head->object.hash_crc64ecma;
  }
  CopyRequest request;
  request.bucket = bucket;
  request.key = key;
  request.src_bucket = src_bucket;
  request.src_key = src_key;
  request.src_etag = src_etag;
  request.canned_acl = options.acl;
  request.sse = options.dst_sse;
  request.src_sse = options.src_sse;
  request.size = src_size;
  request.expected_crc64 = src_crc64;
  request.copy_metadata = options.copy_metadata;
  request.forbid_overwrite = options.forbid_overwrite;
  auto handler = CopyHandler::start(core_, std::move(request));
  if (!handler) co_return std::unexpected(handler.error());
  auto copied = co_await (*handler)->wait();
  if (!copied) co_return std::unexpected(copied.error());
  auto deleted = co_await timed::delete_object(core_, src_bucket, src_key, std::nullopt, src_etag, false);
  if (!deleted) co_return std::unexpected(deleted.error());
  co_return UniResult<void>{};
}

UniFuture<void> QozClient::rename_folder(std::string dst_bucket, std::string dst_folder, std::string src_bucket,
                                         std::string src_folder, std::optional<RenameOptions> options) {
  if (src_folder.empty()) co_return std::unexpected(client_error_from_str("src_folder is empty"));
  if (dst_bucket == src_bucket && dst_folder == src_folder) {
    co_return std::unexpected(client_error_from_str("both bucket and folder are same"));
  }
  src_folder = as_folder(std::move(src_folder));
  dst_folder = as_folder(std::move(dst_folder));
  // Moving a folder below itself would copy into the walked prefix and then delete it all. The
  // same folder spelled twice ("x" and "x/") is the service's on a hierarchical bucket and the
  // walk's refusal on a flat one.
  if (dst_bucket == src_bucket && dst_folder != src_folder && dst_folder.starts_with(src_folder)) {
    co_return std::unexpected(client_error_from_str(kRenameIntoOwnSubtree));
  }
  RenameOptions opts;
  if (options) opts = std::move(*options);
  const bool recursive_mkdir = opts.recursive_mkdir && !backend()->is_directory_service();

  BucketType type = BucketType::undetermined;
  const bool same_bucket = dst_bucket == src_bucket;
  if (same_bucket) {
    auto found = co_await bucket_type(src_bucket);
    if (!found) co_return std::unexpected(found.error());
    type = *found;
    if (type == BucketType::hierarchical) {
      auto renamed = co_await timed::rename_folder(core_, dst_bucket, src_folder, dst_folder, recursive_mkdir,
                                                   opts.forbid_overwrite);
      if (!renamed) co_return std::unexpected(renamed.error());
      co_return UniResult<void>{};
    }
  }

  CopiedKeys copied;
  auto walked = co_await walk_folder(dst_bucket, dst_folder, src_bucket, src_folder, opts, copied);
  if (!walked) co_return walked;

  // A same-bucket move asked already: a bucket whose answer named no type is deleted from as a
  // flat one, and the rebuild still asks for itself.
  const BucketType rebuild_type = type;
  if (!same_bucket) {
    auto found = co_await bucket_type(src_bucket);
    if (!found) co_return std::unexpected(found.error());
    type = *found;
  }
  BatchDeleteOptions batch;
  if (opts.batch_delete) batch = *opts.batch_delete;
  auto deleted = co_await delete_copied(src_bucket, src_folder, type, std::move(copied), batch);
  if (!deleted) co_return deleted;
  if (opts.rebuild_parent) co_await rebuild_parent_folder(src_bucket, src_folder, opts.acl, rebuild_type);
  co_return UniResult<void>{};
}

UniFuture<void> QozClient::delete_copied(std::string bucket, std::string src_folder, BucketType type,
                                         CopiedKeys copied, const BatchDeleteOptions& options) {
  std::vector<std::string> kept;
  // One conditional delete of a copied version, sent again while it fails with a retryable code.
  // Gone already counts as deleted; a changed version (412) is kept. A folder goes without a
  // condition and without recursion, so one holding anything is refused.
  const auto remove = [core = core_, bucket, options](CopiedKey entry)
      -> boost::asio::awaitable<std::expected<bool, UniError>> {
    std::optional<std::string> if_match;
    if (!entry.etag.empty()) if_match = entry.etag;
    std::int64_t resends = std::max<std::int64_t>(options.bounded_max_retries(), 0);
    for (;;) {
      auto done = co_await timed::delete_object(core, bucket, entry.key, std::nullopt, if_match, false);
      if (done || done.error().is_not_found()) co_return true;
      if (done.error().status_code() == 412) co_return false;
      if (resends-- <= 0 || !options.retry_codes.contains(done.error().code())) {
        co_return std::unexpected(done.error());
      }
      if (options.retry_interval > 0) co_await base::sleep_for(std::chrono::milliseconds(options.retry_interval));
    }
  };
  const auto holds_kept = [&kept](std::string_view folder) {
    return std::any_of(kept.begin(), kept.end(), [folder](const std::string& key) { return key.starts_with(folder); });
  };

  std::optional<UniError> failure;
  if (type == BucketType::hierarchical) {
    // Folders must be empty before they go: the walk met every folder before anything below it,
    // so in reverse the deepest entries come first; one at a time, each removing only itself.
    std::set<std::string, std::less<>> removed;
    for (auto entry = copied.rbegin(); entry != copied.rend() && !failure; ++entry) {
      const bool folder = entry->key.ends_with('/');
      // A folder the listing showed as an object too is gone already; one holding a kept key stays.
      if (folder && (removed.contains(entry->key) || holds_kept(entry->key))) continue;
      auto done = co_await remove(*entry);
      if (!done) {
        failure = done.error();
      } else if (!*done) {
        kept.push_back(entry->key);
      } else if (folder) {
        removed.insert(entry->key);
      }
    }
  } else {
    // A few deletes in flight at a time, never more than one batch of the options, and never
    // across a cut of `page_size` keys.
    const auto in_flight = static_cast<std::size_t>(
        std::min<std::int64_t>(options.bounded_batch_size(), static_cast<std::int64_t>(kWalkPermits)));
    const auto page_size = static_cast<std::size_t>(options.bounded_page_size());
    for (std::size_t at = 0; at < copied.size() && !failure;) {
      const auto page_end = std::min(copied.size(), (at / page_size + 1) * page_size);
      const auto end = std::min(page_end, at + in_flight);
      std::vector<base::JoinHandle<std::expected<bool, UniError>>> running;
      for (std::size_t i = at; i < end; ++i) running.push_back(base::spawn(core_->executor, remove(copied[i])));
      for (std::size_t i = at; i < end; ++i) {
        auto joined = co_await running[i - at].join();
        if (!joined) {
          // Cancelled with its runtime, or broken: the key may still be there.
          if (!failure) failure = client_error_from_str("delete task failed");
        } else if (!*joined) {
          if (!failure) failure = joined->error();
        } else if (!**joined) {
          kept.push_back(copied[i].key);
        }
      }
      at = end;
    }
  }
  if (!kept.empty()) {
    QLOG(warn, kCommonTarget,
         fmt::format("rename folder kept {} source keys changed after their copy, bucket: {}, keys: {}", kept.size(),
                     bucket, fmt::join(kept, ", ")),
         base::log::kv("module", kModule));
  }
  if (failure) co_return std::unexpected(*failure);
  if (type == BucketType::hierarchical && kept.empty()) {
    // Then the emptied folder itself; it stays, with the error, when something was added below
    // it after the walk.
    auto folder = co_await timed::delete_object(core_, bucket, src_folder, std::nullopt, std::nullopt, false);
    if (!folder && !folder.error().is_not_found()) co_return std::unexpected(folder.error());
  }
  if (!kept.empty()) {
    co_return std::unexpected(client_error_from_str(fmt::format(
        "rename folder kept {} source keys changed after their copy: {}", kept.size(), fmt::join(kept, ", "))));
  }
  co_return UniResult<void>{};
}

UniFuture<void> QozClient::walk_folder(std::string bucket, std::string dst_folder, std::string src_bucket,
                                       std::string src_folder, const RenameOptions& options, CopiedKeys& copied) {
  if (bucket == src_bucket && dst_folder == src_folder) {
    co_return std::unexpected(client_error_from_str("both bucket and folder are same"));
  }
  src_folder = as_folder(std::move(src_folder));
  dst_folder = as_folder(std::move(dst_folder));
  auto type = co_await bucket_type(src_bucket);
  if (!type) co_return std::unexpected(type.error());
  const bool hns = *type == BucketType::hierarchical;
  const bool copy_markers = *type == BucketType::flat && bucket == src_bucket;

  ListStreamOptions list;
  list.bucket = src_bucket;
  list.prefix = src_folder;
  list.max_keys = 1000;
  list.delimiter = hns ? "/" : "";
  list.recursive = hns;
  list.page_channel_capacity = 10;
  auto listing = std::make_shared<ListStream>(core_, std::move(list));
  SharedSemaphore permits = extra_semaphore_ ? extra_semaphore_ : new_shared_semaphore(kWalkPermits);
  auto run = std::make_shared<WalkRun>();

  std::optional<UniError> list_failure;
  const auto spawn_entry = [&](UniObjectMeta entry) -> boost::asio::awaitable<bool> {
    auto permit = co_await acquire_owned_permit(permits);
    if (!permit) {
      list_failure = client_error_from_str("folder walk permits closed");
      co_return false;
    }
    run->group->add();
    EntryJob job{std::move(entry), bucket, src_bucket, dst_folder, src_folder, options, copy_markers};
    // The group counts the task until it ends; the walk waits for it below on every path.
    base::spawn(core_->executor, entry_task(core_, run, std::move(job), std::move(*permit))).detach();
    co_return true;
  };

  // A hierarchical listing descends into every folder below the source. A back end that lists
  // folders only as common prefixes never hands their markers over: a folder whose own listing
  // held nothing is recreated below, as the copies below it recreate every other one.
  std::vector<std::string> folders;
  std::set<std::string, std::less<>> filled;
  if (hns) folders.push_back(src_folder);
  while (!run->failed()) {
    auto page = co_await listing->next();
    if (!page) {
      list_failure = page.error();
      break;
    }
    if (!*page) break;
    if ((*page)->left_out > 0) {
      // A listing leaves out what the walk cannot move whole: names no entry can have ("", ".",
      // "..", and with them all below) in a level listing, a key outside the prefix in any
      // listing. Nothing of the folder is deleted.
      const auto listed = co_await listing->current_prefix();
      list_failure = client_error_from_str(
          fmt::format("rename folder cannot move {} entries listed below {} in bucket {}", (*page)->left_out,
                      listed.value_or(src_folder), src_bucket));
      break;
    }
    if (hns && (!(*page)->objects.empty() || (*page)->common_prefixes)) {
      if (auto listed = co_await listing->current_prefix()) filled.insert(std::move(*listed));
    }
    for (auto& entry : (*page)->objects) {
      if (run->failed()) break;
      copied.push_back({entry.key, entry.etag});
      if (!co_await spawn_entry(std::move(entry))) break;
    }
    if (list_failure) break;
    if (hns && (*page)->common_prefixes) {
      for (auto& folder : *(*page)->common_prefixes) {
        copied.push_back({folder, ""});
        folders.push_back(std::move(folder));
      }
    }
  }
  for (const auto& folder : folders) {
    if (list_failure || run->failed()) break;
    if (filled.contains(folder)) continue;
    UniObjectMeta marker;
    marker.bucket = src_bucket;
    marker.key = folder;
    if (!co_await spawn_entry(std::move(marker))) break;
  }
  // No entry task outlives its walk, also after a listing failure.
  co_await run->group->wait();
  co_await listing->close();
  if (list_failure) co_return std::unexpected(*list_failure);
  if (auto failure = run->failure()) co_return std::unexpected(*failure);
  co_return UniResult<void>{};
}

}  // namespace qoz::nc
