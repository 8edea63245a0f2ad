// The directory-service (jov) side of qoz-emulator: instances with spaces, real folders, files,
// renames, copies, metadata, multipart uploads, quotas, the OAuth token endpoint, HMAC-SHA256 and
// bearer authentication, the service's error envelopes and the same fault injection as the object
// side. It listens on its own port:
//
//   auto jov = qoz::emulator::JovEmulator::start({.access_key_id = "AK", .secret_access_key = "SK",
//                                                 .instance = "i1", .space = "s1"});
//   if (!jov) { /* jov.error() says why */ }
//   (*jov)->url();  // "http://127.0.0.1:PORT", the endpoint a client is configured with
//
// The server stops when the JovEmulator is destroyed. See emulator/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator.hpp"

namespace qoz::emulator {

// The quota of the space created at start unless one is given: 1 TiB, so that a mount of it has
// volume statistics to report.
inline constexpr std::uint64_t kDefaultJovQuotaBytes = std::uint64_t{1} << 40;

struct JovEmulatorOptions {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  // Signature credentials. With neither a secret key nor a refresh token every request is accepted
  // without authentication.
  std::string access_key_id;
  std::string secret_access_key;
  std::string security_token;  // empty: no token is required
  // Region expected in signature scopes; empty accepts any region.
  std::string region;
  // Largest distance between a request's x-date and the server clock; 0: unchecked.
  std::chrono::seconds max_clock_skew{15 * 60};
  // The refresh token "/v2/oauth/token" accepts; empty: the token endpoint refuses every request.
  std::string refresh_token;
  // Lifetime of the access tokens the token endpoint issues, and the "expires_in" it answers.
  std::chrono::seconds access_token_lifetime{3600};
  // Omit "expires_in" from token answers.
  bool omit_expires_in = false;
  // Instance and space created at start (none when `instance` is empty).
  std::string instance;
  std::string space;
  // Storage quota of that space in bytes; 0: unlimited, answered without a Quota record.
  std::uint64_t quota_bytes = kDefaultJovQuotaBytes;
  // Keeps a log of received requests for assertions.
  bool record_requests = true;
  // Serves the fault and request-log endpoints under "/__emulator/" (requests to a loopback address).
  bool enable_control_api = false;
};

// One space as a test sets it up or reads it back.
struct JovSpaceSettings {
  std::string instance;
  std::string space;
  std::string name;  // empty: the space id
  std::uint64_t quota_bytes = 0;  // 0: unlimited
  std::string owner_type = "user";
  std::string owner_id = "owner";
  std::map<std::string, std::string> meta;
};

// Operation names of the request log and of fault rules (FaultRule::operation); FaultRule::bucket
// matches "<instance>#<space>" and FaultRule::key_regex the decoded file or folder path.
//   GetFile HeadFile PutFile DeleteFile DeleteFolder CreateFolder RenameFolder ListFiles CopyFile
//   RenameFile SetFileMeta InitiateMultipartUpload UploadPart UploadPartCopy CompleteMultipartUpload
//   AbortMultipartUpload GetSpace ListSpaces OAuthToken
// `wrong_crc64` flips the lowest bit of "x-jov-file-hash-crc64-ecma" and of a JSON
// "HashCrc64Ecma"; `error_code` names the "Code" of the generated error envelope.
class JovEmulator {
 public:
  static std::expected<std::unique_ptr<JovEmulator>, std::string> start(JovEmulatorOptions options = {});
  ~JovEmulator();
  JovEmulator(const JovEmulator&) = delete;
  JovEmulator& operator=(const JovEmulator&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT": the endpoint.
  std::string url() const;
  const JovEmulatorOptions& options() const;

  Faults& faults();
  std::vector<RequestRecord> requests() const;
  void clear_requests();
  // Parks the calling thread until `done` holds for the logged requests (a request is logged once
  // its answer is done); false if `limit` of real time passes first.
  bool wait_for_requests(const std::function<bool(const std::vector<RequestRecord>&)>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Direct access for test set-up and checks.
  bool create_space(const JovSpaceSettings& settings);
  bool put_file(const std::string& instance, const std::string& space, const std::string& path, std::string data);
  std::optional<std::string> file_data(const std::string& instance, const std::string& space,
                                       const std::string& path) const;
  bool folder_exists(const std::string& instance, const std::string& space, const std::string& path) const;
  std::uint64_t space_usage(const std::string& instance, const std::string& space) const;
  // Multipart uploads of the space that were neither completed nor aborted.
  std::size_t open_uploads(const std::string& instance, const std::string& space) const;
  // An access token valid for `lifetime`, as the token endpoint would issue it.
  std::string issue_access_token(std::chrono::seconds lifetime = std::chrono::seconds{3600});
  // Every access token issued so far stops being accepted.
  void expire_access_tokens();
  // Number of successful answers of the token endpoint.
  std::uint64_t tokens_issued() const;

  void stop();

  struct Impl;

 private:
  explicit JovEmulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qoz::emulator
