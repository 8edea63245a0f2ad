// Byte formats of the host API: security descriptors and their POSIX map, reparse data of links,
// directory records, the status → errno table, drive folders.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fsp/dir_info.hpp"
#include "platform/fsp/drive_map.hpp"
#include "platform/fsp/errno_map.hpp"
#include "platform/fsp/file_system.hpp"
#include "platform/fsp/posix_map.hpp"
#include "platform/fsp/reparse.hpp"
#include "platform/fsp/security.hpp"
#include "tests/platform/support/sid_text.hpp"

namespace qoz::platform::fsp {
namespace {

using testing::sid_to_string;

struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Descriptor() { FspDeleteSecurityDescriptor(sd); }
  std::span<const std::byte> bytes() const {
    return {static_cast<const std::byte*>(sd), GetSecurityDescriptorLength(sd)};
  }
};

std::uint32_t u32_at(const void* p, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(p) + offset, 4);
  return v;
}

TEST(SecurityDescriptor, CanonicalLayoutForOwnerGroupAndMode) {
  Descriptor d;
  ASSERT_EQ(FspPosixMapPermissionsToSecurityDescriptor(1000, 100, 0100644, &d.sd), STATUS_SUCCESS);
  ASSERT_TRUE(IsValidSecurityDescriptor(d.sd));
  const auto* b = static_cast<const std::uint8_t*>(d.sd);
  EXPECT_EQ(b[0], 1);                                             // revision
  EXPECT_EQ(b[2] | (b[3] << 8), SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_RM_CONTROL_VALID);  // control
  EXPECT_EQ(b[1], 0);                                             // no special mode bits
  EXPECT_EQ(u32_at(d.sd, 12), 0u);                                // no SACL
  PSID owner = nullptr, group = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(d.sd, &owner, nullptr));
  ASSERT_TRUE(GetSecurityDescriptorGroup(d.sd, &group, nullptr));
  EXPECT_EQ(sid_to_string(owner), "S-1-22-1-1000");
  EXPECT_EQ(sid_to_string(group), "S-1-22-2-100");
  bool present = false;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(d.sd, &present, &dacl, nullptr));
  ASSERT_TRUE(present);
  // 0644 needs no deny entry: owner, group, Everyone, all allow entries.
  ASSERT_EQ(acl_entry_count(dacl), 3);
  const char* sids[] = {"S-1-22-1-1000", "S-1-22-2-100", "S-1-1-0"};
  for (ULONG i = 0; i < 3; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* a = static_cast<const std::uint8_t*>(ace);
    EXPECT_EQ(a[0], ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(sid_to_string(a + 8), sids[i]);
    const std::uint32_t mask = u32_at(ace, 4);
    EXPECT_TRUE(mask & FILE_READ_DATA);
    EXPECT_EQ((mask & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0, i == 0) << i;
    EXPECT_FALSE(mask & FILE_EXECUTE);
  }
  // The length covers exactly the parts.
  EXPECT_EQ(GetSecurityDescriptorLength(d.sd), 20u + 16 + 16 + u32_at(dacl, 0) / 65536u);
}

TEST(SecurityDescriptor, PermissionsRoundTrip) {
  const std::uint32_t modes[] = {0,    0644, 0755, 0700, 0070, 0007, 0421,
                                 0124, 0777, 0640, 0604, 0066, 0111, 0750};
  for (const std::uint32_t dir : {0100000u, 0040000u}) {
    for (const std::uint32_t mode : modes) {
      Descriptor d;
      ASSERT_EQ(FspPosixMapPermissionsToSecurityDescriptor(7, 8, dir | mode, &d.sd),
                STATUS_SUCCESS);
      ASSERT_TRUE(is_valid_security_descriptor(d.bytes()));
      UINT32 uid = 0, gid = 0, back = 0;
      ASSERT_EQ(FspPosixMapSecurityDescriptorToPermissions(d.sd, &uid, &gid, &back),
                STATUS_SUCCESS);
      EXPECT_EQ(uid, 7u);
      EXPECT_EQ(gid, 8u);
      EXPECT_EQ(back, mode) << std::oct << mode;
    }
  }
}

// The set-id and sticky bits ride in the control byte: kept through the map both ways and
// through a merge that takes the DACL; a merge of only the owner keeps the input's bits.
TEST(SecurityDescriptor, SpecialModeBitsRoundTripAndFollowTheDacl) {
  for (const std::uint32_t mode : {01777u, 04755u, 02750u, 07000u, 0644u}) {
    Descriptor d;
    ASSERT_EQ(FspPosixMapPermissionsToSecurityDescriptor(7, 8, 0040000 | mode, &d.sd), STATUS_SUCCESS);
    ASSERT_TRUE(is_valid_security_descriptor(d.bytes()));
    EXPECT_EQ(special_mode_bits(d.sd), std::optional(mode & 07000));
    UINT32 uid = 0, gid = 0, back = 0;
    ASSERT_EQ(FspPosixMapSecurityDescriptorToPermissions(d.sd, &uid, &gid, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, mode) << std::oct << mode;
  }
  Descriptor sticky, plain, dacl_merge, owner_merge;
  ASSERT_EQ(FspPosixMapPermissionsToSecurityDescriptor(1, 2, 0041777, &sticky.sd), STATUS_SUCCESS);
  ASSERT_EQ(FspPosixMapPermissionsToSecurityDescriptor(3, 4, 0040755, &plain.sd), STATUS_SUCCESS);
  ASSERT_EQ(FspSetSecurityDescriptor(plain.sd, DACL_SECURITY_INFORMATION, sticky.sd, &dacl_merge.sd), STATUS_SUCCESS);
  EXPECT_EQ(special_mode_bits(dacl_merge.sd), std::optional(01000u));
  ASSERT_EQ(FspSetSecurityDescriptor(sticky.sd, OWNER_SECURITY_INFORMATION, plain.sd, &owner_merge.sd),
            STATUS_SUCCESS);
  EXPECT_EQ(special_mode_bits(owner_merge.sd), std::optional(01000u));
  // A descriptor built without the map has no say.
  Descriptor unmarked;
  unmarked.sd = make_security_descriptor(nullptr, nullptr, false, nullptr, false, nullptr);
  EXPECT_EQ(special_mode_bits(unmarked.sd), std::nullopt);
}

TEST(SecurityDescriptor, DenyEntriesKeepPosixMeaning) {
  // Others may read but the group may not: the group gets a deny entry before its allow entry.
  Descriptor d;
  ASSERT_EQ(FspPosixMapPermissionsToSecurityDescriptor(1, 2, 0604, &d.sd), STATUS_SUCCESS);
  bool present = false;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(d.sd, &present, &dacl, nullptr));
  ASSERT_EQ(acl_entry_count(dacl), 4);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 1, &ace));
  EXPECT_EQ(static_cast<const std::uint8_t*>(ace)[0], ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(sid_to_string(static_cast<const std::uint8_t*>(ace) + 8), "S-1-22-2-2");
  EXPECT_TRUE(u32_at(ace, 4) & FILE_READ_DATA);
}

TEST(SecurityDescriptor, MergeTakesOnlyTheNamedParts) {
  Descriptor base, mod;
  ASSERT_EQ(FspPosixMapPermissionsToSecurityDescriptor(1, 2, 0600, &base.sd), STATUS_SUCCESS);
  ASSERT_EQ(FspPosixMapPermissionsToSecurityDescriptor(50, 60, 0755, &mod.sd), STATUS_SUCCESS);
  auto dacl_bytes = [](const void* sd) {
    bool present = false;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, nullptr);
    const auto* b = static_cast<const std::uint8_t*>(dacl);
    return std::vector<std::uint8_t>(b, b + (b[2] | (b[3] << 8)));
  };
  auto text = [](const void* sd, bool owner) {
    PSID sid = nullptr;
    owner ? GetSecurityDescriptorOwner(sd, &sid, nullptr)
          : GetSecurityDescriptorGroup(sd, &sid, nullptr);
    return sid_to_string(sid);
  };
  struct Case {
    SECURITY_INFORMATION bits;
    const char* owner;
    const char* group;
    bool dacl_from_mod;
  } cases[] = {
      {OWNER_SECURITY_INFORMATION, "S-1-22-1-50", "S-1-22-2-2", false},
      {GROUP_SECURITY_INFORMATION, "S-1-22-1-1", "S-1-22-2-60", false},
      {DACL_SECURITY_INFORMATION, "S-1-22-1-1", "S-1-22-2-2", true},
      {OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
       "S-1-22-1-50", "S-1-22-2-60", true},
  };
  for (const Case& c : cases) {
    Descriptor out;
    ASSERT_EQ(FspSetSecurityDescriptor(base.sd, c.bits, mod.sd, &out.sd), STATUS_SUCCESS);
    ASSERT_TRUE(is_valid_security_descriptor(out.bytes()));
    EXPECT_EQ(text(out.sd, true), c.owner) << c.bits;
    EXPECT_EQ(text(out.sd, false), c.group) << c.bits;
    EXPECT_EQ(dacl_bytes(out.sd), dacl_bytes(c.dacl_from_mod ? mod.sd : base.sd)) << c.bits;
  }
  // All parts taken from the modification: the identity reads back whole.
  Descriptor all;
  ASSERT_EQ(FspSetSecurityDescriptor(base.sd, cases[3].bits, mod.sd, &all.sd), STATUS_SUCCESS);
  UINT32 uid = 0, gid = 0, mode = 0;
  ASSERT_EQ(FspPosixMapSecurityDescriptorToPermissions(all.sd, &uid, &gid, &mode), STATUS_SUCCESS);
  EXPECT_EQ(uid, 50u);
  EXPECT_EQ(gid, 60u);
  EXPECT_EQ(mode, 0755u);
}

TEST(SecurityDescriptor, BoundedCheckRefusesDamagedBytes) {
  Descriptor d;
  ASSERT_EQ(FspPosixMapPermissionsToSecurityDescriptor(1, 2, 0644, &d.sd), STATUS_SUCCESS);
  std::vector<std::byte> bytes(d.bytes().begin(), d.bytes().end());
  EXPECT_TRUE(is_valid_security_descriptor(bytes));
  // Cut short: the DACL runs past the end.
  EXPECT_FALSE(is_valid_security_descriptor(std::span(bytes).first(bytes.size() - 1)));
  EXPECT_FALSE(is_valid_security_descriptor(std::span(bytes).first(10)));
  // An owner offset inside the header.
  auto bad_offset = bytes;
  bad_offset[4] = std::byte{4};
  EXPECT_FALSE(is_valid_security_descriptor(bad_offset));
  // Not self-relative.
  auto absolute = bytes;
  absolute[3] = std::byte{0};
  EXPECT_FALSE(is_valid_security_descriptor(absolute));
  // An entry whose size runs past its ACL.
  PACL dacl = nullptr;
  bool present = false;
  ASSERT_TRUE(GetSecurityDescriptorDacl(d.sd, &present, &dacl, nullptr));
  const std::size_t dacl_at = static_cast<const std::byte*>(dacl) - d.bytes().data();
  auto long_entry = bytes;
  long_entry[dacl_at + 8 + 2] = std::byte{0xF0};
  EXPECT_FALSE(is_valid_security_descriptor(long_entry));
}

TEST(SecurityDescriptor, MissingOwnerOrForeignSidIsNotMapped) {
  Descriptor no_owner;
  const Sid group = Sid::unix_group(5);
  no_owner.sd = make_security_descriptor(nullptr, group.data(), false, nullptr, false, nullptr);
  ASSERT_NE(no_owner.sd, nullptr);
  UINT32 uid, gid, mode;
  EXPECT_EQ(FspPosixMapSecurityDescriptorToPermissions(no_owner.sd, &uid, &gid, &mode),
            STATUS_INVALID_SID);
  const std::uint32_t subs[] = {21, 1, 2, 3, 500};
  const Sid windows_user = Sid::make(5, subs);
  Descriptor foreign;
  foreign.sd = make_security_descriptor(windows_user.data(), group.data(), false, nullptr, false,
                                        nullptr);
  EXPECT_EQ(FspPosixMapSecurityDescriptorToPermissions(foreign.sd, &uid, &gid, &mode),
            STATUS_NONE_MAPPED);
  // Without a DACL everything is granted.
  const Sid owner = Sid::unix_user(3);
  Descriptor open;
  open.sd = make_security_descriptor(owner.data(), group.data(), false, nullptr, false, nullptr);
  ASSERT_EQ(FspPosixMapSecurityDescriptorToPermissions(open.sd, &uid, &gid, &mode),
            STATUS_SUCCESS);
  EXPECT_EQ(mode, 0777u);
}

TEST(StatusToErrno, Table) {
  const std::pair<NTSTATUS, int> table[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_PENDING, 0},
      {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
      {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
      {STATUS_OBJECT_NAME_COLLISION, EEXIST},
      {STATUS_ACCESS_DENIED, EACCES},
      {STATUS_NOT_A_DIRECTORY, ENOTDIR},
      {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
      {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
      {STATUS_NAME_TOO_LONG, ENAMETOOLONG},
      {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
      {STATUS_DISK_FULL, ENOSPC},
      {STATUS_NO_MEMORY, ENOMEM},
      {STATUS_TOO_MANY_OPENED_FILES, ENFILE},
      {STATUS_SHARING_VIOLATION, EBUSY},
      {STATUS_INVALID_HANDLE, EBADF},
      {STATUS_FILE_INVALID, ESTALE},
      {STATUS_EA_TOO_LARGE, E2BIG},
      {STATUS_NOT_SUPPORTED, EOPNOTSUPP},
      {STATUS_NOT_IMPLEMENTED, EOPNOTSUPP},
      {STATUS_INVALID_PARAMETER, EINVAL},
      {STATUS_INVALID_SID, EINVAL},
      {STATUS_CANCELLED, EINTR},
      {STATUS_UNEXPECTED_IO_ERROR, EIO},
      {STATUS_BUFFER_OVERFLOW, EIO},
      {nt_status(0xC0001234U), EIO},
  };
  for (const auto& [status, expected] : table) {
    EXPECT_EQ(ntstatus_to_errno(status), expected) << std::hex << status;
  }
  EXPECT_EQ(ntstatus_to_errno(STATUS_ACCESS_DENIED, ErrnoContext::change_owner_or_mode), EPERM);
  EXPECT_EQ(ntstatus_to_errno(STATUS_OBJECT_NAME_NOT_FOUND, ErrnoContext::change_owner_or_mode),
            ENOENT);
}

TEST(StatusToErrno, NeverEnosys) {
  for (std::uint32_t code = 0; code < 0x400; ++code) {
    for (const std::uint32_t severity : {0x80000000U, 0xC0000000U}) {
      EXPECT_NE(ntstatus_to_errno(nt_status(severity | code)), ENOSYS) << code;
    }
  }
}

TEST(SymlinkReparseData, LayoutAndRoundTrip) {
  auto data = symlink_reparse_data("dir/file");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 20u + 2 * 16);
  EXPECT_EQ(u32_at(data->data(), 0), IO_REPARSE_TAG_SYMLINK);
  std::uint16_t h[6];
  std::memcpy(h, data->data() + 4, sizeof h);
  EXPECT_EQ(h[0], data->size() - 8);  // data length
  EXPECT_EQ(h[2], 0);                 // substitute offset
  EXPECT_EQ(h[3], 16);                // substitute length
  EXPECT_EQ(h[4], 16);                // print offset
  EXPECT_EQ(h[5], 16);                // print length
  EXPECT_EQ(u32_at(data->data(), 16), SYMLINK_FLAG_RELATIVE);
  char16_t name[8];
  std::memcpy(name, data->data() + 20, sizeof name);
  EXPECT_EQ(std::u16string(name, 8), u"dir\\file");

  for (const char* target : {"dir/file", "../up/x", "a", "/abs/path", "ünï/çødé"}) {
    auto bytes = symlink_reparse_data(target);
    ASSERT_TRUE(bytes) << target;
    auto back = symlink_target(*bytes);
    ASSERT_TRUE(back) << target;
    EXPECT_EQ(*back, target);
  }
  EXPECT_EQ(u32_at(symlink_reparse_data("/abs")->data(), 16), 0u);
}

TEST(SymlinkReparseData, Refusals) {
  EXPECT_FALSE(symlink_reparse_data(""));
  EXPECT_FALSE(symlink_reparse_data(std::string("a\0b", 3)));
  EXPECT_FALSE(symlink_reparse_data(std::string(8200, 'x')));  // over 16 KiB with both names
  EXPECT_FALSE(symlink_reparse_data("\xff\xfe"));
  auto data = *symlink_reparse_data("abc");
  auto other_tag = data;
  other_tag[0] = std::byte{3};
  EXPECT_EQ(symlink_target(other_tag).error(), STATUS_NOT_A_REPARSE_POINT);
  auto short_name = data;
  short_name[10] = std::byte{0x40};  // substitute length past the end
  EXPECT_EQ(symlink_target(short_name).error(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(symlink_target(std::span(data).first(12)).error(), STATUS_INVALID_PARAMETER);
}

std::vector<std::uint8_t> dir_record(std::u16string_view name, std::uint64_t index) {
  std::vector<std::uint8_t> record(sizeof(FSP_FSCTL_DIR_INFO) + name.size() * 2);
  auto* info = reinterpret_cast<FSP_FSCTL_DIR_INFO*>(record.data());
  info->Size = static_cast<UINT16>(record.size());
  info->FileInfo.IndexNumber = index;
  std::memcpy(record.data() + sizeof(FSP_FSCTL_DIR_INFO), name.data(), name.size() * 2);
  return record;
}

TEST(DirInfo, RecordsAreAlignedAndEndMarkFitsOrNot) {
  std::vector<std::byte> buffer(512);
  ULONG used = 0;
  auto a = dir_record(u"a", 10);      // 106 bytes, next at 112
  auto bc = dir_record(u"bcd", 11);   // 110 bytes
  ASSERT_TRUE(FspFileSystemAddDirInfo(reinterpret_cast<FSP_FSCTL_DIR_INFO*>(a.data()),
                                      buffer.data(), 512, &used));
  EXPECT_EQ(used, 106u);
  ASSERT_TRUE(FspFileSystemAddDirInfo(reinterpret_cast<FSP_FSCTL_DIR_INFO*>(bc.data()),
                                      buffer.data(), 512, &used));
  EXPECT_EQ(used, 112u + 110);
  ASSERT_TRUE(FspFileSystemAddDirInfo(nullptr, buffer.data(), 512, &used));
  DirChunk chunk = parse_dir_info_buffer(std::span(buffer.data(), used));
  EXPECT_TRUE(chunk.end);
  EXPECT_FALSE(chunk.malformed);
  ASSERT_EQ(chunk.entries.size(), 2u);
  EXPECT_EQ(chunk.entries[0].name, u"a");
  EXPECT_EQ(chunk.entries[1].name, u"bcd");
  EXPECT_EQ(chunk.entries[1].info.IndexNumber, 11u);

  // A full buffer takes nothing more and reports it.
  ULONG small_used = 0;
  EXPECT_TRUE(FspFileSystemAddDirInfo(reinterpret_cast<FSP_FSCTL_DIR_INFO*>(a.data()),
                                      buffer.data(), 200, &small_used));
  EXPECT_FALSE(FspFileSystemAddDirInfo(reinterpret_cast<FSP_FSCTL_DIR_INFO*>(bc.data()),
                                       buffer.data(), 200, &small_used));
  EXPECT_EQ(small_used, 106u);
  chunk = parse_dir_info_buffer(std::span(buffer.data(), small_used));
  EXPECT_FALSE(chunk.end);
  EXPECT_EQ(chunk.entries.size(), 1u);
  // A record longer than what was transferred is malformed.
  EXPECT_TRUE(parse_dir_info_buffer(std::span(buffer.data(), 100)).malformed);
}

TEST(DriveMap, Folders) {
  const struct {
    const char* mount_point;
    const char* folder;
  } table[] = {
      {"Z:", "/drives/Z"},        {"z:", "/drives/Z"},   {"Q:\\", "/drives/Q"},
      {"Q:/", "/drives/Q"},       {"/mnt/x", "/mnt/x"},  {"/mnt/x//", "/mnt/x"},
  };
  for (const auto& row : table) {
    auto folder = mount_folder_for(row.mount_point, "/drives");
    ASSERT_TRUE(folder) << row.mount_point;
    EXPECT_EQ(*folder, row.folder);
  }
  for (const char* bad : {"", "ZZ:", "1:", "C:\\data", "relative/dir", "Z"}) {
    EXPECT_EQ(mount_folder_for(bad, "/drives").error(), STATUS_OBJECT_NAME_INVALID) << bad;
  }
}

TEST(DriveMap, RootFromEnvironment) {
  ::setenv(kDriveRootVariable, "/srv/drives/", 1);
  EXPECT_EQ(drive_root_from_environment(), "/srv/drives");
  ::setenv(kDriveRootVariable, "relative", 1);
  EXPECT_EQ(drive_root_from_environment(), kDefaultDriveRoot);
  ::unsetenv(kDriveRootVariable);
  EXPECT_EQ(drive_root_from_environment(),
            default_drive_root(::geteuid() == 0, std::getenv("XDG_RUNTIME_DIR"), std::getenv("HOME")));
}

// Without the variable, an ordinary user gets a root it can create.
TEST(DriveMap, DefaultRootByUser) {
  struct Row {
    bool privileged;
    const char* runtime_dir;
    const char* home;
    std::string root;
  };
  for (const Row& row : {Row{true, "/run/user/1000", "/home/u", "/run/qoz-fsp/drives"},
                         Row{false, "/run/user/1000/", "/home/u", "/run/user/1000/qoz-fsp/drives"},
                         Row{false, nullptr, "/home/u", "/home/u/qoz-fsp/drives"},
                         Row{false, "relative", "/home/u", "/home/u/qoz-fsp/drives"},
                         Row{false, nullptr, nullptr, "/run/qoz-fsp/drives"}}) {
    EXPECT_EQ(default_drive_root(row.privileged, row.runtime_dir, row.home), row.root);
  }
}

}  // namespace
}  // namespace qoz::platform::fsp
