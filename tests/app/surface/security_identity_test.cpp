#include "app/surface/security_identity.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/fsp/posix_map.hpp"
#include "platform/fsp/security.hpp"

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;

OwnedSecurityDescriptor canonical(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode) {
  auto descriptor = posix_security_descriptor({uid, gid, mode});
  EXPECT_TRUE(descriptor);
  return descriptor ? std::move(*descriptor) : OwnedSecurityDescriptor();
}

std::vector<std::byte> make_acl(const DaclEntries& entries) {
  std::vector<std::byte> acl(8);
  for (const auto& entry : entries) acl.insert(acl.end(), entry.begin(), entry.end());
  acl[0] = std::byte{2};
  acl[2] = std::byte(acl.size() & 0xFF);
  acl[3] = std::byte(acl.size() >> 8);
  acl[4] = std::byte(entries.size());
  return acl;
}

// A descriptor with the given owner and group ids and DACL (nullopt: no DACL at all).
OwnedSecurityDescriptor descriptor_with(const fsp::Sid& owner, const fsp::Sid& group,
                                        const std::optional<DaclEntries>& dacl, bool with_sacl = false) {
  std::vector<std::byte> acl = dacl ? make_acl(*dacl) : std::vector<std::byte>{};
  std::vector<std::byte> sacl = make_acl({});
  return OwnedSecurityDescriptor(fsp::make_security_descriptor(owner.data(), group.data(), dacl.has_value(),
                                                               dacl ? acl.data() : nullptr, with_sacl,
                                                               with_sacl ? sacl.data() : nullptr));
}

DaclEntries canonical_entries(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode) {
  auto descriptor = canonical(uid, gid, mode);
  return *dacl_entries(descriptor.get());
}

TEST(SecurityIdentity, CanonicalDescriptorRoundTrips) {
  for (std::uint32_t mode : {0100644U, 0100600U, 0100604U, 0040750U, 0100000U, 0100777U, 0100070U}) {
    auto descriptor = canonical(1000, 2000, mode);
    auto identity = identity_from_security_descriptor(descriptor.get(), mode & ~0777U);
    ASSERT_TRUE(identity) << std::oct << mode;
    EXPECT_EQ(*identity, (PosixIdentity{1000, 2000, mode})) << std::oct << mode;
  }
}

TEST(SecurityIdentity, RefusesUnmappableIdentities) {
  for (std::uint32_t bad : {kNoId, 0xFFFEU}) {
    EXPECT_EQ(posix_security_descriptor({bad, 1, 0100644}).error(), fsp::STATUS_INVALID_SID);
    EXPECT_EQ(posix_security_descriptor({1, bad, 0100644}).error(), fsp::STATUS_INVALID_SID);
    EXPECT_EQ(sid_to_id_checked(fsp::Sid::unix_user(bad).data(), SidClass::user).error(), fsp::STATUS_INVALID_SID);
  }
  // A group SID standing as owner does not map back to itself.
  EXPECT_EQ(sid_to_id_checked(fsp::Sid::unix_group(5).data(), SidClass::user).error(), fsp::STATUS_INVALID_SID);
  EXPECT_EQ(*sid_to_id_checked(fsp::Sid::unix_group(5).data(), SidClass::group), 5u);
  EXPECT_EQ(sid_to_id_checked(nullptr, SidClass::user).error(), fsp::STATUS_INVALID_SID);
}

TEST(SecurityIdentity, OnlyTheCanonicalDaclIsAccepted) {
  const auto owner = fsp::Sid::unix_user(1000);
  const auto group = fsp::Sid::unix_group(2000);
  const DaclEntries base = canonical_entries(1000, 2000, 0100644);

  // The inherited mark is tolerated; inheritance flags are refused.
  DaclEntries inherited = base;
  inherited[0][1] = std::byte{0x10};
  EXPECT_TRUE(identity_from_security_descriptor(descriptor_with(owner, group, inherited).get(), 0100000));
  DaclEntries container = base;
  container[0][1] = std::byte{0x02};
  EXPECT_EQ(identity_from_security_descriptor(descriptor_with(owner, group, container).get(), 0100000).error(),
            fsp::STATUS_NOT_SUPPORTED);

  // No DACL, two or four allow entries, an extra entry for another user.
  EXPECT_EQ(dacl_entries(descriptor_with(owner, group, std::nullopt).get()).error(), fsp::STATUS_NOT_SUPPORTED);
  DaclEntries two(base.begin(), base.begin() + 2);
  EXPECT_EQ(mode_from_dacl(two).error(), fsp::STATUS_NOT_SUPPORTED);
  DaclEntries four = base;
  four.push_back(base.back());
  EXPECT_EQ(mode_from_dacl(four).error(), fsp::STATUS_NOT_SUPPORTED);
  DaclEntries short_entry = base;
  short_entry[1].resize(6);
  EXPECT_EQ(mode_from_dacl(short_entry).error(), fsp::STATUS_INVALID_SECURITY_DESCR);

  // FILE_WRITE_DATA without FILE_APPEND_DATA is no write bit.
  DaclEntries write_only_data = base;
  write_only_data[2][4] = std::byte{0x02};
  write_only_data[2][5] = write_only_data[2][6] = write_only_data[2][7] = std::byte{0};
  EXPECT_EQ(*mode_from_dacl(write_only_data) & 07, 0u);
}

TEST(SecurityIdentity, SetSecurityMergesOwnerGroupAndDacl) {
  const PosixIdentity current{1000, 2000, 0100644};
  auto other_owner = descriptor_with(fsp::Sid::unix_user(7), fsp::Sid::unix_group(8), std::nullopt);

  EXPECT_EQ(apply_set_security(current, 0, other_owner.get()).error(), fsp::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(apply_set_security(current, fsp::SACL_SECURITY_INFORMATION, other_owner.get()).error(),
            fsp::STATUS_NOT_SUPPORTED);
  EXPECT_EQ(*apply_set_security(current, 0x80000000U, other_owner.get()), current);
  EXPECT_EQ(*apply_set_security(current, fsp::OWNER_SECURITY_INFORMATION, other_owner.get()),
            (PosixIdentity{7, 2000, 0100644}));

  auto new_dacl = descriptor_with(fsp::Sid::unix_user(1000), fsp::Sid::unix_group(2000),
                                  canonical_entries(1000, 2000, 0100750));
  EXPECT_EQ(*apply_set_security(current, fsp::DACL_SECURITY_INFORMATION, new_dacl.get()),
            (PosixIdentity{1000, 2000, 0100750}));

  // The special bits change only through a descriptor that marks them; a Windows descriptor,
  // without the mark, keeps the current ones.
  const PosixIdentity sticky_dir{1000, 2000, 0041777};
  auto windows_dacl = descriptor_with(fsp::Sid::unix_user(1000), fsp::Sid::unix_group(2000),
                                      canonical_entries(1000, 2000, 0040755));
  EXPECT_EQ(*apply_set_security(sticky_dir, fsp::DACL_SECURITY_INFORMATION, windows_dacl.get()),
            (PosixIdentity{1000, 2000, 0041755}));
  for (std::uint32_t wanted : {0040755U, 0043770U, 0044700U}) {
    auto marked = canonical(1000, 2000, wanted);
    EXPECT_EQ(*apply_set_security(sticky_dir, fsp::DACL_SECURITY_INFORMATION, marked.get()),
              (PosixIdentity{1000, 2000, wanted})) << std::oct << wanted;
  }

  DaclEntries extra = canonical_entries(1000, 2000, 0100644);
  auto stranger = canonical_entries(4242, 2000, 0100644);
  extra.insert(extra.begin(), stranger.front());
  auto not_canonical = descriptor_with(fsp::Sid::unix_user(1000), fsp::Sid::unix_group(2000), extra);
  EXPECT_EQ(apply_set_security(current, fsp::DACL_SECURITY_INFORMATION, not_canonical.get()).error(),
            fsp::STATUS_NOT_SUPPORTED);
}

// A Create request whose variable area carries `explicit_descriptor` (or nothing).
std::vector<std::byte> create_request(const void* explicit_descriptor) {
  const std::size_t length = explicit_descriptor ? fsp::GetSecurityDescriptorLength(explicit_descriptor) : 0;
  std::vector<std::byte> bytes(fsp::FSP_FSCTL_TRANSACT_REQ_HEADER_SIZE + 16 + length);
  auto* request = reinterpret_cast<fsp::FSP_FSCTL_TRANSACT_REQ*>(bytes.data());
  request->Size = static_cast<std::uint16_t>(bytes.size());
  request->Kind = fsp::FspFsctlTransactCreateKind;
  request->Req.Create.SecurityDescriptor = {16, static_cast<std::uint16_t>(length)};
  if (length != 0) std::memcpy(bytes.data() + fsp::FSP_FSCTL_TRANSACT_REQ_HEADER_SIZE + 16, explicit_descriptor, length);
  return bytes;
}

TEST(SecurityIdentity, CreateIdentityFromTheRequest) {
  const PosixIdentity defaults{1000, 2000, 0100640};
  auto merged = canonical(1000, 2000, 0100600);
  auto as_request = [](std::vector<std::byte>& b) { return reinterpret_cast<const fsp::FSP_FSCTL_TRANSACT_REQ*>(b.data()); };

  auto none = create_request(nullptr);
  EXPECT_EQ(*create_identity_from_request(merged.get(), defaults, as_request(none)), (PosixIdentity{1000, 2000, 0100640}));

  auto with_dacl = create_request(merged.get());
  EXPECT_EQ(*create_identity_from_request(merged.get(), defaults, as_request(with_dacl)),
            (PosixIdentity{1000, 2000, 0100600}));

  auto no_dacl_desc = descriptor_with(fsp::Sid::unix_user(1000), fsp::Sid::unix_group(2000), std::nullopt);
  auto no_dacl = create_request(no_dacl_desc.get());
  EXPECT_EQ(create_identity_from_request(merged.get(), defaults, as_request(no_dacl))->mode, 0100640u);

  auto sacl_desc = descriptor_with(fsp::Sid::unix_user(1000), fsp::Sid::unix_group(2000),
                                   canonical_entries(1000, 2000, 0100600), true);
  auto with_sacl = create_request(sacl_desc.get());
  EXPECT_EQ(create_identity_from_request(merged.get(), defaults, as_request(with_sacl)).error(), fsp::STATUS_NOT_SUPPORTED);

  // A buffer reaching past the request is refused.
  auto truncated = create_request(merged.get());
  as_request(truncated);
  reinterpret_cast<fsp::FSP_FSCTL_TRANSACT_REQ*>(truncated.data())->Size -= 4;
  EXPECT_EQ(create_identity_from_request(merged.get(), defaults, as_request(truncated)).error(),
            fsp::STATUS_INVALID_SECURITY_DESCR);
  EXPECT_EQ(create_identity_from_request(merged.get(), defaults, nullptr).error(), fsp::STATUS_INVALID_PARAMETER);
}

TEST(SecurityIdentity, HandOverWritesTheSizeAndCopiesOnlyWhenItFits) {
  auto descriptor = canonical(1, 2, 0100644);
  const std::size_t length = fsp::GetSecurityDescriptorLength(descriptor.get());
  std::vector<std::byte> buffer(length);
  std::size_t size = length - 1;
  EXPECT_EQ(hand_over_descriptor(descriptor.get(), buffer.data(), &size), fsp::STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, length);
  size = 0;
  EXPECT_EQ(hand_over_descriptor(descriptor.get(), nullptr, &size), fsp::STATUS_SUCCESS);
  EXPECT_EQ(size, length);
  EXPECT_EQ(hand_over_descriptor(descriptor.get(), buffer.data(), &size), fsp::STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer.data(), descriptor.get(), length), 0);
  EXPECT_EQ(hand_over_descriptor(descriptor.get(), buffer.data(), nullptr), fsp::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(hand_over_descriptor(descriptor.get(), nullptr, nullptr), fsp::STATUS_SUCCESS);
}

}  // namespace
}  // namespace qoz::app::surface
