// The Linux back end of one file system: a libfuse low-level session, its mount, and the
// dispatcher threads that read the kernel's requests and serve them through FuseOps.
//
// States: created → mounted (SetMountPoint) → dispatching (StartDispatcher) → stopped
// (StopDispatcher) → deleted. Each dispatcher thread waits on its own epoll set for the FUSE
// descriptor (non-blocking; an exclusive wait, so a request wakes one idle thread, and one that
// lost the race goes back to waiting) and an eventfd; writing the eventfd makes every thread
// leave, and StopDispatcher joins them. The FUSE descriptor stays
// open until the host is deleted, so answers sent late through FspFileSystemSendResponse still
// reach the kernel (or are dropped by it when the request is gone). Deleting answers whatever is
// still pending with an error, unmounts (a lazy unmount) and frees the session.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/fsp/file_system.hpp"
#include "platform/fsp/fuse3/ops.hpp"
#include "platform/fsp/fuse3/pending_table.hpp"

struct fuse_session;

namespace qoz::platform::fsp {

class FuseHost {
 public:
  FuseHost(FSP_FILE_SYSTEM* file_system, const FSP_FSCTL_VOLUME_PARAMS& params);
  ~FuseHost();
  FuseHost(const FuseHost&) = delete;
  FuseHost& operator=(const FuseHost&) = delete;

  NTSTATUS set_options(const FspLinuxMountOptions& options);
  NTSTATUS mount(std::string_view mount_point);
  NTSTATUS start(ULONG threads);
  void stop();
  void send_response(const FSP_FSCTL_TRANSACT_RSP& response);
  const std::string& folder() const { return folder_; }

  fuse3::FuseOps& ops() { return *ops_; }
  double entry_timeout() const { return entry_timeout_; }
  double attr_timeout() const { return attr_timeout_; }
  double negative_timeout() const { return options_.negative_timeout; }
  bool read_only() const { return params_.ReadOnlyVolume != 0; }

 private:
  void dispatch_loop();

  FSP_FILE_SYSTEM* fs_;
  FSP_FSCTL_VOLUME_PARAMS params_;
  FspLinuxMountOptions options_;
  double entry_timeout_ = 0;
  double attr_timeout_ = 0;
  fuse3::PendingTable pending_;
  std::unique_ptr<fuse3::FuseOps> ops_;
  fuse_session* session_ = nullptr;
  std::string folder_;
  base::UniqueFd stop_event_;
  std::vector<std::thread> threads_;
};

}  // namespace qoz::platform::fsp
