// The credential watcher: one task on the runtime that keeps the native client's credentials in
// step with the credential file.
//
// It polls the file's last-write time every interval (at least 5 seconds; the first tick at once,
// late ticks delivered back to back), reloads the file when the time moves (after 500 ms for the
// writer to finish), hands valid credentials to the client, and every 90 minutes re-reads the
// file even when its time stood still. Failures never stop it: they are logged (repeated reload
// failures turned down to DEBUG after the fifth) and retried at the next tick. It also warns when
// the file may be read by users other than its owner. Secrets never reach a log line: the access
// key id appears masked, the secret key and the token not at all. It ends only when aborted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/task.hpp"
#include "core/bridge/credential_client.hpp"
#include "core/credentials/credential_file.hpp"

namespace qoz::fs {

struct CredentialWatcherSettings {
  std::string path;
  std::uint64_t interval_sec = 30;  // credential_timeout_sec, or 30
};

// The interval the watcher uses: at least 5 seconds.
std::uint64_t credential_watch_interval(std::uint64_t configured) noexcept;

boost::asio::awaitable<void> run_credential_watcher(std::shared_ptr<bridge::CredentialClient> client,
                                                    CredentialWatcherSettings settings,
                                                    CredentialFileSnapshot initial);

base::JoinHandle<void> spawn_credential_watcher(const boost::asio::any_io_executor& runtime,
                                                std::shared_ptr<bridge::CredentialClient> client,
                                                CredentialWatcherSettings settings,
                                                CredentialFileSnapshot initial);

// Validates, normalises and hands the credentials to the client.
boost::asio::awaitable<std::expected<NormalizedCredentials, std::string>> refresh_client_credentials(
    bridge::CredentialClient& client, const CredentialFile& file);

}  // namespace qoz::fs
