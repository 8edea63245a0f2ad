#include "app/surface/callback_context.hpp"

#include <exception>

#include "app/surface/windows_path.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;

std::unique_ptr<CallbackContext> new_callback_context(std::shared_ptr<WinFspFileSystem> core) {
  return std::make_unique<CallbackContext>(CallbackContext{std::move(core), PendingCounter::create()});
}

AccessFlags access_flags_from_granted(std::uint32_t granted) noexcept {
  auto any = [&](std::uint32_t bits) { return (granted & bits) != 0; };
  const bool write_class = any(fsp::GENERIC_ALL | fsp::GENERIC_WRITE | fsp::FILE_WRITE_DATA);
  const bool append = any(fsp::FILE_APPEND_DATA);
  AccessFlags flags;
  flags.read = any(fsp::GENERIC_READ | fsp::GENERIC_ALL | fsp::FILE_READ_DATA);
  flags.write = write_class || append;
  flags.write_data = write_class;
  flags.write_attributes = any(fsp::GENERIC_ALL | fsp::GENERIC_WRITE | fsp::FILE_WRITE_ATTRIBUTES);
  flags.change_reparse = write_class || any(fsp::FILE_WRITE_ATTRIBUTES);
  flags.write_dac = any(fsp::GENERIC_ALL | fsp::WRITE_DAC);
  flags.write_owner = any(fsp::GENERIC_ALL | fsp::WRITE_OWNER);
  flags.append_only = append && !write_class;
  return flags;
}

LockedFileContext::LockedFileContext(WinFspFileSystem& core, WinFileContext& context,
                                     std::unique_lock<std::mutex> lock)
    : core_(&core), context_(&context), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

LockedFileContext::~LockedFileContext() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) context_->poisoned = true;
}

CallbackContext* callback_context(fsp::FSP_FILE_SYSTEM* file_system) noexcept {
  if (file_system == nullptr || file_system->UserContext == nullptr) return nullptr;
  return static_cast<CallbackContext*>(file_system->UserContext);
}

std::expected<LockedFileContext, NTSTATUS> lock_file_context(fsp::FSP_FILE_SYSTEM* file_system, void* file_context) {
  CallbackContext* context = callback_context(file_system);
  if (context == nullptr || file_context == nullptr) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  auto& file = *static_cast<WinFileContext*>(file_context);
  std::unique_lock lock(file.mutex);
  if (file.poisoned) return std::unexpected(fsp::STATUS_UNEXPECTED_IO_ERROR);
  file.pending->wait_idle();
  return LockedFileContext(*context->core, file, std::move(lock));
}

std::expected<std::u16string, NTSTATUS> read_wide_name(const char16_t* name) {
  for (std::size_t i = 0; i <= kMaxPathUnits; ++i) {
    if (name[i] == u'\0') return std::u16string(name, i);
  }
  return std::unexpected(fsp::STATUS_NAME_TOO_LONG);
}

}  // namespace qoz::app::surface
