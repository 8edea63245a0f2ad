#include "sdk/records/record_decoder.hpp"

#include <array>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qoz::sdk::records {
namespace {

// A small record with every value kind, one alias and one required field.
struct Sample {
  std::string name;
  std::int32_t small = 0;
  std::int64_t big = 0;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> part;
  bool flag = false;
  TextMap meta;
  std::vector<std::string> tags;
};

constexpr std::array<std::string_view, 8> kKeys = {"Name", "Small", "Big",  "Size",
                                                   "Part", "Flag",  "Meta", "Tags"};
constexpr std::array<FieldKey, 9> kFieldKeys = {{{"Name", 0}, {"Small", 1}, {"Big", 2},
                                                 {"Size", 3}, {"Part", 4}, {"Flag", 5},
                                                 {"Meta", 6}, {"Tags", 7}, {"Labels", 7}}};

std::size_t sample_field_index(std::string_view key) noexcept {
  return match_field(key, kFieldKeys, kKeys.size());
}

constexpr RecordShape kSampleShape{.name = "struct Sample",
                                   .keys = kKeys,
                                   .field_index = &sample_field_index,
                                   .required = 1U << 3,
                                   .array_form = "struct Sample with 8 elements"};

Status decode_sample(JsonReader& r, Sample& out) {
  return decode_record(r, kSampleShape, [&](std::size_t field, JsonReader& v) -> Status {
    switch (field) {
      case 0: return v.read_text(out.name);
      case 1: return v.read_i32(out.small);
      case 2: return v.read_i64(out.big);
      case 3: return v.read_u64(out.size);
      case 4: return v.read_optional_u32(out.part);
      case 5: return v.read_bool(out.flag);
      case 6: return v.read_text_map(out.meta);
      case 7:
        return read_record_list(v, out.tags,
                                [](JsonReader& e, std::string& t) { return e.read_text(t); });
    }
    return {};
  });
}

Decoded<Sample> decode(std::string_view body) { return decode_document<Sample>(body, decode_sample); }

std::string failure(std::string_view body) {
  auto r = decode(body);
  if (r) return "<decoded>";
  return r.error().message;
}

TEST(RecordDecoder, ObjectFormWithEveryKind) {
  auto r = decode(R"( {"Name":"a\u00e9\"\n\ud83d\ude00","Small":-2147483648,"Big":-9223372036854775808,
      "Size":18446744073709551615,"Part":7,"Flag":true,"Meta":{"k":"1","k":"2","x":"y"},
      "Labels":["p","q"],"Other":{"deep":[1,{"a":null}]}} )");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "a\xc3\xa9\"\n\xf0\x9f\x98\x80");
  EXPECT_EQ(r->small, INT32_MIN);
  EXPECT_EQ(r->big, INT64_MIN);
  EXPECT_EQ(r->size, UINT64_MAX);
  EXPECT_EQ(r->part, 7U);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->meta, (TextMap{{"k", "2"}, {"x", "y"}}));
  EXPECT_EQ(r->tags, (std::vector<std::string>{"p", "q"}));
}

TEST(RecordDecoder, DefaultsAndNulls) {
  auto r = decode(R"({"Size":1,"Part":null,"Meta":null})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "");
  EXPECT_FALSE(r->part.has_value());
  EXPECT_TRUE(r->meta.empty());
}

TEST(RecordDecoder, ArrayForm) {
  auto r = decode(R"(["n",1,2,3])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->size, 3U);
  EXPECT_EQ(failure(R"(["n",1,2])"), "invalid length 3, expected struct Sample with 8 elements");
  EXPECT_EQ(failure(R"(["n",1,2,3,null,false,null,[],"x"])"), "trailing characters");
  EXPECT_EQ(failure(R"(["n",1,2,3,null,false,null,[],])"), "trailing comma");
}

TEST(RecordDecoder, FixedMessages) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"Size":1,"Name":"a","Name":"b"})", "duplicate field `Name`"},
      {R"({"Size":1,"Tags":[],"Labels":[]})", "duplicate field `Tags`"},
      {R"({"Name":"a"})", "missing field `Size`"},
      {R"({"Size":1} x)", "trailing characters"},
      {"  \n\t ", "EOF while parsing a value"},
      {"", "EOF while parsing a value"},
      {R"({"Size":1)", "EOF while parsing an object"},
      {R"({"Size":1,"Tags":["a")", "EOF while parsing a list"},
      {R"({"Size" 1})", "expected `:`"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {"12", "invalid type: integer `12`, expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
      {R"({"Size":1,"Name":null})", "invalid type: null, expected a string"},
      {R"({"Size":1,"Tags":null})", "invalid type: null, expected a sequence"},
      {R"({"Size":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"Size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"Size":1e3})", "invalid type: floating point `1e3`, expected u64"},
      {R"({"Size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"Size":1,"Small":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"Size":1,"Part":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"Size":1,"Meta":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"Size":1,"Flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"Size":1,})", "trailing comma"},
      {R"({"Size":1 "Name":"a"})", "expected `,` or `}`"},
      {R"({Size:1})", "key must be a string"},
      {R"({"Size":01})", "invalid number"},
      {R"({"Size":nul})", "expected ident"},
      {R"({"Size":1,"Name":"a\q"})", "invalid escape"},
      {"{\"Size\":1,\"Name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"Size\":1,\"Name\":\"\xff\"}", "invalid unicode code point"},
      {R"({"Size":1,"Name":"abc)", "EOF while parsing a string"},
      {R"({"Size":1,"X":[1 2]})", "expected `,` or `]`"},
      {R"({"Size":1,"X":@})", "expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.body), c.message) << c.body;
}

TEST(RecordDecoder, UnknownKeysAreSkippedCaseSensitively) {
  auto r = decode(R"({"name":"x","Other":1,"Other":[{"a":[]}],"":"","Size":4,"NAME":"y"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->size, 4U);
}

TEST(RecordDecoder, NestingLimit) {
  auto nested = [](std::size_t levels) {
    return R"({"Size":1,"X":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(decode(nested(128)));
  EXPECT_EQ(failure(nested(129)), "recursion limit exceeded");
}

TEST(RecordDecoder, LineAndColumn) {
  auto r = decode("{\n  \"Size\": 1,\n  \"Size\": 2}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 3U);
  EXPECT_EQ(r.error().column, 8U);
  EXPECT_EQ(r.error().to_string(), "duplicate field `Size` at line 3 column 8");
  auto eof = decode("{\"Size\":1");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().to_string(), "EOF while parsing an object at line 1 column 9");
  auto trailing = decode("{\"Size\":1}\n x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().to_string(), "trailing characters at line 2 column 2");
}

// Texts are scanned several bytes at a time: every kind of byte that ends the plain run must be
// found at every offset and length, with the position of a fault exact.
TEST(RecordDecoder, TextBytesAtEveryOffset) {
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      const std::string before(at, 'a');
      const std::string after(length - at - 1, 'b');
      const auto text_of = [](std::string body) {
        JsonReader reader(body);
        std::string out;
        auto s = reader.read_text(out);
        return s ? out : "error: " + s.error().to_string();
      };
      EXPECT_EQ(text_of("\"" + before + "\\\"" + after + "\""), before + "\"" + after) << length << ' ' << at;
      EXPECT_EQ(text_of("\"" + before + "\xc3\xa9" + after + "\""), before + "\xc3\xa9" + after);
      EXPECT_EQ(text_of("\"" + before + "\x01" + after + "\""),
                fmt::format("error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}",
                            at + 2));
      EXPECT_EQ(text_of("\"" + before + "\xff" + after + "\""),
                fmt::format("error: invalid unicode code point at line 1 column {}", at + 2));
      EXPECT_EQ(text_of("\"" + before + after), fmt::format("error: EOF while parsing a string at line 1 column {}",
                                                            length));
      // Skipped texts stop at the same bytes.
      const std::string list = "[\"" + before + "\\\"\xff" + after + "\",1]";
      JsonReader skipped(list);
      EXPECT_TRUE(skipped.skip_value());
      EXPECT_TRUE(skipped.finish());
    }
  }
}

TEST(RecordDecoder, UnknownVariantWording) {
  JsonReader reader("");
  constexpr std::array<std::string_view, 3> three = {"A", "B", "C"};
  EXPECT_EQ(unknown_variant(reader, "x", three).message,
            "unknown variant `x`, expected one of `A`, `B`, `C`");
  EXPECT_EQ(unknown_variant(reader, "x", std::span(three).first(2)).message,
            "unknown variant `x`, expected `A` or `B`");
}

}  // namespace
}  // namespace qoz::sdk::records
