// The names of the core's logs, one constant per log that several sources write to.
#pragma once

#include <string_view>

namespace qoz::fs {

inline constexpr std::string_view kCredentialWatcherLog = "qoz_fuse_lite::credential_watcher";
inline constexpr std::string_view kFsSchedulerLog = "qoz_fuse_lite::fs_scheduler";
inline constexpr std::string_view kInodeTableLog = "qoz_fuse_lite::inode_table";
inline constexpr std::string_view kInodeWriteLog = "qoz_fuse_lite::inode_write";
inline constexpr std::string_view kNcBridgeLog = "qoz_fuse_lite::nc_bridge";
inline constexpr std::string_view kDispatcherLog = "qoz_fuse_lite::fuse_dispatcher";
inline constexpr std::string_view kBackendNamespaceLog = "qoz_fuse_lite::fuse_dispatcher::backend_namespace";
inline constexpr std::string_view kOpsDirLog = "qoz_fuse_lite::fuse_dispatcher::ops_dir";
inline constexpr std::string_view kOpsFileLog = "qoz_fuse_lite::fuse_dispatcher::ops_file";
inline constexpr std::string_view kOpsMetaLog = "qoz_fuse_lite::fuse_dispatcher::ops_meta";
inline constexpr std::string_view kCoreSyncLog = "qoz_fuse_lite::fuse_dispatcher::core_sync";
inline constexpr std::string_view kCoreUnlinkLog = "qoz_fuse_lite::fuse_dispatcher::core_unlink";
inline constexpr std::string_view kCoreRenameMigrationLog = "qoz_fuse_lite::fuse_dispatcher::core_rename_migration";
inline constexpr std::string_view kCoreUserMetaLog = "qoz_fuse_lite::fuse_dispatcher::core_user_meta";

}  // namespace qoz::fs
