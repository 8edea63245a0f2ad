// ClientCore: what the services and timed calls need of the native client: its backend, metrics
// sink, runtime executors (and the runtime itself when the client built it), transfer rate
// limiter, the settings of background copies and the read settings of the streams its own readers
// open. The client facade builds one and shares it (ClientCoreRef) with every stream and
// background task; it is fixed after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/services/permits.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::base {
class Runtime;
}  // namespace qoz::base

namespace qoz::nc {

class QuotaLimiter;
struct PrefetchPool;

inline constexpr std::int64_t kDefaultBodyRetries = 3;

// The client's read settings, as the streams its own readers open take them (the read streams of
// a random read-write stream's remote segments).
struct ReadStreamSettings {
  std::int64_t chunk_size = 0;      // < 1: the read stream's 8 MiB
  std::int64_t prefetch_depth = 0;  // < 1: the read stream's 3
  std::int64_t body_retries = kDefaultBodyRetries;  // bodies a read stream asks again for, per window
  bool verify_crc64 = false;        // whole-object CRC-64 checks of reads
  std::shared_ptr<QuotaLimiter> buffer_quota;   // null: unlimited
  std::shared_ptr<PrefetchPool> prefetch_pool;  // null: no client-wide extra fetchers
};

struct ClientCore {
  // The runtime behind the two executors when the client built it itself (null when its caller
  // gave one): held by every holder of the core, so that the executors stay valid as long as a
  // stream or task may use them; its threads are stopped and joined by the client's close. First,
  // so that it is destroyed last: the back end's timers and sockets belong to its context.
  std::shared_ptr<base::Runtime> own_runtime;
  UniClientRef backend;
  std::shared_ptr<MetricsSink> metrics;
  boost::asio::any_io_executor executor;  // the native-client runtime: background tasks run here
  boost::asio::any_io_executor blocking;  // its pool for blocking work: file and folder calls
  std::optional<UniRateLimiter> rate_limiter;

  // Background copies: part size (<= 0: 8 MiB), parallel part copies (<= 0: 3), whether the copy's
  // CRC-64 is compared with the source's, and the client's request semaphore of server-side copies
  // (its extra limit; null: each copy keeps to its own parallel part copies).
  std::int64_t copy_part_size = 0;
  std::int64_t copy_concurrency = 0;
  bool crc_check = false;
  SharedSemaphore request_semaphore;
  // The client's part-upload permits that the streams share (null: none).
  SharedSemaphore shared_part_pool;
  // Retries after the first attempt of the calls that retry on their own (multipart completion).
  std::int64_t max_retry_count = 3;
  ReadStreamSettings read;
};

using ClientCoreRef = std::shared_ptr<const ClientCore>;

}  // namespace qoz::nc
