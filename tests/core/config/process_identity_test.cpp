#include "core/config/process_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace qoz::fs;
namespace win = qoz::platform::win;
namespace fsp = qoz::platform::fsp;
using qoz::platform::IoErrorKind;
using win::TokenInformationClass;

// A token whose answers the test sets; SIDs are written the way the system writes them.
class FakeTokenApi : public win::IdentityApi {
 public:
  win::Win32Error open_result = win::ERROR_SUCCESS;
  win::Win32Error probe_result = win::ERROR_INSUFFICIENT_BUFFER;
  std::optional<std::uint32_t> needed;  // absent: the true size
  win::Win32Error fill_result = win::ERROR_SUCCESS;
  std::optional<std::uint32_t> returned;  // absent: the true size
  std::uint32_t user = 1000;
  std::uint32_t group = 100;
  std::vector<std::uint32_t> lengths_passed;
  int opened = 0;
  int closed = 0;

  win::Win32Error OpenProcessToken(std::uint32_t, win::TokenHandle* token) override {
    if (open_result != win::ERROR_SUCCESS) return open_result;
    ++opened;
    *token = win::TokenHandle{42};
    return win::ERROR_SUCCESS;
  }
  void CloseHandle(win::TokenHandle token) override {
    EXPECT_EQ(token.value, 42u);
    ++closed;
  }
  win::Win32Error GetTokenInformation(win::TokenHandle, TokenInformationClass info_class,
                                      void* buffer, std::uint32_t length,
                                      std::uint32_t* return_length) override {
    const bool is_user = info_class == TokenInformationClass::TokenUser;
    const fsp::Sid sid = is_user ? fsp::Sid::unix_user(user) : fsp::Sid::unix_group(group);
    const std::uint32_t header =
        is_user ? sizeof(win::TOKEN_USER) : sizeof(win::TOKEN_PRIMARY_GROUP);
    const std::uint32_t true_size = header + static_cast<std::uint32_t>(sid.size());
    if (buffer == nullptr) {
      *return_length = needed.value_or(true_size);
      return probe_result;
    }
    lengths_passed.push_back(length);
    if (fill_result != win::ERROR_SUCCESS) return fill_result;
    if (length >= true_size) {
      auto* bytes = static_cast<std::byte*>(buffer);
      std::memcpy(bytes + header, sid.data(), sid.size());
      void* sid_ptr = bytes + header;
      std::memcpy(bytes, &sid_ptr, sizeof(sid_ptr));
    }
    *return_length = returned.value_or(true_size);
    return win::ERROR_SUCCESS;
  }
};

TEST(ProcessIdentity, TheRunningProcessMapsToItsEffectiveIds) {
  auto identity = current_process_identity();
  ASSERT_TRUE(identity) << identity.error().display();
  EXPECT_EQ(identity->first, ::geteuid());
  EXPECT_EQ(identity->second, ::getegid());
}

TEST(ProcessIdentity, UserAndPrimaryGroupOfTheToken) {
  FakeTokenApi api;
  auto identity = current_process_identity(api);
  ASSERT_TRUE(identity) << identity.error().display();
  EXPECT_EQ(*identity, std::pair(1000u, 100u));
  EXPECT_EQ(api.closed, 1);
}

TEST(ProcessIdentity, FailuresOfTheTokenQueries) {
  struct Case {
    std::string name;
    std::function<void(FakeTokenApi&)> setup;
    IoErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"probe succeeds", [](FakeTokenApi& a) { a.probe_result = win::ERROR_SUCCESS; },
       IoErrorKind::other, "Windows 身份信息长度探测意外成功"},
      {"probe denied", [](FakeTokenApi& a) { a.probe_result = win::ERROR_ACCESS_DENIED; },
       IoErrorKind::os, ""},
      {"needed too large", [](FakeTokenApi& a) { a.needed = 65537; }, IoErrorKind::invalid_data,
       "Windows 身份信息长度无效"},
      {"needed below the user minimum", [](FakeTokenApi& a) { a.needed = 13; },
       IoErrorKind::invalid_data, "Windows 身份信息长度无效"},
      {"fill fails", [](FakeTokenApi& a) { a.fill_result = win::ERROR_INVALID_HANDLE; },
       IoErrorKind::os, ""},
      {"returned beyond the buffer", [](FakeTokenApi& a) { a.returned = 40; },
       IoErrorKind::invalid_data, "Windows 身份信息长度无效"},
      {"returned below the minimum", [](FakeTokenApi& a) { a.returned = 15; },
       IoErrorKind::invalid_data, "Windows 身份信息长度无效"},
      {"user maps to 0xFFFE", [](FakeTokenApi& a) { a.user = 0xFFFE; }, IoErrorKind::other,
       "Windows 身份不能可靠转换为数字 ID，NTSTATUS=0xc0000078"},
      {"group maps to -1", [](FakeTokenApi& a) { a.group = 0xFFFFFFFF; }, IoErrorKind::other,
       "Windows 身份不能可靠转换为数字 ID，NTSTATUS=0xc0000078"},
  };
  for (const auto& c : cases) {
    FakeTokenApi api;
    c.setup(api);
    auto identity = current_process_identity(api);
    ASSERT_FALSE(identity) << c.name;
    EXPECT_EQ(identity.error().kind(), c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(identity.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(api.closed, 1) << c.name;
  }
}

TEST(ProcessIdentity, TokenThatCannotBeOpened) {
  FakeTokenApi api;
  api.open_result = win::ERROR_ACCESS_DENIED;
  auto identity = current_process_identity(api);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().raw_os_error(), 5);
  EXPECT_EQ(api.closed, 0);
}

TEST(TokenQuery, SizeBounds) {
  FakeTokenApi api;
  api.needed = 65536;
  api.returned = 32;
  EXPECT_TRUE(query_token_information(api, {42}, TokenInformationClass::TokenUser));
  EXPECT_EQ(api.lengths_passed.back(), 65536u);

  api.needed = 13;  // rounded up to 16 for the primary group
  api.returned = 8;
  auto group = query_token_information(api, {42}, TokenInformationClass::TokenPrimaryGroup);
  EXPECT_TRUE(group);
  EXPECT_EQ(group->size(), 16u);
  EXPECT_EQ(api.lengths_passed.back(), 16u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(group->data()) % 8, 0u);

  auto owner = query_token_information(api, {42}, TokenInformationClass::TokenOwner);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().kind(), IoErrorKind::invalid_input);
  EXPECT_EQ(owner.error().message(), "不支持的身份信息类型");
}

}  // namespace
