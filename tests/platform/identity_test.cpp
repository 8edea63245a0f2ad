#include "platform/win/identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/platform/support/sid_text.hpp"

namespace {

using namespace qoz::platform;
using fsp::NTSTATUS;
using fsp::Sid;

TEST(Sid, UnixIdentitiesHaveTheirUsualForm) {
  EXPECT_EQ(fsp::testing::sid_to_string(Sid::unix_user(1000)), "S-1-22-1-1000");
  EXPECT_EQ(fsp::testing::sid_to_string(Sid::unix_group(0)), "S-1-22-2-0");
  EXPECT_EQ(fsp::testing::sid_to_string(Sid::unix_user(0xFFFFFFFFU)), "S-1-22-1-4294967295");
  EXPECT_EQ(Sid::unix_user(5).size(), 16u);
}

TEST(Sid, EqualityIsByteExact) {
  EXPECT_TRUE(fsp::EqualSid(Sid::unix_user(7).data(), Sid::unix_user(7).data()));
  EXPECT_FALSE(fsp::EqualSid(Sid::unix_user(7).data(), Sid::unix_group(7).data()));
  EXPECT_FALSE(fsp::EqualSid(Sid::unix_user(7).data(), Sid::unix_user(8).data()));
  EXPECT_FALSE(fsp::EqualSid(nullptr, Sid::unix_user(8).data()));
}

TEST(PosixMap, MapsUnixSidsAndRefusesOthers) {
  std::uint32_t number = 0;
  EXPECT_EQ(fsp::FspPosixMapSidToUid(Sid::unix_group(42).data(), &number), fsp::STATUS_SUCCESS);
  EXPECT_EQ(number, 42u);
  const std::uint32_t system[] = {18};
  EXPECT_EQ(fsp::FspPosixMapSidToUid(Sid::make(5, system).data(), &number),
            fsp::STATUS_NONE_MAPPED);
  EXPECT_FALSE(fsp::nt_success(fsp::FspPosixMapSidToUid(nullptr, &number)));
}

TEST(SidToUidChecked, RoundTripsUsersAndGroups) {
  EXPECT_EQ(win::sid_to_uid_checked(Sid::unix_user(1000).data(), win::system_identity_api()), 1000u);
  EXPECT_EQ(win::sid_to_uid_checked(Sid::unix_group(1000).data(), win::system_identity_api()), 1000u);
  EXPECT_EQ(win::sid_to_uid_checked(Sid::unix_user(0).data(), win::system_identity_api()), 0u);
}

TEST(SidToUidChecked, RefusesNumbersWithoutAReliableMapping) {
  EXPECT_EQ(win::sid_to_uid_checked(nullptr, win::system_identity_api()).error(),
            fsp::STATUS_INVALID_SID);
  for (std::uint32_t reserved : {0xFFFEU, 0xFFFFFFFFU}) {
    EXPECT_EQ(win::sid_to_uid_checked(Sid::unix_user(reserved).data(), win::system_identity_api()).error(),
              fsp::STATUS_INVALID_SID)
        << reserved;
  }
  const std::uint32_t system[] = {18};
  EXPECT_EQ(win::sid_to_uid_checked(Sid::make(5, system).data(), win::system_identity_api()).error(),
            fsp::STATUS_NONE_MAPPED);
}

// Maps every SID to one number, which maps back to a different SID.
class ForeignMappingApi : public win::IdentityApi {
 public:
  NTSTATUS FspPosixMapSidToUid(const void*, std::uint32_t* uid) override {
    *uid = 77;
    return fsp::STATUS_SUCCESS;
  }
  NTSTATUS FspPosixMapUidToSid(std::uint32_t uid, std::optional<Sid>* sid) override {
    ++made;
    *sid = Sid::unix_user(uid + 1);
    return fsp::STATUS_SUCCESS;
  }
  int made = 0;
};

TEST(SidToUidChecked, RefusesASidWhoseNumberMapsBackElsewhere) {
  ForeignMappingApi api;
  EXPECT_EQ(win::sid_to_uid_checked(Sid::unix_user(77).data(), api).error(),
            fsp::STATUS_INVALID_SID);
  EXPECT_EQ(api.made, 1);
}

class FailingBackMappingApi : public win::IdentityApi {
 public:
  NTSTATUS FspPosixMapUidToSid(std::uint32_t, std::optional<Sid>* sid) override {
    if (fail) return static_cast<NTSTATUS>(0xC0000017U);
    sid->reset();
    return fsp::STATUS_SUCCESS;
  }
  bool fail = true;
};

TEST(SidToUidChecked, PassesOnTheBackMappingsFailureAndRefusesAnEmptyResult) {
  FailingBackMappingApi api;
  EXPECT_EQ(win::sid_to_uid_checked(Sid::unix_user(5).data(), api).error(),
            static_cast<NTSTATUS>(0xC0000017U));
  api.fail = false;
  EXPECT_EQ(win::sid_to_uid_checked(Sid::unix_user(5).data(), api).error(),
            fsp::STATUS_INVALID_SID);
}

TEST(ProcessToken, CarriesTheEffectiveUserAndGroup) {
  auto& api = win::system_identity_api();
  win::TokenHandle token;
  ASSERT_EQ(api.OpenProcessToken(win::TOKEN_QUERY, &token), win::ERROR_SUCCESS);
  std::uint32_t needed = 0;
  ASSERT_EQ(
      api.GetTokenInformation(token, win::TokenInformationClass::TokenUser, nullptr, 0, &needed),
      win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, sizeof(win::TOKEN_USER) + 16);
  alignas(8) std::byte buffer[64] = {};
  std::uint32_t returned = 0;
  ASSERT_EQ(api.GetTokenInformation(token, win::TokenInformationClass::TokenUser, buffer,
                                    sizeof(buffer), &returned),
            win::ERROR_SUCCESS);
  const auto* user = reinterpret_cast<const win::TOKEN_USER*>(buffer);
  EXPECT_EQ(fsp::testing::sid_to_string(user->User.Sid), fmt::format("S-1-22-1-{}", ::geteuid()));

  ASSERT_EQ(api.GetTokenInformation(token, win::TokenInformationClass::TokenPrimaryGroup, buffer,
                                    sizeof(buffer), &returned),
            win::ERROR_SUCCESS);
  const auto* group = reinterpret_cast<const win::TOKEN_PRIMARY_GROUP*>(buffer);
  EXPECT_EQ(fsp::testing::sid_to_string(group->PrimaryGroup), fmt::format("S-1-22-2-{}", ::getegid()));
  // Every class a token has answers the length probe with the size it needs, as callers expect
  // (they refuse the classes they do not read after the probe); an unknown class is refused.
  for (auto info_class : {win::TokenInformationClass::TokenGroups, win::TokenInformationClass::TokenPrivileges,
                          win::TokenInformationClass::TokenOwner}) {
    needed = 0;
    EXPECT_EQ(api.GetTokenInformation(token, info_class, nullptr, 0, &needed), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GT(needed, 0u);
    EXPECT_LE(needed, sizeof(buffer));
    EXPECT_EQ(api.GetTokenInformation(token, info_class, buffer, needed, &returned), win::ERROR_SUCCESS);
  }
  const auto* owner = reinterpret_cast<const win::TOKEN_OWNER*>(buffer);
  EXPECT_EQ(fsp::testing::sid_to_string(owner->Owner), fmt::format("S-1-22-1-{}", ::geteuid()));
  EXPECT_EQ(api.GetTokenInformation(token, static_cast<win::TokenInformationClass>(99), nullptr, 0, &needed),
            win::ERROR_INVALID_PARAMETER);
  api.CloseHandle(token);
}

}  // namespace
