#include "sdk/records/jov_error.hpp"

#include <array>

#include "sdk/records/jov_value_kinds.hpp"
#include "sdk/records/record_decoder.hpp"

namespace qoz::sdk::records::jov {

namespace {

constexpr std::array<std::string_view, 3> kErrorKeys = {"Code", "Message", "RequestId"};
constexpr std::array<FieldKey, 7> kErrorFieldKeys = {{{"Code", 0},
                                                      {"code", 0},
                                                      {"Message", 1},
                                                      {"message", 1},
                                                      {"RequestId", 2},
                                                      {"RequestID", 2},
                                                      {"request_id", 2}}};
constexpr RecordShape kErrorShape{
    .name = "struct JovError", .keys = kErrorKeys, .field_index = &jov_error_field_index};

constexpr std::array<std::string_view, 1> kEnvelopeKeys = {"Error"};
constexpr std::array<FieldKey, 2> kEnvelopeFieldKeys = {{{"Error", 0}, {"error", 0}}};
std::size_t envelope_field_index(std::string_view key) noexcept {
  return match_field(key, kEnvelopeFieldKeys, kEnvelopeKeys.size());
}
constexpr RecordShape kEnvelopeShape{
    .name = "struct ErrorEnvelope", .keys = kEnvelopeKeys, .field_index = &envelope_field_index};

constexpr std::array<std::string_view, 4> kTokenKeys = {"access_token", "refresh_token", "expires_in",
                                                        "token_type"};
constexpr std::array<FieldKey, 4> kTokenFieldKeys = {
    {{"access_token", 0}, {"refresh_token", 1}, {"expires_in", 2}, {"token_type", 3}}};
std::size_t token_field_index(std::string_view key) noexcept {
  return match_field(key, kTokenFieldKeys, kTokenKeys.size());
}
constexpr RecordShape kTokenShape{.name = "struct TokenResponse",
                                  .keys = kTokenKeys,
                                  .field_index = &token_field_index,
                                  .required = 0b11,
                                  .array_form = "struct TokenResponse with 4 elements"};

Status decode_envelope(JsonReader& reader, ErrorEnvelope& out) {
  return decode_record(reader, kEnvelopeShape,
                       [&](std::size_t, JsonReader& r) { return deserialize_optional_jov_error(r, out.error); });
}

Status decode_token(JsonReader& reader, TokenResponse& out) {
  return decode_record(reader, kTokenShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.access_token);
      case 1: return r.read_text(out.refresh_token);
      case 2: return read_optional_u64(r, out.expires_in);
      default: return read_optional_text(r, out.token_type);
    }
  });
}

}  // namespace

std::size_t jov_error_field_index(std::string_view key) noexcept {
  return match_field(key, kErrorFieldKeys, kErrorKeys.size());
}

Status deserialize_jov_error(JsonReader& reader, JovError& out) {
  return decode_record(reader, kErrorShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.code);
      case 1: return r.read_text(out.message);
      default: return read_optional_text(r, out.request_id);
    }
  });
}

Status deserialize_optional_jov_error(JsonReader& reader, std::optional<JovError>& out) {
  return read_optional_record(reader, out,
                              [](JsonReader& r, JovError& e) { return deserialize_jov_error(r, e); });
}

Decoded<JovError> deserialize_jov_error(std::string_view body) {
  return decode_document<JovError>(body, [](JsonReader& r, JovError& e) { return deserialize_jov_error(r, e); });
}

Decoded<ErrorEnvelope> deserialize_error_envelope(std::string_view body) {
  return decode_document<ErrorEnvelope>(body, decode_envelope);
}

Decoded<TokenResponse> deserialize_token_response(std::string_view body) {
  return decode_document<TokenResponse>(body, decode_token);
}

}  // namespace qoz::sdk::records::jov
