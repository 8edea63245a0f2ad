// The dispatcher's statistics recorder. It names the mount ("http://{bucket}/{backend}/{prefix}")
// and hands events (component, event) to the process's metrics sink when enabled; the sink of this
// system records nothing, so recording has no visible effect beyond the counters tests read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qoz::fs {

class DispatcherStats {
 public:
  DispatcherStats(std::string volume, std::string bucket, std::string_view backend, bool enabled)
      : volume_(std::move(volume)), bucket_(std::move(bucket)), backend_(backend), enabled_(enabled) {}

  const std::string& volume() const noexcept { return volume_; }
  const std::string& bucket() const noexcept { return bucket_; }
  std::string_view backend() const noexcept { return backend_; }
  bool enabled() const noexcept { return enabled_; }

  void record(std::string_view component, std::string_view event) noexcept;
  // An event of one step of a component (for example the rename barrier's wait in the path-key
  // protocol): one event, as above.
  void record(std::string_view component, std::string_view step, std::string_view event) noexcept;
  // Events handed to the sink so far.
  std::uint64_t recorded() const noexcept { return recorded_.load(); }

 private:
  const std::string volume_;
  const std::string bucket_;
  const std::string_view backend_;
  const bool enabled_;
  std::atomic<std::uint64_t> recorded_{0};
};

}  // namespace qoz::fs
