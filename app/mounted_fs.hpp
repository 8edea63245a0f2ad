// The seam between the program's run order and the file system it serves. The run order builds
// one from the configuration, starts it on the mount point, and after a stop request stops it
// (draining pending requests) and asks how many write commits or resource finalisations failed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/error.hpp"
#include "core/config/fuse_config.hpp"

namespace qoz::app {

class MountedFileSystem {
 public:
  virtual ~MountedFileSystem() = default;
  // Starts serving requests on the mount point; returns once the dispatcher runs. `ended` is
  // called (from another thread) if the mount goes away from outside while it serves.
  virtual std::expected<void, AppError> start(const std::string& mount_point, std::function<void()> ended) = 0;
  // Stops the dispatcher and waits until no request is pending; safe without a start.
  virtual void stop() noexcept = 0;
  // Commits what is left and frees resources; the number of failures.
  virtual std::uint64_t shutdown() noexcept = 0;
};

using FileSystemFactory =
    std::function<std::expected<std::unique_ptr<MountedFileSystem>, AppError>(const fs::FuseConfig&)>;

// A factory that refuses with a clear error instead of pretending to mount.
FileSystemFactory unavailable_file_system();

// The program's file system: the core over the native-client bridge built from the configuration,
// served through the request surface.
FileSystemFactory mount_file_system();

}  // namespace qoz::app
