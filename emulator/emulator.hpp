// qoz-emulator: a local object-storage service that speaks the qoz HTTP API on loopback, for tests,
// benchmarks and quick trials. Start it in-process with one call:
//
//   auto emu = qoz::emulator::Emulator::start({.credentials = {{"AK", "SK"}}});
//   if (!emu) { /* emu.error() says why */ }
//   (*emu)->port(); (*emu)->endpoint_host();
//
// The server stops when the Emulator is destroyed. See emulator/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qoz::emulator {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string security_token;  // empty: no token is required
};

struct EmulatorOptions {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  // Empty: objects live in memory. Otherwise in this folder, surviving restarts.
  std::filesystem::path data_dir;
  // No credentials: anonymous mode, every request is accepted unsigned.
  std::vector<Credentials> credentials;
  // Region expected in credential scopes; empty accepts any region.
  std::string region;
  // Virtual-hosted addressing: "<bucket>.<endpoint_host>". Requests to an IP literal or to
  // "localhost" use path-style addressing "/<bucket>/<key>".
  std::string endpoint_host = "emulator.qoz.test";
  // Host names that each stand for one bucket (the custom-domain form).
  std::vector<std::pair<std::string, std::string>> custom_domains;
  // Largest accepted distance between a request's signing time and the server clock; 0: unchecked.
  std::chrono::seconds max_clock_skew{15 * 60};
  // Buckets created at start (flat namespace) unless they exist already.
  std::vector<std::string> buckets;
  std::vector<std::string> hns_buckets;
  // Smallest size of a multipart part other than the last; 0: no minimum.
  std::uint64_t min_part_size = 0;
  // Largest total size of an object's user metadata (names and values).
  std::size_t max_user_meta_bytes = 8 * 1024;
  // Serves the fault and request-log control endpoints under "/__emulator/".
  bool enable_control_api = false;
  // Keeps a log of received requests for assertions.
  bool record_requests = true;
  // Object memory mapped and faulted in at start, in regions of `memory_reserve_region` bytes, for
  // the first new objects (in memory only; at most 4 GiB with the memory of deleted objects).
  std::uint64_t memory_reserve = 0;
  std::uint64_t memory_reserve_region = 8ull << 20;
  // A second listener that serves the same store in the S3 dialect (AWS4-HMAC-SHA256 signatures,
  // XML bodies), on `s3_listen_address`:`*s3_port` (0: an ephemeral port). Off when unset.
  std::optional<std::uint16_t> s3_port;
  std::string s3_listen_address = "127.0.0.1";
};

// One received request, as the log keeps it.
struct RequestRecord {
  std::string method;
  std::string target;  // path and query as received
  std::string host;
  std::string peer;  // the client's address and port: which connection the request came on
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::uint64_t body_length = 0;
  std::uint64_t body_crc64 = 0;
  std::string operation;  // "PutObject", "GetObject", … ("" when not routed)
  std::string bucket;
  std::string key;
  int status = 0;  // status answered (0 when the connection was dropped)

  // First value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// What a matching request is answered with instead of (or on top of) the normal answer.
struct FaultRule {
  // Matching; an empty field matches anything.
  std::string method;        // "GET", "PUT", …
  std::string operation;     // "PutObject", "UploadPart", …
  std::string bucket;
  std::string key_regex;     // ECMAScript regex searched in the key
  int count = 1;             // how many matching requests it applies to; -1: every one

  // Effects, applied in this order.
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop_connection = false;        // close without answering (the body is not read)
  int status = 0;                      // answer with this status instead of running the operation
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
  bool repeat_headers = false;  // add `headers` as further lines even where the answer has the name
  std::optional<std::string> body;     // answer body; default for an error status: the error JSON
  std::string error_code;              // "Code" of the generated error body
  std::string error_ec;                // "EC" of the generated error body and x-qoz-ec
  // Run the operation, then damage the answer:
  std::optional<std::uint64_t> truncate_body_at;  // send this many body bytes, then close
  bool wrong_crc64 = false;                       // answer a CRC-64 header that does not match
  bool corrupt_body = false;                      // flip one bit of the first body byte sent
  bool drop_after_run = false;                    // close without answering: the answer is lost

  // A rule answering 200 with this JSON body in place of the operation's own answer.
  static FaultRule json_answer(std::string body) {
    FaultRule rule;
    rule.status = 200;
    rule.headers = {{"Content-Type", "application/json"}};
    rule.body = std::move(body);
    return rule;
  }
};

class Faults {
 public:
  virtual ~Faults() = default;
  virtual void add(FaultRule rule) = 0;
  // Canned answers for pipeline tests: every rule applies once, in order, to the next requests
  // whatever they are; the store is not touched for them.
  virtual void script(std::vector<FaultRule> answers) = 0;
  virtual void clear() = 0;
  // Rules (and script entries) not used up yet.
  virtual std::size_t pending() const = 0;
};

class Emulator {
 public:
  static std::expected<std::unique_ptr<Emulator>, std::string> start(EmulatorOptions options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  std::uint16_t port() const;
  const std::string& listen_address() const;
  // "http://127.0.0.1:PORT": path-style base URL.
  std::string url() const;
  const std::string& endpoint_host() const;
  // "<bucket>.<endpoint_host>" — connect it to 127.0.0.1:port() through the client's resolver.
  std::string bucket_host(std::string_view bucket) const;
  // The S3 dialect's listener (0 / "" when it is off); virtual hosts are bucket_host() names.
  std::uint16_t s3_port() const;
  std::string s3_url() const;

  Faults& faults();
  std::vector<RequestRecord> requests() const;
  // Client connections accepted and not yet closed; the wait gives up after `ms` and says whether
  // the count fell to `limit` or below.
  std::size_t open_connections() const;
  bool wait_open_connections_at_most(std::size_t limit, std::uint64_t ms) const;
  void clear_requests();

  // Direct store access for test set-up. `put_object` keeps the bucket's rules: in a hierarchical
  // bucket it makes the folders above the key, as a PutObject request does.
  bool create_bucket(const std::string& name, bool hierarchical = false);
  bool put_object(const std::string& bucket, const std::string& key, std::string data);
  std::optional<std::string> object_data(const std::string& bucket, const std::string& key) const;

  void stop();

  struct Impl;

 private:
  explicit Emulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qoz::emulator
