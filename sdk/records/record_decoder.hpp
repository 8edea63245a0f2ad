// The mechanism every response record of both services is decoded by. A record describes itself
// once (its name, keys by field index, field-name matcher, required fields, array-form text) and
// supplies a per-field value decoder; decode_record() walks the object or array form, reports
// duplicate, missing and surplus fields with the fixed texts, and skips unrecognised members.
//
//   Status decode(JsonReader& r, ErrorResponse& out) {
//     return decode_record(r, kErrorResponseShape, [&](std::size_t field, JsonReader& v) {
//       switch (field) { case 0: return v.read_text(out.code); ... }
//       return Status{};
//     });
//   }
//   Decoded<ErrorResponse> parsed = decode_document<ErrorResponse>(body, decode);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/records/json_reader.hpp"

namespace qoz::sdk::records {

// A non-owning reference to a callable, valid for the duration of one call.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit on purpose, like a function parameter
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// One accepted key of a record and the field it sets (aliases share an index).
struct FieldKey {
  std::string_view key;
  std::size_t index;
};

// Each key of `names` for the field at its own position, for records without aliases.
template <std::size_t N>
constexpr std::array<FieldKey, N> keys_in_order(const std::array<std::string_view, N>& names) {
  std::array<FieldKey, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = FieldKey{names[i], i};
  return out;
}

// Exact byte-for-byte match (length first); `ignore` when no key matches. Never fails.
constexpr std::size_t match_field(std::string_view key, std::span<const FieldKey> keys,
                                  std::size_t ignore) noexcept {
  // Keys are short: a byte loop beats a library compare call here.
  for (const FieldKey& candidate : keys) {
    if (candidate.key.size() != key.size()) continue;
    std::size_t i = 0;
    while (i < key.size() && candidate.key[i] == key[i]) ++i;
    if (i == key.size()) return candidate.index;
  }
  return ignore;
}

struct RecordShape {
  std::string_view name;                      // "struct FileInfo"
  std::span<const std::string_view> keys;     // each field's own key, by index
  std::size_t (*field_index)(std::string_view key) noexcept;  // keys.size() = ignore
  std::uint64_t required = 0;                 // bit i set: field i is required
  std::string_view array_form = {};           // "struct FileInfo with 12 elements"
};

// Decodes the value of field `index` into the record; called at most once per field.
using FieldDecoder = FunctionRef<Status(std::size_t index, JsonReader& reader)>;

// Decodes one record (object or array form) at the reader's position.
Status decode_record(JsonReader& reader, const RecordShape& shape, FieldDecoder field);

// The members of an object form whose '{' (and maybe some members) the caller has consumed: `seen`
// has the bit of each field already decoded, `first` says whether no member has been read yet.
// Duplicate, missing and unknown members are handled as decode_record does.
Status decode_record_members(JsonReader& reader, const RecordShape& shape, FieldDecoder field, std::uint64_t seen,
                             bool first);

// One member a record is usually written with: the bytes that introduce it in the compact form
// (`"Key":` for the first, `,"Key":` after it) and the field it sets.
struct OrderedMember {
  std::string_view lead;
  std::size_t index;
};

// decode_record for a record that a service writes compactly in the order `order`: members are read
// in that order while the document has exactly their lead bytes, and from the first member that
// differs (other order, whitespace, an escaped or unknown key) the record goes on the general way,
// counting what was read as seen. Results and error texts are those of decode_record.
template <std::size_t N, class Field>
Status decode_record_in_order(JsonReader& reader, const RecordShape& shape, const std::array<OrderedMember, N>& order,
                              Field&& field) {
  if (!reader.take_object_start()) return decode_record(reader, shape, field);
  std::uint64_t seen = 0;
  std::size_t matched = 0;
  for (; matched < N; ++matched) {
    if (!reader.take_literal(order[matched].lead)) break;
    const std::size_t index = order[matched].index;
    seen |= std::uint64_t{1} << index;
    if (auto s = field(index, reader); !s) return s;
  }
  if (matched == N && (shape.required & ~seen) == 0 && reader.take_object_end()) return {};
  return decode_record_members(reader, shape, field, seen, matched == 0);
}

// Reads a JSON array (null refused) whose elements each decode with `element`, in order.
Status read_list(JsonReader& reader, FunctionRef<Status(JsonReader&)> element);

template <class R, class F>
Status read_record_list(JsonReader& reader, std::vector<R>& out, F&& decode_one) {
  out.clear();
  // Each element is decoded in its final place; on a failure the list is left partly filled and
  // the caller drops it with the error.
  return read_list(reader, [&](JsonReader& r) -> Status { return decode_one(r, out.emplace_back()); });
}

// Decodes a whole body as one document: the record, then nothing but whitespace.
template <class R, class F>
Decoded<R> decode_document(std::string_view body, F&& decode) {
  JsonReader reader(body);
  R record{};
  if (auto s = decode(reader, record); !s) return std::unexpected(std::move(s.error()));
  if (auto s = reader.finish(); !s) return std::unexpected(std::move(s.error()));
  return record;
}

// "unknown variant `x`, expected one of `A`, `B`" (serde-style wording for 0, 1, 2, n names).
DecodeError unknown_variant(const JsonReader& reader, std::string_view got,
                            std::span<const std::string_view> variants);

// Metadata field of a response record: null gives an empty map, otherwise an object of texts.
inline Status deserialize_optional_meta(JsonReader& reader, TextMap& out) {
  return reader.read_text_map(out);
}

}  // namespace qoz::sdk::records
