#include "nativeclient/services/staging.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/run_blocking.hpp"
#include "base/uuid.hpp"
#include "nativeclient/services/blocking.hpp"

namespace qoz::nc {
namespace {

// A file-system job on the blocking pool. A job the pool drops unrun (the pool stopped) answers the
// client error "background task failed" instead of leaving its caller waiting.
template <class F>
boost::asio::awaitable<UniResult<std::invoke_result_t<F&>>> run_file_job(boost::asio::any_io_executor blocking,
                                                                          F job) {
  if (base::blocking_in_place()) co_return job();
  auto done = co_await spawn_blocking(blocking, std::move(job)).join();
  if (!done) co_return std::unexpected(client_error_from_str("background task failed"));
  co_return std::move(*done);
}

}  // namespace

std::string staging_dir_path(std::string_view root, std::string_view bucket, std::string_view key) {
  base::Sha256 digest;
  digest.update(bucket);
  digest.update(key);
  const auto sum = digest.finish();
  const std::string h = base::hex_lower(std::span<const std::uint8_t>(sum));
  return fmt::format("{}/{}/{}", root, h.substr(0, 2), h.substr(2));
}

std::string staging_file_path(std::string_view dir, std::int64_t number, std::int64_t offset) {
  return fmt::format("{}/{}_{}_{}.temp", dir, number, offset, base::uuid_v7());
}

boost::asio::awaitable<UniResult<std::string>> create_staging_dir(boost::asio::any_io_executor blocking,
                                                                  std::string root, std::string bucket,
                                                                  std::string key) {
  std::string dir = staging_dir_path(root, bucket, key);
  // Named, not a temporary: GCC 12 mishandles temporaries with destructors across a co_await.
  auto make = [dir] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
  };
  auto made = co_await run_file_job(std::move(blocking), std::move(make));
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (*made) co_return std::unexpected(client_error_from_str(made->message()));
  co_return dir;
}

boost::asio::awaitable<UniResult<LocalInnerStorage>> create_part_file(const PartFileContext& context,
                                                                      std::int64_t part_number,
                                                                      std::int64_t start_offset) {
  if (context.pool && context.part_size <= static_cast<std::int64_t>(context.pool->block_size())) {
    if (auto buffer = context.pool->try_acquire_half()) {
      co_return LocalInnerStorage(std::in_place_type<MemoryStorage>, std::move(*buffer), context.pool);
    }
  }
  auto dir = co_await create_staging_dir(context.blocking, context.staging_root, context.bucket, context.key);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto file = co_await create_part_file_in(context, std::move(*dir), part_number, start_offset);
  if (!file) co_return std::unexpected(std::move(file.error()));
  co_return LocalInnerStorage(std::move(*file));
}

boost::asio::awaitable<UniResult<FileStorage>> create_part_file_in(const PartFileContext& context, std::string dir,
                                                                   std::int64_t part_number,
                                                                   std::int64_t start_offset) {
  std::string path = staging_file_path(dir, part_number, start_offset);
  // The folder (with its parents) is made each time, in the same job as the file. A folder that
  // cannot be made is counted nowhere; a file that cannot be made is counted.
  struct Failure {
    std::error_code error;
    bool folder = false;
  };
  auto create = [path, dir]() -> std::expected<base::UniqueFd, Failure> {
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) return std::unexpected(Failure{made, true});
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(Failure{std::error_code(errno, std::generic_category()), false});
    return base::UniqueFd(fd);
  };
  auto ran = co_await run_file_job(context.blocking, std::move(create));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  auto& created = *ran;
  if (!created) {
    if (!created.error().folder) {
      co_await count_local_file_failure(*context.metrics, "qozclient.create.file.failed", context.bucket);
    }
    co_return std::unexpected(client_error_from_str(created.error().error.message()));
  }
  auto writer = FileSlot::create(FileSlotKind::writer, path, context.lru, std::move(*created));
  if (context.lru) context.lru->touch(writer);
  auto readers = LocalReaderPool::create(path, context.lru, 2);
  co_return FileStorage{std::move(path), std::move(writer), std::move(readers)};
}

}  // namespace qoz::nc
