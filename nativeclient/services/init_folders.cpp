#include "nativeclient/services/init_folders.hpp"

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
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // Nothing there: the entry is missing, or a folder on its path is not one (a file stands
    // where a folder would be). The caller's create then answers for such a path itself.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return std::unexpected(ec.message());
    }
    return status.type() != std::filesystem::file_type::not_found;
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
