#include "sdk/qoz/internal/encoding.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/crc.hpp"
#include "sdk/qoz/constant.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"

namespace qoz::sdk {
namespace {

TEST(Encoding, UriEncode) {
  EXPECT_EQ(uri_encode(""), "");
  EXPECT_EQ(uri_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(uri_encode("a/b c", "/"), "a/b%20c");
  EXPECT_EQ(uri_encode("a/b"), "a%2Fb");
  EXPECT_EQ(uri_encode("%\t\n+"), "%25%09%0A%2B");
  EXPECT_EQ(uri_encode("\xe4\xb8\xad"), "%E4%B8%AD");
}

TEST(Encoding, HeaderValueEncodesOnlyTheIdeographRange) {
  // Two ideographs then ".pdf"; U+9FA6 and U+3001 stay; accents stay.
  EXPECT_EQ(encode_header_value("\xe4\xb8\xad\xe6\x96\x87.pdf"), "%E4%B8%AD%E6%96%87.pdf");
  EXPECT_EQ(encode_header_value("\xe9\xbe\xa6\xe3\x80\x81\xc3\xa9 a"), "\xe9\xbe\xa6\xe3\x80\x81\xc3\xa9 a");
  EXPECT_EQ(encode_header_value("attachment; filename=\xe4\xb8\x80"), "attachment; filename=%E4%B8%80");
}

TEST(Encoding, HexSha256AndCrcCombine) {
  EXPECT_EQ(hex_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto a = base::crc64("1234"), b = base::crc64("56789");
  EXPECT_EQ(crc64_combine(a, b, 5), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(crc64_combine(a, 77, 0), a);
  EXPECT_EQ(crc64_combine(0, b, 5), b);
}

TEST(Encoding, Dates) {
  using namespace std::chrono;
  auto http = parse_http_date("Tue, 09 Jan 2024 08:05:03 GMT");
  ASSERT_TRUE(http && *http);
  EXPECT_EQ(**http, sys_days{2024y / 1 / 9} + 8h + 5min + 3s);
  auto rfc = parse_rfc3339_date("2024-01-09t10:05:03.5+02:00");
  ASSERT_TRUE(rfc && *rfc);
  EXPECT_EQ(**rfc, sys_days{2024y / 1 / 9} + 8h + 5min + 3s + 500ms);
  EXPECT_FALSE(*parse_rfc3339_date(""));
  auto bad = parse_http_date("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse date time error with input yesterday");
  EXPECT_EQ(bad.error().source()->kind, QozErrorCause::Kind::date_time_parse);
}

TEST(Encoding, Rfc3339TakesAnyNumberOfFractionDigits) {
  using namespace std::chrono;
  const auto base = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;
  auto twelve = parse_rfc3339_date("2024-01-02T03:04:05.123456789987Z");
  ASSERT_TRUE(twelve && *twelve) << twelve.error().to_string();
  EXPECT_EQ(**twelve, base + 123456789ns);  // truncated to the nanosecond, not rounded
  auto offset = parse_rfc3339_date("2024-01-02T05:04:05.0000000001+02:00");
  ASSERT_TRUE(offset && *offset) << offset.error().to_string();
  EXPECT_EQ(**offset, base);
  EXPECT_FALSE(parse_rfc3339_date("2024-01-02T03:04:05.Z"));
}

// A date past the range of the time type (a listing entry dated 9999 by another client) reads as
// its last whole second instead of failing the listing; an Expires read for writing back keeps it.
TEST(Encoding, DatesPastTheTimeTypesRange) {
  using namespace std::chrono;
  const UtcTime latest = floor<seconds>(UtcTime::max());
  for (std::string_view text : {"9999-12-31T23:59:59Z", "9999-12-31t23:59:59.123456789987z"}) {
    auto parsed = parse_rfc3339_date(text);
    ASSERT_TRUE(parsed && *parsed) << text;
    EXPECT_EQ(**parsed, latest) << text;
  }
  auto kept = parse_http_date_seconds("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, sys_days{9999y / 12 / 31} + 23h + 59min + 59s);
  EXPECT_EQ(parse_http_date_seconds("0").error().message(), "parse date time error with input 0");
  EXPECT_FALSE(*parse_http_date_seconds(""));
}

TEST(Encoding, Rfc2822ObsoleteZonesAndTimesWithoutSeconds) {
  using namespace std::chrono;
  const auto at = sys_days{2024y / 1 / 9} + 8h + 5min + 3s;
  const struct {
    std::string_view text;
    sys_seconds expected;
  } cases[] = {
      {"Tue, 09 Jan 2024 03:05:03 EST", at},       {"Tue, 09 Jan 2024 04:05:03 EDT", at},
      {"Tue, 09 Jan 2024 00:05:03 pst", at},       {"Tue, 09 Jan 2024 08:05:03 UT", at},
      {"Tue, 09 Jan 2024 08:05:03 A", at},         {"Tue, 09 Jan 2024 08:05 GMT", at - 3s},
      {"9 Jan 2024 10:05 +0200", at - 3s},
  };
  for (const auto& c : cases) {
    auto parsed = parse_http_date(c.text);
    ASSERT_TRUE(parsed && *parsed) << c.text;
    EXPECT_EQ(**parsed, c.expected) << c.text;
  }
  for (std::string_view bad : {"Tue, 09 Jan 2024 08:05:03 J", "Tue, 09 Jan 2024 08:05:03 XYZ",
                               "Tue, 09 Jan 2024 8:05 GMT"}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
}

TEST(Encoding, LowerCasingIsFullUnicode) {
  EXPECT_EQ(unicode_lower("X-Qoz-Meta-AB"), "x-qoz-meta-ab");
  EXPECT_EQ(unicode_lower("X-Qoz-Meta-\xc3\x84\xc3\x96"), "x-qoz-meta-\xc3\xa4\xc3\xb6");  // ÄÖ
  EXPECT_EQ(unicode_lower("\xd0\x91"), "\xd0\xb1");                                      // Cyrillic
  EXPECT_EQ(unicode_lower("\xe2\x84\xaa"), "k");                                          // KELVIN SIGN
  EXPECT_EQ(unicode_lower("\xc4\xb0"), "i\xcc\x87");                                      // İ
  // Σ is final at the end of a word, medial inside one and alone.
  EXPECT_EQ(unicode_lower("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");
  EXPECT_EQ(unicode_lower("\xce\xa3\xce\x91"), "\xcf\x83\xce\xb1");
  EXPECT_EQ(unicode_lower("\xce\xa3"), "\xcf\x83");
  EXPECT_EQ(unicode_lower("A\xff" "B"), "a\xff" "b");  // bytes that are not UTF-8 stay
}

TEST(Encoding, HeaderReaders) {
  std::vector<http::Header> h{{"content-length", " 42 "}, {"x-neg", "-7"},  {"x-bad", "4 2"},
                              {"etag", "a\x7f"},          {"etag", "second"}, {"x-tab", "a\tb"},
                              {"x-pct", "%zz%41%FF"},     {"x-cd", "a%20%E4%B8%AD"}};
  EXPECT_EQ(*get_header_i64(h, "Content-Length", -1), 42);
  EXPECT_EQ(*get_header_i64(h, "missing", -1), -1);
  EXPECT_EQ(*get_header_i64(h, "x-neg", 0), -7);
  EXPECT_EQ(get_header_i64(h, "x-bad", 0).error().message(), "parse value error with input 4 2");
  EXPECT_FALSE(get_header_u64(h, "x-neg", 0));
  EXPECT_EQ(get_header_string(h, "ETag"), "");  // first value unreadable; the second is not used
  EXPECT_EQ(get_header_string(h, "x-tab"), "a\tb");
  EXPECT_EQ(get_header_decoded(h, "x-pct"), "");  // %FF is not UTF-8
  EXPECT_EQ(get_header_decoded(h, "x-cd"), "a \xe4\xb8\xad");
  EXPECT_EQ(*percent_decode("%zz%41"), "%zzA");
}

TEST(Encoding, Utf8Body) {
  EXPECT_EQ(*to_utf8_string({}), "");
  auto bad = to_utf8_string({std::byte{0xff}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "trans string error");
}

TEST(RequestHelpers, BucketNames) {
  struct Case {
    std::string name;
    std::string message;  // empty: valid
  };
  const std::string len = "invalid bucket name, the length must be [3, 63]";
  const std::string dash =
      "invalid bucket name, the bucket name can be neither starting with '-' nor ending with '-'";
  const std::string chars = "invalid bucket name, the character set is illegal";
  const Case cases[] = {{"ab", len},         {std::string(64, 'a'), len},
                        {"abc", ""},         {std::string(63, 'a'), ""},
                        {"-ab", dash},       {"ab-", dash},
                        {"-a", len},         {"My-Bucket", chars},
                        {"my_bucket", chars}, {"my.bucket", chars},
                        {"\xc3\xa9" "a", chars}, {"my-bucket-01", ""}};
  for (const auto& c : cases) {
    auto r = check_bucket_name(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

TEST(RequestHelpers, InsertsUploadIdAndUserMeta) {
  ParamMap m{{"a", "1"}};
  insert_if_not_empty(m, "a", "");
  EXPECT_EQ(m["a"], "1");
  ParamMap q;
  EXPECT_EQ(set_upload_id(q, "").error().message(), "empty upload id");
  EXPECT_TRUE(q.empty());
  ASSERT_TRUE(set_upload_id(q, "u1"));
  EXPECT_EQ(q["uploadId"], "u1");

  using Meta = std::map<std::string, std::string, std::less<>>;
  EXPECT_FALSE(user_meta_to_headers(Meta{}, false));
  EXPECT_TRUE(user_meta_to_headers(Meta{{"", "x"}}, false)->empty());
  EXPECT_EQ(*user_meta_to_headers(Meta{{"a b", "c d"}}, false), (ParamMap{{"x-qoz-meta-a%20b", "c%20d"}}));
  EXPECT_EQ(*user_meta_to_headers(Meta{{"a b", "c d"}}, true), (ParamMap{{"x-qoz-meta-a b", "c%20d"}}));
  EXPECT_EQ(*user_meta_to_headers(Meta{{"x-qoz-meta-k", ""}}, false), (ParamMap{{"x-qoz-meta-k", ""}}));
  EXPECT_EQ(*user_meta_to_headers(Meta{{"X-Qoz-Meta-k", "v"}}, false),
            (ParamMap{{"x-qoz-meta-X-Qoz-Meta-k", "v"}}));
}

TEST(RequestHelpers, ReadFileBytes) {
  std::string folder_template = (std::filesystem::temp_directory_path() / "qoz-read-file-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder_template.data()), nullptr);
  const std::filesystem::path folder = folder_template;
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{folder};
  const std::string empty = (folder / "empty").string();
  const std::string full = (folder / "full").string();
  std::ofstream(empty, std::ios::binary).flush();
  std::ofstream(full, std::ios::binary) << std::string(100000, 'x') << "end";

  const std::string missing = (folder / "missing").string();
  struct Refused {
    std::string path;
    std::string message;
    std::string cause;
  };
  for (const Refused& row : {Refused{missing, "open file " + missing + " error", std::strerror(ENOENT)},
                             Refused{folder.string(), "read file " + folder.string() + " error",
                                     std::strerror(EISDIR)}}) {
    auto out = read_file_bytes(row.path);
    ASSERT_FALSE(out) << row.path;
    EXPECT_EQ(out.error().message(), row.message);
    ASSERT_NE(out.error().source(), nullptr);
    EXPECT_EQ(out.error().source()->kind, QozErrorCause::Kind::io);
    EXPECT_EQ(out.error().source()->text, row.cause);
  }

  auto none = read_file_bytes(empty);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
  auto all = read_file_bytes(full);
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 100003u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all->data()) + 99997, 6), "xxxend");
}

TEST(Constants, SetsAndContentTypes) {
  EXPECT_TRUE(in_no_replay_operations("PutObject"));
  EXPECT_FALSE(in_no_replay_operations("putobject"));
  EXPECT_TRUE(in_content_type_operations("CreateMultipartUpload"));
  EXPECT_FALSE(in_upload_operations("CreateMultipartUpload"));
  EXPECT_TRUE(in_upload_operations("UploadPart"));
  EXPECT_FALSE(in_content_type_operations("UploadPart"));
  EXPECT_TRUE(is_reserved_header_name("x-qoz-date"));
  EXPECT_EQ(content_type_for_extension("jpg"), "image/jpeg");
  EXPECT_EQ(content_type_for_extension("c++"), "text/x-c++src");
  EXPECT_EQ(content_type_for_extension("php"), "#application/x-httpd-php");
  EXPECT_EQ(content_type_for_extension("ts"), "video/MP2T");
  EXPECT_FALSE(content_type_for_extension("webp"));
  EXPECT_FALSE(content_type_for_extension("md"));
  EXPECT_FALSE(content_type_for_extension(""));
}

}  // namespace
}  // namespace qoz::sdk
