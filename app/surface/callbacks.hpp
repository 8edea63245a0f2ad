// The interface table of callbacks the host calls, and the callbacks themselves. Every member runs
// its work inside callback_guard under the name it is logged with; the members whose core
// operations this build serves are filled, the others stay null (the host then answers
// EOPNOTSUPP, never a pretended success).
#pragma once

#include <memory>

#include "app/surface/callback_context.hpp"
#include "platform/fsp/file_system.hpp"

namespace qoz::app::surface {

// The members whose operations `core` serves are filled.
std::unique_ptr<platform::fsp::FSP_FILE_SYSTEM_INTERFACE> new_file_system_interface(const WinFspFileSystem& core);

// The volume label every mount reports.
inline constexpr char16_t kVolumeLabel[] = u"QOZ";

}  // namespace qoz::app::surface
