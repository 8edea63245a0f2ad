// RandomWriteStreamContext: opens and keeps the random read-write streams of one client.
//
// It owns the settings every stream shares (part size, staging root, temp-file quota, request
// permits, write conditions) and a map from key to the open stream; `open` answers the stream
// already open for a key, or loads the object's head and builds a new one on it. The facade builds
// one context from the client's shared services (ClientCore).
//
// Close: no new stream opens once closing has begun; every open stream is closed and invalidated
// (its data flushed). A stream whose flush fails keeps its staged data and the failure is answered;
// a close that does not finish within `close_timeout` is given up and reported, so the context's
// close cannot hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "nativeclient/rw/random_read_write_stream.hpp"

namespace qoz::nc::rw {

struct ContextSettings {
  ClientCoreRef client;
  std::string staging_root;  // "{temp}/read_write_stream"
  std::int64_t part_size = 8 << 20;
  std::uint64_t temp_file_quota = 0;  // bytes; 0: unlimited
  std::size_t request_concurrency = 16;
  bool conditional_writes = true;
  bool forbid_overwrite_new = false;
  int yield_retry_limit = 8;
  std::int64_t max_open_disk_files = 1024;
  std::chrono::milliseconds close_timeout{std::chrono::minutes(2)};
};

// Raises the soft RLIMIT_NOFILE towards the hard limit when `wanted` plus a reserve for sockets and
// the program's own files does not fit; answers the soft limit in force afterwards.
std::uint64_t raise_open_file_limit(std::int64_t wanted);

class RandomWriteStreamContext {
 public:
  explicit RandomWriteStreamContext(ContextSettings settings);

  // The open stream of `bucket`/`key`, or a new one on the object's current content (none when
  // the object does not exist).
  boost::asio::awaitable<UniResult<RandomReadWriteStreamRef>> open(std::string bucket, std::string key);
  // Forgets a stream the caller has closed.
  void remove(const std::string& bucket, const std::string& key);
  boost::asio::awaitable<UniResult<void>> close();

  const std::shared_ptr<QuotaLimiter>& temp_quota() const noexcept { return quota_; }

 private:
  const ContextSettings settings_;
  const std::shared_ptr<QuotaLimiter> quota_;
  const std::shared_ptr<base::Semaphore> permits_;
  std::mutex mutex_;
  bool closing_ = false;                                                 // guarded by mutex_
  std::map<std::pair<std::string, std::string>, RandomReadWriteStreamRef> streams_;  // guarded by mutex_
};

}  // namespace qoz::nc::rw
