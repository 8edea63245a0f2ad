#include "nativeclient/backend/conversions.hpp"

#include <gtest/gtest.h>

#include "nativeclient/backend/qoz_frame.hpp"
#include "sdk/qoz/error.hpp"

namespace qoz::nc {
namespace {

TEST(Conversions, StorageClassAndAclNamesAreExact) {
  EXPECT_EQ(parse_storage_class("STANDARD"), UniStorageClass::standard);
  EXPECT_EQ(parse_storage_class("DEEP_COLD_ARCHIVE"), UniStorageClass::deep_cold_archive);
  EXPECT_EQ(parse_storage_class("standard"), UniStorageClass::unset);
  EXPECT_EQ(parse_storage_class(""), UniStorageClass::unset);
  EXPECT_EQ(storage_class_name(UniStorageClass::ia), "IA");
  EXPECT_EQ(parse_acl("private"), 0);
  EXPECT_EQ(parse_acl("bucket-owner-entrusted"), 6);
  EXPECT_EQ(parse_acl("Private"), kAclUnset);
}

TEST(Conversions, Crc32cHeaders) {
  struct Case {
    UniHeaderMap headers;
    std::optional<std::uint32_t> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, ""},
      {{{"x-qoz-hash-crc32c", " 12 "}}, 12u, ""},
      {{{"x-qoz-hash-crc32c", "4294967295"}}, 4294967295u, ""},
      {{{"x-qoz-hash-crc32c", ""}}, std::nullopt, ""},
      {{{"x-qoz-hash-crc32c", "4294967296"}}, std::nullopt,
       "parse x-qoz-hash-crc32c with input 4294967296 as CRC32C failed"},
      {{{"x-qoz-hash-crc32c", "-1"}}, std::nullopt, "parse x-qoz-hash-crc32c with input -1 as CRC32C failed"},
      {{{"x-qoz-hash-crc32c", "+5"}}, std::nullopt, "parse x-qoz-hash-crc32c with input +5 as CRC32C failed"},
      {{{"X-Qoz-Hash-Crc32c", "5"}, {"x-qoz-hash-crc32c", " 5"}}, 5u, ""},
      {{{"X-Qoz-Hash-Crc32c", "5"}, {"x-qoz-hash-crc32c", "6"}}, std::nullopt,
       "conflicting values for CRC32C header x-qoz-hash-crc32c"},
      {{{"x-qoz-hash-crc32c", "5, 6"}}, std::nullopt, "conflicting values for CRC32C header x-qoz-hash-crc32c"},
      {{{"x-qoz-hash-crc32c", "5, 5"}}, 5u, ""},
  };
  for (const auto& c : cases) {
    auto r = crc32c_from_headers(c.headers, "x-qoz-hash-crc32c");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto text = parse_crc32c_text(" 0042 ", "CRC32");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, 42u);
  EXPECT_EQ(parse_crc32c_text("12a", "CRC32").error().message(), "parse CRC32 with input 12a as CRC32C failed");
}

TEST(Conversions, UntrustedListingNames) {
  struct Case {
    std::string prefix;
    std::string delimiter;
    std::string key;
    bool is_common_prefix;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"d/", "/", "d/file", false, true},
      {"d/", "/", "d/", false, true},       // the folder's own marker
      {"d/", "/", "d/sub/", false, true},   // a folder marker one level down
      {"d/", "/", "d/sub/", true, true},
      {"d/fi", "/", "d/file", false, true}, // a prefix that ends inside a name
      {"", "/", "top", false, true},
      {"d/", "/", "d/.", false, false},
      {"d/", "/", "d/..", false, false},
      {"d/", "/", "d/../", true, false},
      {"d/", "/", "d//", true, false},
      {"d/", "/", "d/", true, false},
      {"d/", "/", "d/a/b", false, false},
      {"d/", "/", "d/nodelim", true, false},
      {"d/", "/", std::string("d/a\0b", 5), false, false},
      {"d/", "/", "e/file", false, false},
      // Without a delimiter (a walk of every key below the prefix) any key inside the prefix is
      // kept as the service holds it; only one outside it is refused.
      {"d/", "", "d/a/b/c", false, true},
      {"d/", "", "d/a/b/", false, true},
      {"d/", "", "d/", false, true},
      {"d/", "", "d/a//c", false, true},
      {"d/", "", "d//", false, true},
      {"d/", "", "d/./c", false, true},
      {"d/", "", "d/a/../c", false, true},
      {"d/", "", "d/..", false, true},
      {"d/", "", std::string("d/a\0b", 5), false, true},
      {"d/", "", "e/file", false, false},
      {"d/", "", "d", false, false},
      {"d/fi", "", "d/file", false, true},
      {"d/fi", "", "d/other", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!untrusted_listing_name(c.prefix, c.delimiter, c.key, c.is_common_prefix), c.trusted)
        << c.prefix << " | " << c.key << " | " << c.is_common_prefix;
  }
}

// The record form of an error that came from the object-storage client is the client's own.
TEST(Conversions, ErrorsKeepTheirRecordForm) {
  sdk::QozServerError server;
  server.message = "boom";
  server.code = "InternalError";
  server.status_code = 500;
  server.request_id = "r1";
  server.header = {{"x-qoz-request-id", "r1"}};
  server.request_url = "http://h/b/k";
  const sdk::QozError errors[] = {
      server,
      sdk::QozClientError{"refused", sdk::QozErrorCause::io("reset"), "http://h/b/k"},
      sdk::QozClientError{"plain", std::nullopt, ""},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(qoz_frame::to_uni_error(e).debug(), e.debug());
  }
}

}  // namespace
}  // namespace qoz::nc
