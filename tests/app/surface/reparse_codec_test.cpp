#include "app/surface/reparse_codec.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;

// A symbolic-link buffer with the given names and flags; `data_length` overrides the header field.
std::vector<std::byte> link_buffer(std::u16string_view substitute, std::u16string_view print, std::uint32_t flags,
                                   std::uint32_t tag = 0xA000000C, int data_length = -1) {
  std::vector<std::byte> out(20 + 2 * (substitute.size() + print.size()));
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = std::byte(v & 0xFF);
    out[at + 1] = std::byte(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  put32(0, tag);
  put16(4, data_length >= 0 ? data_length : static_cast<std::uint16_t>(out.size() - 8));
  put16(8, 0);
  put16(10, static_cast<std::uint16_t>(2 * substitute.size()));
  put16(12, static_cast<std::uint16_t>(2 * substitute.size()));
  put16(14, static_cast<std::uint16_t>(2 * print.size()));
  put32(16, flags);
  std::size_t at = 20;
  for (char16_t u : substitute) { put16(at, u); at += 2; }
  for (char16_t u : print) { put16(at, u); at += 2; }
  return out;
}

struct Decoded {
  std::string substitute;
  std::string print;
  std::uint32_t flags = 0;
};
Decoded decode(const std::vector<std::byte>& buffer) {
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(std::to_integer<int>(buffer[at]) | (std::to_integer<int>(buffer[at + 1]) << 8)); };
  const std::span<const std::byte> path(buffer.data() + 20, buffer.size() - 20);
  Decoded d;
  d.substitute = *decode_reparse_name(path, u16(8), u16(10));
  d.print = *decode_reparse_name(path, u16(12), u16(14));
  d.flags = u16(16) | (static_cast<std::uint32_t>(u16(18)) << 16);
  return d;
}

TEST(ReparseCodec, ParsesToStoredTargets) {
  struct Row {
    std::u16string substitute;
    std::uint32_t flags;
    std::string stored;
  };
  const Row rows[] = {
      {u"a\\b", 1, "a/b"},
      {u"..\\x", 1, "../x"},
      {u"\\??\\C:\\dir", 0, "C:\\dir"},
      {u"C:/dir", 0, "C:\\dir"},
      {u"\\??\\c:\\low", 0, "c:\\low"},
      {u"\\??\\UNC\\srv\\share\\x", 0, "\\\\srv\\share\\x"},
      // The host's absolute paths: rooted without a drive.
      {u"\\srv\\x", 0, "/srv/x"},
      {u"/srv/x", 0, "/srv/x"},
      {u"\\", 0, "/"},
  };
  for (const Row& row : rows) {
    auto stored = parse_reparse_buffer(link_buffer(row.substitute, u"p", row.flags));
    ASSERT_TRUE(stored) << row.stored;
    EXPECT_EQ(*stored, row.stored);
  }
}

TEST(ReparseCodec, RefusesMalformedBuffers) {
  struct Row {
    std::vector<std::byte> buffer;
    NTSTATUS status;
  };
  auto odd_offset = link_buffer(u"ab", u"p", 1);
  odd_offset[8] = std::byte{1};
  auto past_end = link_buffer(u"ab", u"p", 1);
  past_end[10] = std::byte{0x40};
  auto bad_print = link_buffer(u"ab", u"\xD800", 1);
  const Row rows[] = {
      {std::vector<std::byte>(19), fsp::STATUS_INVALID_PARAMETER},
      {std::vector<std::byte>(16385), fsp::STATUS_INVALID_PARAMETER},
      {link_buffer(u"ab", u"p", 1, 0xA0000003), fsp::STATUS_NOT_SUPPORTED},  // a mount point
      {link_buffer(u"ab", u"p", 1, 0xA000000C, 11), fsp::STATUS_INVALID_PARAMETER},
      {link_buffer(u"ab", u"p", 1, 0xA000000C, 13), fsp::STATUS_INVALID_PARAMETER},
      {odd_offset, fsp::STATUS_INVALID_PARAMETER},
      {past_end, fsp::STATUS_INVALID_PARAMETER},
      {bad_print, fsp::STATUS_INVALID_PARAMETER},
      {link_buffer(u"\\abs", u"p", 1), fsp::STATUS_INVALID_PARAMETER},
      {link_buffer(u"/abs", u"p", 1), fsp::STATUS_INVALID_PARAMETER},
      {link_buffer(u"a:b", u"p", 1), fsp::STATUS_INVALID_PARAMETER},
      {link_buffer(u"ab", u"p", 2), fsp::STATUS_INVALID_PARAMETER},
      {link_buffer(u"", u"p", 1), fsp::STATUS_INVALID_PARAMETER},
      {link_buffer(u"\\??\\UNC\\srv", u"p", 0), fsp::STATUS_NOT_SUPPORTED},
      {link_buffer(u"\\??\\UNC\\\\share", u"p", 0), fsp::STATUS_NOT_SUPPORTED},
      {link_buffer(u"C:dir", u"p", 0), fsp::STATUS_NOT_SUPPORTED},
      {link_buffer(u"\\rooted:x", u"p", 0), fsp::STATUS_NOT_SUPPORTED},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto result = parse_reparse_buffer(rows[i].buffer);
    ASSERT_FALSE(result) << "row " << i;
    EXPECT_EQ(result.error(), rows[i].status) << "row " << i;
  }
  // Exactly 16,384 bytes with consistent lengths is accepted.
  auto biggest = link_buffer(std::u16string((16384 - 20 - 2) / 2, u'a'), u"p", 1);
  ASSERT_EQ(biggest.size(), 16384u);
  EXPECT_TRUE(parse_reparse_buffer(biggest));
}

TEST(ReparseCodec, BuildsWindowsFormsOfStoredTargets) {
  auto relative = build_reparse_buffer("a/b", false);
  ASSERT_TRUE(relative);
  auto d = decode(*relative);
  EXPECT_EQ(d.substitute, "a\\b");
  EXPECT_EQ(d.print, "a\\b");
  EXPECT_EQ(d.flags, 1u);

  auto drive = decode(*build_reparse_buffer("C:\\dir", true));
  EXPECT_EQ(drive.substitute, "\\??\\C:\\dir");
  EXPECT_EQ(drive.print, "C:\\dir");
  EXPECT_EQ(drive.flags, 0u);

  auto unc = decode(*build_reparse_buffer("\\\\srv\\share\\x", true));
  EXPECT_EQ(unc.substitute, "\\??\\UNC\\srv\\share\\x");
  EXPECT_EQ(unc.print, "\\\\srv\\share\\x");

  auto backslash = decode(*build_reparse_buffer("a\\b", true));
  EXPECT_EQ(backslash.substitute, "a\\b");
  EXPECT_EQ(backslash.flags, 1u);

  auto rooted = decode(*build_reparse_buffer("/posix/abs", false));
  EXPECT_EQ(rooted.substitute, "\\posix\\abs");
  EXPECT_EQ(rooted.print, "\\posix\\abs");
  EXPECT_EQ(rooted.flags, 0u);

  // Round trip: what parse stores, build gives back.
  for (const char* target : {"../up/x", "/posix/abs", "/"}) {
    auto stored = parse_reparse_buffer(*build_reparse_buffer(target, false));
    EXPECT_EQ(stored.value_or("<refused>"), target);
  }
}

TEST(ReparseCodec, RefusesTargetsWithoutWindowsForm) {
  struct Row {
    std::string target;
    bool platform;
    NTSTATUS status;
  };
  const Row rows[] = {
      {"", true, fsp::STATUS_INVALID_PARAMETER},
      {std::string("a\0b", 3), true, fsp::STATUS_INVALID_PARAMETER},
      {"/posix\\abs", false, fsp::STATUS_NOT_SUPPORTED},
      {"/a:b", true, fsp::STATUS_NOT_SUPPORTED},
      {"//srv/share", false, fsp::STATUS_NOT_SUPPORTED},
      {"a\\b", false, fsp::STATUS_NOT_SUPPORTED},
      {"C:\\dir", false, fsp::STATUS_NOT_SUPPORTED},
      {std::string(8200, 'a'), false, fsp::STATUS_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    auto result = build_reparse_buffer(row.target, row.platform);
    ASSERT_FALSE(result) << row.target.substr(0, 20);
    EXPECT_EQ(result.error(), row.status) << row.target.substr(0, 20);
  }
}

}  // namespace
}  // namespace qoz::app::surface
