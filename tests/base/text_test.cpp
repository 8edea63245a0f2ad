#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace qoz::base {
namespace {

using namespace std::string_view_literals;

TEST(Ascii, HexDigitsAndFoldingOfLettersOnly) {
  EXPECT_EQ(ascii_lower("Content-LENGTH-\xC3\x84-@[`{"), "content-length-\xC3\x84-@[`{");
  EXPECT_TRUE(iequals_ascii("X-Qoz-Meta", "x-qoz-META"));
  EXPECT_TRUE(iequals_ascii("", ""));
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
  EXPECT_FALSE(iequals_ascii("@", "`"));            // 0x40 and 0x60 differ by the case bit only
  EXPECT_FALSE(iequals_ascii("\xC3\x84", "\xC3\xA4"));  // Ä and ä: no Unicode folding
  EXPECT_EQ(hex_digit_value('7'), 7);
  EXPECT_EQ(hex_digit_value('b'), 11);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value('/'), -1);
  EXPECT_EQ(ascii_upper("Qoz-\xC3\xA4-{`}"), "QOZ-\xC3\xA4-{`}");
}

TEST(Ascii, TrimBlanksAndTabsOrEveryAsciiSpace) {
  EXPECT_EQ(trim_blanks_and_tabs(" \t a b \t"), "a b");
  EXPECT_EQ(trim_blanks_and_tabs("\r\na\n"), "\r\na\n");  // line breaks are not optional white space
  EXPECT_EQ(trim_ascii_space("\t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0" "a\xC2\xA0"), "\xC2\xA0" "a\xC2\xA0");  // ASCII only
  EXPECT_EQ(trim_ascii_space(" \t "), "");
  EXPECT_FALSE(is_ascii_space('\x08'));
  EXPECT_FALSE(is_ascii_space('\x0E'));
}

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC2\x80", true},                // smallest two-byte form
      {"\xE4\xB8\xAD\xE6\x96\x87", true},  // CJK
      {"\xF0\x9F\x98\x80", true},        // outside the BMP
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"\xC0\xA0", false},               // overlong space
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},           // overlong slash
      {"\xED\xA0\x80", false},           // surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                   // lone continuation
      {"a\xE4\xB8", false},              // cut at the end
      {"\xE4" "a\xAD", false},           // continuation missing
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
}

TEST(Utf8, DecodeReportsLengthAndCodePoint) {
  char32_t cp = 0;
  EXPECT_EQ(decode_utf8("\xE4\xB8\xAD!", 0, cp), 3u);
  EXPECT_EQ(cp, U'\u4E2D');
  EXPECT_EQ(decode_utf8("\xE4\xB8\xAD!", 3, cp), 1u);
  EXPECT_EQ(cp, U'!');
  EXPECT_EQ(decode_utf8("\xE4\xB8", 0, cp), 0u);
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\U0010FFFF'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  char32_t cp = 0;
  std::size_t at = 0;
  std::u32string back;
  while (at < out.size()) {
    at += decode_utf8(out, at, cp);
    back.push_back(cp);
  }
  EXPECT_EQ(back, U"A\u00E9\u4E2D\U0001F600\U0010FFFF");
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  EXPECT_EQ(utf8_lossy("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
  // A cut three-byte sequence is one replacement; a byte that can never start one is one each.
  EXPECT_EQ(utf8_lossy("a\xE4\xB8" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(UnicodeSpace, TrimAndSplit) {
  EXPECT_EQ(trim_unicode_space(" \t\xE3\x80\x80 a b\xC2\xA0\r\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8A\xE2\x80\xAF"), "");
  EXPECT_EQ(trim_unicode_space(""), "");
  // Invalid bytes are never white space, an overlong space included.
  EXPECT_EQ(trim_unicode_space(" \xC0\xA0 "), "\xC0\xA0");
  EXPECT_EQ(trim_unicode_space("x\xE2\x80"), "x\xE2\x80");
  EXPECT_EQ(split_unicode_space("  a\xE3\x80\x80 bc\td  "), (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_TRUE(split_unicode_space(" \xC2\x85 ").empty());
  EXPECT_FALSE(is_unicode_space(U'\u200B'));  // zero-width space is not White_Space
}

TEST(HeaderBytes, TokenValueAndText) {
  EXPECT_TRUE(is_http_token("x-qoz-meta_a.b!#$%&'*+^`|~09AZ"));
  for (std::string_view bad : {""sv, "a b"sv, "a:b"sv, "a\"b"sv, "a(b"sv, "\xC3\xA4"sv, "a\0b"sv}) {
    EXPECT_FALSE(is_http_token(bad)) << testing::PrintToString(std::string(bad));
  }

  EXPECT_TRUE(is_header_value("a\tb ~\xE4\xB8\xAD"));  // bytes above 0x7F may be sent
  EXPECT_TRUE(is_header_value(""));
  for (std::string_view bad : {"a\rb"sv, "a\nb"sv, "a\0b"sv, "\x7F"sv, "\x1F"sv}) {
    EXPECT_FALSE(is_header_value(bad)) << testing::PrintToString(std::string(bad));
  }

  EXPECT_TRUE(is_header_text("a\tb ~"));
  EXPECT_FALSE(is_header_text("\xE4\xB8\xAD"));  // received bytes above 0x7E are not text
  EXPECT_FALSE(is_header_text("\x7F"));
  EXPECT_FALSE(is_header_text("a\nb"));
}

}  // namespace
}  // namespace qoz::base
