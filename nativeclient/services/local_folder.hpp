// Measuring and removing local folders. Blocking file-system calls: run them on the runtime's pool
// for blocking work, never on a runtime worker.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace qoz::nc {

// Total bytes of the regular files below `path`. Symbolic links are never followed (a link counts
// its own size). Stops at the first error of the walk and answers it; no partial sum.
std::expected<std::uint64_t, std::error_code> folder_size(const std::string& path);

// Removes `path` with everything below it. An empty path is refused (invalid_argument), never
// taken for the current folder; a path that does not exist is not an error.
std::expected<void, std::error_code> remove_folder_tree(const std::string& path);

}  // namespace qoz::nc
