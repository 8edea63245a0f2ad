// The NTSTATUS values our WinFsp stand-ins return.
#pragma once

#include <cstdint>

namespace qoz::platform::fsp {

using NTSTATUS = std::int32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000DU);
inline constexpr NTSTATUS STATUS_NONE_MAPPED = static_cast<NTSTATUS>(0xC0000073U);
inline constexpr NTSTATUS STATUS_INVALID_SID = static_cast<NTSTATUS>(0xC0000078U);

constexpr bool nt_success(NTSTATUS status) noexcept { return status >= 0; }

}  // namespace qoz::platform::fsp
