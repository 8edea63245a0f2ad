// The callback-table calls the symbolic-link tests make, over the bridge fake or over a real
// service alike: an open with reparse-point semantics, setting a link's reparse data and removing
// it again with a reparse header of a chosen size.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/surface/callback_context.hpp"
#include "platform/fsp/file_system.hpp"
#include "platform/fsp/fuse3/ops.hpp"
#include "platform/fsp/reparse.hpp"

namespace qoz::app::surface::testing {

constexpr std::uint64_t kRootNode = 1;
constexpr std::uint32_t kOpenReparse =
    (platform::fsp::FILE_OPEN << 24) | platform::fsp::FILE_OPEN_REPARSE_POINT;
constexpr std::uint32_t kAllAccess = platform::fsp::FILE_READ_DATA | platform::fsp::FILE_WRITE_DATA |
                                     platform::fsp::FILE_READ_ATTRIBUTES | platform::fsp::FILE_WRITE_ATTRIBUTES |
                                     platform::fsp::DELETE;
inline const platform::fsp::fuse3::Caller kMe{1000, 1000, 022};

// One file system's callback table and host.
struct ReparseCalls {
  platform::fsp::FSP_FILE_SYSTEM_INTERFACE* table = nullptr;
  platform::fsp::FSP_FILE_SYSTEM* host = nullptr;

  struct Opened {
    NTSTATUS status = 0;
    WinFileContext* file = nullptr;
  };
  Opened open(const std::u16string& path, std::uint32_t options = kOpenReparse) const {
    Opened out;
    std::u16string name = path;
    platform::fsp::FSP_FSCTL_FILE_INFO info{};
    void* context = nullptr;
    out.status = table->Open(host, name.data(), options, kAllAccess, &context, &info);
    out.file = static_cast<WinFileContext*>(context);
    return out;
  }
  NTSTATUS set_link(WinFileContext* file, const std::string& target) const {
    auto data = platform::fsp::symlink_reparse_data(target);
    EXPECT_TRUE(data);
    if (!data) return platform::fsp::STATUS_INVALID_PARAMETER;
    return table->SetReparsePoint(host, file, nullptr, data->data(), data->size());
  }
  // The header of a symbolic link's reparse data; a size other than 8 is malformed.
  NTSTATUS remove_link(WinFileContext* file, std::size_t size = 8) const {
    std::vector<std::byte> header(size);
    const std::uint32_t tag = 0xA000000C;
    std::memcpy(header.data(), &tag, 4);
    return table->DeleteReparsePoint(host, file, nullptr, header.data(), header.size());
  }
};

}  // namespace qoz::app::surface::testing
