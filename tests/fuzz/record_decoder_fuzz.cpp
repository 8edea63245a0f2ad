// Fuzzes the response-record decoder: arbitrary bodies through a record with every value kind,
// nested lists and skipped members, and through the object service's error body. Besides
// sanitizer findings it checks that every failure carries a message and a position inside the body.
#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/records/error_response.hpp"
#include "sdk/records/record_decoder.hpp"

namespace {

using namespace qoz::sdk::records;

struct Inner {
  std::string name;
  std::optional<std::uint32_t> n;
};

struct Outer {
  std::string text;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  TextMap meta;
  std::vector<Inner> items;
};

constexpr std::array<std::string_view, 2> kInnerKeys = {"Name", "N"};
constexpr std::array<FieldKey, 2> kInnerFieldKeys = {{{"Name", 0}, {"N", 1}}};
std::size_t inner_index(std::string_view k) noexcept { return match_field(k, kInnerFieldKeys, 2); }
constexpr RecordShape kInner{.name = "struct Inner", .keys = kInnerKeys, .field_index = &inner_index,
                             .required = 1, .array_form = "struct Inner with 2 elements"};

constexpr std::array<std::string_view, 7> kOuterKeys = {"Text", "I32", "I64", "U64", "Flag", "Meta", "Items"};
constexpr std::array<FieldKey, 7> kOuterFieldKeys = {
    {{"Text", 0}, {"I32", 1}, {"I64", 2}, {"U64", 3}, {"Flag", 4}, {"Meta", 5}, {"Items", 6}}};
std::size_t outer_index(std::string_view k) noexcept { return match_field(k, kOuterFieldKeys, 7); }
constexpr RecordShape kOuter{.name = "struct Outer", .keys = kOuterKeys, .field_index = &outer_index};

Status decode_inner(JsonReader& r, Inner& out) {
  return decode_record(r, kInner, [&](std::size_t f, JsonReader& v) -> Status {
    return f == 0 ? v.read_text(out.name) : v.read_optional_u32(out.n);
  });
}

Status decode_outer(JsonReader& r, Outer& out) {
  return decode_record(r, kOuter, [&](std::size_t f, JsonReader& v) -> Status {
    switch (f) {
      case 0: return v.read_text(out.text);
      case 1: return v.read_i32(out.i32);
      case 2: return v.read_i64(out.i64);
      case 3: return v.read_u64(out.u64);
      case 4: return v.read_bool(out.flag);
      case 5: return v.read_text_map(out.meta);
      default: return read_record_list(v, out.items, decode_inner);
    }
  });
}

void check(const DecodeError& e, std::string_view body) {
  if (e.message.empty() || e.line == 0) std::abort();
  // The line can never pass the number of lines in the body.
  std::size_t lines = 1;
  for (char c : body) lines += c == '\n';
  if (e.line > lines || e.column > body.size()) std::abort();
  (void)e.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto r = decode_document<Outer>(body, decode_outer); !r) check(r.error(), body);
  if (auto r = decode_error_response(body); !r) check(r.error(), body);
  JsonReader skipper(body);
  if (auto s = skipper.skip_value(); s) {
    (void)skipper.finish();
  } else {
    check(s.error(), body);
  }
  return 0;
}
