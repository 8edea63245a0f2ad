#include "nativeclient/services/init_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/init_folders_job.hpp"

namespace qoz::nc {

bool init_uses_own_thread() {
  const char* value = std::getenv("USE_STD_FOR_INIT");
  if (value == nullptr || !base::is_valid_utf8(value)) return true;
  return std::string_view(value) == "true";
}

boost::asio::awaitable<UniResult<bool>> probe_local_path(boost::asio::any_io_executor blocking, std::string path) {
  // Named first: GCC 12 destroys a temporary with a capture inside a co_await expression twice.
  auto look = [path = std::move(path)]() -> std::expected<bool, std::string> {
    // Links are followed: a link is what it points at, and one pointing nowhere is nothing there.
    // Only a missing entry is nothing there; any other failure (a file standing where a folder of
    // the path should be, a name too long, no permission) is the system's error.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (err == ENOENT) return false;
    return std::unexpected(std::make_error_code(static_cast<std::errc>(err)).message());
  };
  auto done = co_await run_init_job(std::move(blocking), "metadata", std::move(look));
  if (!done) co_return std::unexpected(client_error_from_str(done.error()));
  if (!*done) co_return std::unexpected(client_error_from_str(done->error()));
  co_return **done;
}

boost::asio::awaitable<UniResult<void>> create_local_folder(boost::asio::any_io_executor blocking, std::string path) {
  auto make = [path = std::move(path)]() -> std::optional<std::string> {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return ec.message();
    return std::nullopt;
  };
  auto done = co_await run_init_job(std::move(blocking), "create_dir_all", std::move(make));
  if (!done) co_return std::unexpected(client_error_from_str(done.error()));
  if (*done) co_return std::unexpected(client_error_from_str(**done));
  co_return UniResult<void>{};
}

}  // namespace qoz::nc
