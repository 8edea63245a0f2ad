#include "core/credentials/credential_watcher.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/secret_mask.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

constexpr auto kForceCheckAfter = std::chrono::seconds(5400);
constexpr auto kDebounce = std::chrono::milliseconds(500);
constexpr std::uint32_t kLoudFailures = 5;

using base::log::kv;
using base::log::masked_kv;

enum class FailureKind { parse, validation, refresh };

struct Watcher {
  std::shared_ptr<bridge::CredentialClient> client;
  std::string path;
  CredentialFile last_known;
  std::optional<std::uint64_t> last_modified;
  std::optional<std::uint64_t> observed_modified;
  bool reload_pending = false;
  std::uint32_t consecutive_failures = 0;
  base::SteadyTime last_check;
  bool exposed_warned = false;

  void warn_if_exposed() {
    const bool exposed = credential_file_readable_by_others(path);
    if (exposed && !exposed_warned) {
      QLOG(warn, kCredentialWatcherLog, "credential file is readable by users other than its owner; restrict it to the owner (chmod 600)",
           kv("path", path));
    }
    exposed_warned = exposed;
  }

  void count_failure(FailureKind kind, const std::string& message, const CredentialFile* file,
                     const std::string& error) {
    const std::uint32_t n = ++consecutive_failures;
    const bool loud = n <= kLoudFailures;
    switch (kind) {
      case FailureKind::parse:
        if (loud) {
          QLOG(warn, kCredentialWatcherLog, message, kv("path", path), kv("consecutive_failures", n));
        } else {
          QLOG(debug, kCredentialWatcherLog, message, kv("path", path), kv("consecutive_failures", n));
        }
        if (n == kLoudFailures) QLOG(warn, kCredentialWatcherLog, "suppressing repeated credential parse failures to debug level");
        break;
      case FailureKind::validation: {
        const auto normalized = normalize_credentials(*file);
        if (loud) {
          QLOG(warn, kCredentialWatcherLog, message, kv("ak_empty", normalized.access_key_id.empty()),
               kv("sk_empty", normalized.secret_access_key.empty()), kv("path", path),
               kv("consecutive_failures", n));
        } else {
          QLOG(debug, kCredentialWatcherLog, message, kv("path", path), kv("consecutive_failures", n));
        }
        if (n == kLoudFailures) {
          QLOG(warn, kCredentialWatcherLog, "suppressing repeated credential validation failures to debug level");
        }
        break;
      }
      case FailureKind::refresh: {
        const std::string ak = trimmed_ak(*file);
        if (loud) {
          QLOG(error, kCredentialWatcherLog, message, kv("error", error), masked_kv("ak", ak), kv("path", path),
               kv("consecutive_failures", n));
        } else {
          QLOG(debug, kCredentialWatcherLog, message, kv("error", error), masked_kv("ak", ak), kv("path", path),
               kv("consecutive_failures", n));
        }
        if (n == kLoudFailures) QLOG(warn, kCredentialWatcherLog, "suppressing repeated refresh failures to debug level");
        break;
      }
    }
  }

  static std::string trimmed_ak(const CredentialFile& file) {
    return normalize_credentials(file).access_key_id;
  }

  boost::asio::awaitable<void> reload() {
    QLOG(info, kCredentialWatcherLog, "credential file changed, reloading", kv("path", path));
    co_await base::sleep_for(kDebounce);
    const auto again = credential_file_mtime(path);
    if (again != observed_modified) {
      QLOG(debug, kCredentialWatcherLog, "credential file mtime still changing after debounce, deferring to next cycle",
           kv("path", path));
      co_return;
    }
    auto inspected = inspect_credential_file(path);
    if (!inspected) {
      count_failure(FailureKind::parse,
                    fmt::format("failed to parse credential file, will retry next cycle: {}", inspected.error()),
                    nullptr, {});
      reload_pending = true;
      co_return;
    }
    if (!*inspected) {
      QLOG(debug, kCredentialWatcherLog, "credential file removed, waiting for creation", kv("path", path));
      last_modified.reset();
      consecutive_failures = 0;
      last_check = base::steady_now();
      co_return;
    }
    CredentialFileSnapshot snapshot = std::move(**inspected);
    if (auto invalid = validate_credentials(snapshot.credentials)) {
      count_failure(FailureKind::validation,
                    fmt::format("credential validation failed, skipping: {}", *invalid),
                    &snapshot.credentials, {});
      reload_pending = true;
      co_return;
    }
    warn_if_exposed();
    auto refreshed = co_await refresh_client_credentials(*client, snapshot.credentials);
    if (!refreshed) {
      count_failure(FailureKind::refresh, "QozClient::refresh_credential failed, will retry next cycle",
                    &snapshot.credentials, refreshed.error());
      reload_pending = true;
      co_return;
    }
    QLOG(info, kCredentialWatcherLog, "credentials refreshed successfully", masked_kv("ak", refreshed->access_key_id),
         kv("expiration", snapshot.credentials.expiration.value_or("none")),
         kv("has_sts_token", refreshed->security_token.has_value()));
    applied(std::move(snapshot));
  }

  void applied(CredentialFileSnapshot snapshot) {
    last_modified = snapshot.modified;
    reload_pending = snapshot.changed_during_read;
    last_known = std::move(snapshot.credentials);
    last_check = base::steady_now();
    consecutive_failures = 0;
  }

  boost::asio::awaitable<void> force_check() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(base::steady_now() - last_check);
    QLOG(debug, kCredentialWatcherLog, "force-checking credential file content (mtime unchanged for 90+ minutes)",
         kv("path", path), kv("elapsed_sec", static_cast<std::uint64_t>(elapsed.count())));
    auto inspected = inspect_credential_file(path);
    last_check = base::steady_now();
    if (!inspected) {
      QLOG(warn, kCredentialWatcherLog,
           fmt::format("force-check failed to parse credential file, will retry next cycle: {}", inspected.error()),
           kv("path", path));
      reload_pending = true;
      co_return;
    }
    if (!*inspected) {
      QLOG(debug, kCredentialWatcherLog, "force-check: credential file still absent", kv("path", path));
      co_return;
    }
    CredentialFileSnapshot snapshot = std::move(**inspected);
    if (auto invalid = validate_credentials(snapshot.credentials)) {
      QLOG(warn, kCredentialWatcherLog,
           fmt::format("force-check credential validation failed, will retry next cycle: {}", *invalid),
           kv("path", path));
      reload_pending = true;
      co_return;
    }
    if (credentials_equal(last_known, snapshot.credentials)) {
      QLOG(debug, kCredentialWatcherLog, "force-check: file credentials match last-known, no refresh needed", kv("path", path));
      if (snapshot.changed_during_read) {
        last_modified = snapshot.modified;
        reload_pending = true;
      }
      co_return;
    }
    const std::string ak = trimmed_ak(snapshot.credentials);
    QLOG(info, kCredentialWatcherLog, "force-check detected credential content change, refreshing", masked_kv("ak", ak),
         kv("path", path));
    auto refreshed = co_await refresh_client_credentials(*client, snapshot.credentials);
    if (!refreshed) {
      QLOG(warn, kCredentialWatcherLog, "force-check refresh failed", kv("error", refreshed.error()), masked_kv("ak", ak),
           kv("path", path));
      reload_pending = true;
      last_check = base::steady_now();
      co_return;
    }
    QLOG(info, kCredentialWatcherLog, "credentials refreshed successfully (force-check)",
         masked_kv("ak", refreshed->access_key_id),
         kv("expiration", snapshot.credentials.expiration.value_or("none")),
         kv("has_sts_token", refreshed->security_token.has_value()));
    applied(std::move(snapshot));
  }

  boost::asio::awaitable<void> tick() {
    observed_modified = credential_file_mtime(path);
    bool changed;
    if (reload_pending) {
      changed = true;
    } else if (observed_modified) {
      changed = !(last_modified && *last_modified == *observed_modified);
    } else {
      changed = last_modified.has_value();
    }
    reload_pending = false;
    if (changed) {
      co_await reload();
    } else if (base::steady_now() - last_check >= kForceCheckAfter) {
      co_await force_check();
    }
  }
};

}  // namespace

std::uint64_t credential_watch_interval(std::uint64_t configured) noexcept {
  return std::max<std::uint64_t>(configured, 5);
}

boost::asio::awaitable<std::expected<NormalizedCredentials, std::string>> refresh_client_credentials(
    bridge::CredentialClient& client, const CredentialFile& file) {
  if (auto invalid = validate_credentials(file)) co_return std::unexpected(*invalid);
  NormalizedCredentials normalized = normalize_credentials(file);
  auto result = co_await client.refresh_credential(normalized.access_key_id, normalized.secret_access_key,
                                                   normalized.security_token);
  if (!result) co_return std::unexpected(fmt::format("QozClient::refresh_credential failed: {}", result.error()));
  co_return normalized;
}

boost::asio::awaitable<void> run_credential_watcher(std::shared_ptr<bridge::CredentialClient> client,
                                                    CredentialWatcherSettings settings,
                                                    CredentialFileSnapshot initial) {
  const std::uint64_t interval_sec = credential_watch_interval(settings.interval_sec);
  const auto interval = std::chrono::seconds(interval_sec);
  QLOG(info, kCredentialWatcherLog, "credential watcher started", kv("path", settings.path), kv("interval_sec", interval_sec));
  Watcher w;
  w.client = std::move(client);
  w.path = std::move(settings.path);
  w.last_known = std::move(initial.credentials);
  w.last_modified = initial.modified;
  w.reload_pending = initial.changed_during_read;
  w.last_check = base::steady_now();
  w.warn_if_exposed();
  for (auto next = base::steady_now();; next += interval) {
    co_await base::sleep_until(next);
    co_await w.tick();
  }
}

base::JoinHandle<void> spawn_credential_watcher(const boost::asio::any_io_executor& runtime,
                                                std::shared_ptr<bridge::CredentialClient> client,
                                                CredentialWatcherSettings settings,
                                                CredentialFileSnapshot initial) {
  return base::spawn(runtime, run_credential_watcher(std::move(client), std::move(settings), std::move(initial)));
}

}  // namespace qoz::fs
