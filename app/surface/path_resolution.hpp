// Walking a Windows path from the root to an inode, one core lookup per component, for the calling
// dispatcher thread: all components in one wait on the core where it offers the whole walk
// (CoreCalls::lookup_path), else one wait per component. Each step's answer is given back (its
// kernel reference rolled back, its lock guards dropped) once the next component's answer stands,
// so after a failure nothing the walk took survives; the final answer is the caller's to drop.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "app/surface/win_file_system.hpp"
#include "platform/fsp/ntstatus.hpp"

namespace qoz::app::surface {

inline constexpr std::string_view kLookupGaveNoAnswer = "共享核心 LOOKUP 未返回结果";

// The root's answer (no kernel reference) for no components. Without `keep_guards` the answer
// carries no lock guards (a parent resolved for an operation on one of its names).
std::expected<ResolvedInode, fs::FsError> resolve_windows_path(WinFspFileSystem& core,
                                                               const std::vector<std::string>& components,
                                                               bool keep_guards = true);
// Split and resolve a whole path; statuses mapped.
std::expected<ResolvedInode, platform::fsp::NTSTATUS> resolve_path(WinFspFileSystem& core, std::u16string_view path);
// The folders above the last component, and that component. The root itself is
// STATUS_OBJECT_NAME_INVALID.
std::expected<std::pair<std::vector<std::string>, std::string>, platform::fsp::NTSTATUS> split_parent_and_name(
    std::u16string_view path);
// The parent of the last component, and that component. The root itself is
// STATUS_OBJECT_NAME_INVALID.
std::expected<std::pair<ResolvedInode, std::string>, platform::fsp::NTSTATUS> resolve_parent_and_name(
    WinFspFileSystem& core, std::u16string_view path);

}  // namespace qoz::app::surface
