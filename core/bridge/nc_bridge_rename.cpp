// NcBridge's rename and hidden-copy calls: the location and key-length checks of a rename, the
// rename itself through the client's object and folder moves, fresh hidden keys, the server-side
// copy of an open file's object to its hidden key, and the listing the start-up sweep of hidden
// copies reads.
#include <fmt/format.h>

#include "base/log.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/nc_errors.hpp"
#include "nativeclient/backend/conversions.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/copy_handler.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs::bridge {

namespace {

using boost::asio::awaitable;
using base::log::kv;
using VoidResult = std::expected<void, FsError>;

constexpr std::int64_t kPageSize = 1000;

bool directory_form(std::string_view key) { return !key.empty() && key.back() == '/'; }

// The checks of one key that a rename from `old_key` to `new_key` rewrites (object keys).
VoidResult check_rekeyed(std::string_view key, std::string_view old_key, std::string_view new_key) {
  if (key.size() < old_key.size() || !key.starts_with(old_key)) return errno_error(err::einval);
  const std::size_t rekeyed = new_key.size() + (key.size() - old_key.size());
  const bool slash = rekeyed > 0 && (key.size() > old_key.size() ? key.back() == '/' : directory_form(new_key));
  if (rekeyed + (slash ? 0 : 1) > kMaxKeyBytes) return errno_error(err::enametoolong);
  return {};
}

std::string base_name(std::string_view key) { return std::string(nc::last_key_component(key)); }

// The object without "/" that another client stored for the folder `folder` (its "/" key) on a
// bucket, when it carries the folder marker; nothing for a space, a missing object or a file.
awaitable<nc::UniResult<std::optional<nc::UniHeadObjectOutput>>> folder_twin(nc::QozClient& client,
                                                                            const NcLocation& folder,
                                                                            const nc::RenameOptions& options) {
  using Answer = nc::UniResult<std::optional<nc::UniHeadObjectOutput>>;
  if (client.backend()->is_directory_service() || folder.key.size() < 2) co_return Answer{};
  std::string bare = folder.key.substr(0, folder.key.size() - 1);
  auto head = co_await nc::timed::head_object(client.core(), folder.namespace_id, bare, std::nullopt, options.src_sse);
  if (!head) {
    if (is_backend_not_found(head.error())) co_return Answer{};
    co_return std::unexpected(std::move(head.error()));
  }
  const auto& object = head->object;
  if (classify_object_kind(bare, head_marker(*head), object.meta, object.content_type) != ObjectKind::directory) {
    co_return Answer{};
  }
  co_return Answer(std::move(*head));
}

bool refused_precondition(const nc::UniError& error) { return error.is_server() && error.status_code() == 412; }

// The error of a folder object that stays under its old name because the destination folder's
// key holds something another client wrote there.
nc::UniError kept_under_old_name(const NcLocation& from, const NcLocation& to) {
  return nc::client_error_from_string(fmt::format(
      "folder marker {} holds data written beside the folder object {}; the object stays under its old name", to.key,
      from.key));
}

// What the walk left at the destination folder's key `to` of a folder stored both as "m/y" and
// "m/y/": the copy of the "/" form, which the object the folder is then takes the place of.
struct SlashCopy {
  bool present = false;  // false: gone meanwhile, the key is free
  std::string etag;      // the version the HEAD saw; empty when the service named none
};

// The copy is replaced only while it is the empty object its HEAD saw. Another client may have
// written bytes into "m/y/" before the walk listed it (the walk then carried them here and deleted
// the source) or into the copy since: such a copy is theirs, and the error says the folder object
// was not moved onto it. On a hierarchical bucket the copy is the service's own folder, holding
// the keys below; its single move carried "m/y/" as it stood.
awaitable<nc::UniResult<SlashCopy>> look_at_slash_copy(nc::QozClient& client, const NcLocation& from,
                                                       const NcLocation& to, const nc::RenameOptions& options) {
  auto head = co_await nc::timed::head_object(client.core(), to.namespace_id, to.key, std::nullopt, options.dst_sse);
  if (!head) {
    if (is_backend_not_found(head.error())) co_return SlashCopy{};
    co_return std::unexpected(std::move(head.error()));
  }
  if (head->object.content_length > 0) co_return std::unexpected(kept_under_old_name(from, to));
  co_return SlashCopy{true, std::move(head->object.etag)};
}

// The folder object "m/y" takes the destination folder's key in place of the copy `copy` of its
// "/" form: one server-side copy that replaces that copy only while it is the version seen (or,
// when it was gone, takes the key only while it is still free), and only while "m/y" is the
// version its own HEAD saw; then "m/y" goes, on that version too. Nothing is ever replaced that
// another client wrote meanwhile, and the copy removes nothing: whatever stops the rename here
// leaves the folder at its new name and "m/y" under the old one.
awaitable<nc::UniResult<void>> move_folder_object(nc::QozClient& client, const NcLocation& from, const NcLocation& to,
                                                  const nc::UniObjectMeta& object, const SlashCopy& copy,
                                                  const nc::RenameOptions& options) {
  // What the copy carries of the object beyond its metadata, as a copy that keeps metadata does.
  nc::UniWriteOptions write;
  write.canned_acl = options.acl;
  write.sse = options.dst_sse;
  if (object.storage_class != nc::UniStorageClass::unset) {
    write.storage_class = std::string(nc::storage_class_name(object.storage_class));
  }
  if (!object.website_redirect_location.empty()) write.website_redirect_location = object.website_redirect_location;
  if (!copy.present) {
    write.forbid_overwrite = true;
  } else if (!copy.etag.empty()) {
    write.if_match = copy.etag;
  }
  std::optional<std::string> source_seen;
  if (!object.etag.empty()) source_seen = object.etag;
  auto copied = co_await nc::timed::copy_object(client.core(), to.namespace_id, to.key, from.namespace_id, from.key,
                                                source_seen, std::string("COPY"), std::move(write), std::nullopt,
                                                options.src_sse);
  if (!copied) {
    // The free key was taken meanwhile (409), or a version seen changed (412: the destination's or
    // the folder object's own): the refusal is known.
    const bool taken = !copy.present && copied.error().is_server() && copied.error().status_code() == 409;
    if (taken) co_return std::unexpected(kept_under_old_name(from, to));
    if (refused_precondition(copied.error())) {
      co_return std::unexpected(nc::client_error_from_string(
          fmt::format("folder marker {} or folder object {} changed meanwhile; the object stays under its old name",
                      to.key, from.key)));
    }
    co_return std::unexpected(std::move(copied.error()));
  }
  // A version of "m/y" written since the copy, or "m/y" gone already, is its client's. Without a
  // version seen there is no condition to delete it on: it stays, and the error says so.
  if (!source_seen) {
    co_return std::unexpected(nc::client_error_from_string(fmt::format(
        "folder object {} has no version to delete it on; it stays under its old name beside {}", from.key, to.key)));
  }
  auto deleted = co_await nc::timed::delete_object(client.core(), from.namespace_id, from.key, std::nullopt,
                                                   std::move(source_seen), false);
  if (deleted || is_backend_not_found(deleted.error()) || refused_precondition(deleted.error())) {
    co_return nc::UniResult<void>{};
  }
  co_return std::unexpected(std::move(deleted.error()));
}

}  // namespace

awaitable<std::expected<void, ClientRenameFailure>> async_rename_with_outcome(std::shared_ptr<nc::QozClient> client,
                                                                             NcLocation from, NcLocation to,
                                                                             bool recursive,
                                                                             nc::RenameOptions options) {
  using Outcome = std::expected<void, ClientRenameFailure>;
  using State = NCBridge::RenameFailure::State;
  // Any failure of a client call may have moved something; only a refusal made here before the
  // first request that changes the service is known to have left everything where it was.
  const auto failed = [](nc::UniError error, State state = State::unknown) {
    return std::unexpected(ClientRenameFailure{std::move(error), state});
  };
  const auto outcome = [&](nc::UniResult<void> moved) -> Outcome {
    if (!moved) return failed(std::move(moved.error()));
    return {};
  };
  const bool forms_agree = directory_form(from.key) == recursive && directory_form(to.key) == recursive;
  if (forms_agree) {
    auto status = co_await client->get_object_status(from.namespace_id, from.key, false);
    if (!status) co_return failed(std::move(status.error()));
    if (!*status) co_return failed(nc::client_error_from_str("source object not found"), State::unchanged);
    if ((*status)->is_object) {
      std::string destination = to.key;
      if (directory_form(destination)) {
        destination += base_name(from.key);
      } else {
        auto target = co_await client->get_object_status(to.namespace_id, destination, true);
        if (!target) co_return failed(std::move(target.error()));
        if (*target && !(*target)->is_object) destination += "/" + base_name(from.key);
      }
      co_return outcome(co_await client->rename_object(to.namespace_id, std::move(destination), from.namespace_id,
                                                       from.key, (*status)->etag, std::move(options), (*status)->size,
                                                       (*status)->crc64));
    }
    if (!recursive) {
      co_return failed(nc::UniError(nc::UniClientError{
                        "rename folder is not allowed", nc::UniErrorCause{nc::UniErrorCause::Kind::other, "-3"}, ""}),
                    State::unchanged);
    }
    // Another client may have stored the folder a second time, as an object without "/" carrying
    // the folder marker ("m/y" next to "m/y/"). The walk carries the "/" object, whose metadata the
    // mount shows, to the destination; that second object then goes too, so nothing stays under
    // the old name. It goes only while it is the version its HEAD saw: one written meanwhile is
    // kept. An object of that name without the marker is a file, not the folder's, and stays.
    auto twin = co_await folder_twin(*client, from, options);
    if (!twin) co_return failed(std::move(twin.error()));
    // Bytes in it would be lost with it: the rename is refused whole before anything moves.
    if (*twin && (*twin)->object.content_length > 0) {
      co_return failed(nc::client_error_from_string(
                           fmt::format("folder object {} holds data beside the folder marker {} and cannot move with it",
                                       from.key.substr(0, from.key.size() - 1), from.key)),
                       State::unchanged);
    }
    auto moved = co_await client->rename_folder(to.namespace_id, to.key, from.namespace_id, from.key, std::move(options));
    if (!moved || !*twin) co_return outcome(std::move(moved));
    std::string bare = from.key.substr(0, from.key.size() - 1);
    std::optional<std::string> seen;
    if (!(*twin)->object.etag.empty()) seen = (*twin)->object.etag;
    auto deleted = co_await nc::timed::delete_object(client->core(), from.namespace_id, std::move(bare), std::nullopt,
                                                     std::move(seen), false);
    // The folder is at its new name whatever this delete answers.
    if (!deleted && !is_backend_not_found(deleted.error()) && !refused_precondition(deleted.error())) {
      co_return failed(std::move(deleted.error()), State::moved);
    }
    co_return Outcome{};
  }
  // The source's HEAD reads it with the encryption the moved copy is read with.
  auto head = co_await nc::timed::head_object(client->core(), from.namespace_id, from.key, std::nullopt,
                                              options.src_sse);
  if (!head) co_return failed(std::move(head.error()));
  const auto& object = head->object;
  if (recursive) {
    std::string folder = from.key;
    if (!directory_form(folder)) folder.push_back('/');
    // A folder another client stored as an object without "/" (its marker in the object's
    // metadata) is that object as well as the keys below it: once they have moved, it moves too,
    // to the destination key as given. The directory service moves a folder whole under either
    // form.
    const bool own_object =
        !directory_form(from.key) && !client->backend()->is_directory_service() &&
        classify_object_kind(from.key, head_marker(*head), object.meta, object.content_type) == ObjectKind::directory;
    if (!own_object) {
      co_return outcome(co_await client->rename_folder(to.namespace_id, to.key, from.namespace_id, std::move(folder),
                                                       std::move(options)));
    }
    // Such a client may have stored the folder's "/" form beside it ("m/y/" next to "m/y"): both
    // are the one folder's. The move of the keys below carries that object to the destination
    // folder's key, and the object the folder is (whose metadata the mount shows) then takes that
    // key in its place, so the folder ends as one object. It replaces that copy only while the copy
    // is still the empty object the move wrote, so nothing written there meanwhile is replaced.
    auto slash_form = co_await nc::timed::head_object(client->core(), from.namespace_id, folder, std::nullopt,
                                                      options.src_sse);
    if (!slash_form && !is_backend_not_found(slash_form.error())) co_return failed(std::move(slash_form.error()));
    // A "/" form holding bytes cannot take part: the object the folder is would replace its copy,
    // and the source goes once the walk is done, so those bytes would be lost. Nothing has moved
    // yet; the rename is refused whole and both objects stay as they are.
    if (slash_form && slash_form->object.content_length > 0) {
      co_return failed(nc::client_error_from_string(fmt::format(
                           "folder marker {} holds data beside the folder object {} and cannot move with it", folder,
                           from.key)),
                       State::unchanged);
    }
    auto contents = co_await client->rename_folder(to.namespace_id, to.key, from.namespace_id, std::move(folder), options);
    if (!contents) {
      // A hierarchical bucket moves a folder by its "/" object: one stored without it has nothing
      // below it there, and the service answers that it has no such key.
      if (slash_form || !is_backend_not_found(contents.error())) co_return outcome(std::move(contents));
      auto type = co_await nc::timed::head_bucket(client->core(), from.namespace_id);
      if (!type) co_return failed(std::move(type.error()));
      if (!type->is_hns) co_return outcome(std::move(contents));
    }
    // The folder's "/" form was carried to the destination folder's key, which the object the
    // folder is takes now. Once the keys below have moved, anything that stops the rename leaves
    // the folder at its new name and only that object under the old one.
    if (slash_form && directory_form(to.key)) {
      auto copy = co_await look_at_slash_copy(*client, from, to, options);
      if (!copy) co_return failed(std::move(copy.error()), State::moved);
      auto placed = co_await move_folder_object(*client, from, to, object, *copy, options);
      if (!placed) co_return failed(std::move(placed.error()), State::moved);
      co_return Outcome{};
    }
    if (slash_form) options.forbid_overwrite = false;
    co_return outcome(co_await client->rename_object(to.namespace_id, to.key, from.namespace_id, from.key, object.etag,
                                                     std::move(options),
                                                     object.content_length < 0 ? 0 : object.content_length,
                                                     object.hash_crc64ecma));
  }
  co_return outcome(co_await client->rename_object(to.namespace_id, to.key, from.namespace_id, from.key, object.etag,
                                                   std::move(options),
                                                   object.content_length < 0 ? 0 : object.content_length,
                                                   object.hash_crc64ecma));
}

awaitable<nc::UniResult<void>> async_rename(std::shared_ptr<nc::QozClient> client, NcLocation from, NcLocation to,
                                            bool recursive, nc::RenameOptions options) {
  auto moved = co_await async_rename_with_outcome(std::move(client), std::move(from), std::move(to), recursive,
                                                  std::move(options));
  if (!moved) co_return std::unexpected(std::move(moved.error().error));
  co_return nc::UniResult<void>{};
}

awaitable<std::expected<void, NCBridge::RenameFailure>> NCBridge::rename_with_outcome(std::string old_key,
                                                                                       std::string new_key,
                                                                                       bool recursive,
                                                                                       bool forbid_overwrite) {
  auto moved = co_await rename(std::move(old_key), std::move(new_key), recursive, forbid_overwrite);
  if (!moved) co_return std::unexpected(RenameFailure{std::move(moved.error()), RenameFailure::State::unknown});
  co_return std::expected<void, RenameFailure>{};
}

std::expected<void, FsError> NcBridge::plan_rename_locations(const std::string& old_key,
                                                             const std::string& new_key) const {
  return bridge::plan_rename_locations(parts_.names, old_key, new_key);
}

std::expected<void, FsError> NcBridge::rename_source_destination(const std::string& old_key, const std::string& new_key,
                                                                 const std::vector<std::string>& descendant_keys) const {
  auto locations = nc_rename_locations(parts_.names, old_key, new_key);
  if (!locations) return std::unexpected(locations.error());
  const auto& [from, to] = *locations;
  for (const auto& key : descendant_keys) {
    auto location = to_nc_location(parts_.names, key);
    if (!location) return std::unexpected(location.error());
    if (location->namespace_id != from.namespace_id) return errno_error(err::exdev);
    if (auto checked = check_rekeyed(location->key, from.key, to.key); !checked) return checked;
  }
  return {};
}

awaitable<std::expected<void, FsError>> NcBridge::check_rename_key_lengths(std::string old_key, std::string new_key) {
  auto locations = nc_rename_locations(parts_.names, old_key, new_key);
  if (!locations) co_return std::unexpected(locations.error());
  const auto [from, to] = std::move(*locations);
  if (to.key.size() <= from.key.size()) co_return VoidResult{};
  // A flat listing of every object below the old key, at any depth; closed on every way out.
  nc::ListStreamOptions options;
  options.bucket = from.namespace_id;
  options.prefix = from.key;
  options.max_keys = kPageSize;
  auto stream = std::make_shared<nc::ListStream>(parts_.client->core(), std::move(options));
  VoidResult answer;
  for (bool done = false; !done;) {
    auto page = co_await stream->next_page();
    if (!page) {
      answer = std::unexpected(nc_error_to_errno(page.error()));
      break;
    }
    if (!*page) break;
    for (const auto& object : (*page)->objects) {
      if (auto checked = check_rekeyed(object.key, from.key, to.key); !checked) {
        answer = std::move(checked);
        done = true;
        break;
      }
    }
  }
  co_await stream->close();
  co_return answer;
}

awaitable<std::expected<void, FsError>> NcBridge::rename(std::string old_key, std::string new_key, bool recursive,
                                                         bool forbid_overwrite) {
  auto moved = co_await rename_with_outcome(std::move(old_key), std::move(new_key), recursive, forbid_overwrite);
  if (!moved) co_return std::unexpected(std::move(moved.error().error));
  co_return VoidResult{};
}

awaitable<std::expected<void, NCBridge::RenameFailure>> NcBridge::rename_with_outcome(std::string old_key,
                                                                                       std::string new_key,
                                                                                       bool recursive,
                                                                                       bool forbid_overwrite) {
  auto locations = nc_rename_locations(parts_.names, old_key, new_key);
  if (!locations) co_return std::unexpected(RenameFailure{locations.error(), RenameFailure::State::unchanged});
  auto [from, to] = std::move(*locations);
  QLOG(info, kNcBridgeLog, "rename(bridge): invoking client.async_rename", kv("namespace", from.namespace_id),
       kv("old_key", from.key), kv("new_key", to.key), kv("recursive", recursive),
       kv("forbid_overwrite", forbid_overwrite), kv("copy_metadata", true));
  nc::RenameOptions options;
  options.src_sse = parts_.sse;
  options.dst_sse = parts_.sse;
  options.copy_metadata = true;
  options.forbid_overwrite = forbid_overwrite;
  // Nothing else: no parent-folder rebuild (a rename, like a delete, leaves the source's folders
  // as the service keeps them), no canned ACL, default folder batches.

  auto moved = co_await async_rename_with_outcome(parts_.client, from, to, recursive, std::move(options));
  if (moved) co_return std::expected<void, RenameFailure>{};
  const auto& error = moved.error().error;
  FsError mapped = nc_error_to_errno(error);
  if (error.is_server()) {
    QLOG(warn, kNcBridgeLog, "rename(bridge): client.async_rename failed", kv("namespace", from.namespace_id),
         kv("old_key", from.key), kv("new_key", to.key), kv("recursive", recursive),
         kv("forbid_overwrite", forbid_overwrite), kv("status_code", error.status_code()),
         kv("errno", mapped.is_errno() ? mapped.number() : err::eio), kv("error_summary", nc_error_summary(error)));
  } else {
    QLOG(warn, kNcBridgeLog, "rename(bridge): client.async_rename failed", kv("namespace", from.namespace_id),
         kv("old_key", from.key), kv("new_key", to.key), kv("recursive", recursive),
         kv("forbid_overwrite", forbid_overwrite), kv("errno", mapped.is_errno() ? mapped.number() : err::eio),
         kv("error_summary", nc_error_summary(error)));
  }
  co_return std::unexpected(RenameFailure{std::move(mapped), moved.error().state});
}

std::expected<std::string, FsError> NcBridge::make_hidden_key(const std::string& key) {
  return bridge::make_hidden_key(parts_.names, key);
}

awaitable<std::expected<std::string, FsError>> NcBridge::copy_to_hidden_key(std::string key, std::string hidden_key,
                                                                            ObjectIdentity source) {
  auto locations = nc_rename_locations(parts_.names, key, hidden_key);
  if (!locations) co_return std::unexpected(locations.error());
  auto [from, to] = std::move(*locations);
  nc::CopyRequest request;
  request.bucket = std::move(to.namespace_id);
  request.key = std::move(to.key);
  request.src_bucket = std::move(from.namespace_id);
  request.src_key = std::move(from.key);
  request.src_etag = std::move(source.etag);
  request.sse = parts_.sse;
  request.src_sse = parts_.sse;
  request.size = static_cast<std::int64_t>(source.size);
  request.expected_crc64 = source.crc64.value_or(0);
  request.copy_metadata = true;
  // The hidden key is fresh (process counter under a keyed hash), so nothing is there to protect;
  // the directory service's copy takes no overwrite condition.
  NcLocation destination{request.bucket, request.key};
  auto handler = nc::CopyHandler::start(parts_.client->core(), std::move(request));
  if (!handler) co_return std::unexpected(nc_error_to_errno(handler.error()));
  auto copied = co_await (*handler)->wait();
  if (!copied) co_return std::unexpected(nc_error_to_errno(copied.error()));
  if (copied->empty()) {
    // The directory service's copy answers no etag: the copy's own status names it.
    auto head = co_await head_location(std::move(destination));
    if (!head) co_return std::unexpected(head.error());
    if (!*head || (*head)->object.etag.empty()) co_return errno_error(err::eio);
    co_return std::move((*head)->object.etag);
  }
  co_return std::move(*copied);
}

std::vector<std::string> NcBridge::hidden_object_roots() const {
  if (parts_.names.is_instance()) return {};
  return {std::string(parts_.names.mount_prefix()) + parts_.names.hidden_object_prefix};
}

awaitable<std::expected<std::vector<ListedObject>, FsError>> NcBridge::list_objects(std::string prefix,
                                                                                  std::size_t max_keys) {
  auto location = to_nc_location(parts_.names, prefix);
  if (!location) co_return std::unexpected(location.error());
  std::vector<ListedObject> out;
  std::string token;
  while (out.size() < max_keys) {
    auto page = co_await nc::timed::list_objects(parts_.client->core(), location->namespace_id, location->key,
                                                 kPageSize, "", token, "", false);
    if (!page) co_return std::unexpected(nc_error_to_errno(page.error()));
    for (auto& object : page->contents) {
      if (out.size() >= max_keys) break;
      auto key = from_nc_location(parts_.names, location->namespace_id, object.key);
      if (!key) continue;
      ListedObject listed;
      listed.key = std::move(*key);
      listed.etag = std::move(object.etag);
      listed.size = object.content_length > 0 ? static_cast<std::uint64_t>(object.content_length) : 0;
      if (object.last_modified) {
        listed.last_modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*object.last_modified);
      }
      out.push_back(std::move(listed));
    }
    if (!page->is_truncated) break;
    if (page->next_continuation_token.empty() || page->next_continuation_token == token) {
      co_return errno_error(err::eio);
    }
    token = std::move(page->next_continuation_token);
  }
  co_return out;
}

}  // namespace qoz::fs::bridge
