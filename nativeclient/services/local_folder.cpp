#include "nativeclient/services/local_folder.hpp"

#include <filesystem>

namespace qoz::nc {

namespace fs = std::filesystem;

std::expected<std::uint64_t, std::error_code> folder_size(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::unexpected(ec);
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_directory(status)) {
      auto inner = folder_size(entry.path().string());
      if (!inner) return inner;
      total += *inner;
    } else if (fs::is_symlink(status)) {
      const auto own = fs::read_symlink(entry.path(), ec);
      if (ec) return std::unexpected(ec);
      total += own.native().size();
    } else if (fs::is_regular_file(status)) {
      const auto size = entry.file_size(ec);
      if (ec) return std::unexpected(ec);
      total += size;
    }
  }
  if (ec) return std::unexpected(ec);
  return total;
}

std::expected<void, std::error_code> remove_folder_tree(const std::string& path) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::error_code ec;
  fs::remove_all(fs::path(path), ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace qoz::nc
