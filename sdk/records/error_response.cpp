#include "sdk/records/error_response.hpp"

#include <array>

#include "sdk/records/record_decoder.hpp"

namespace qoz::sdk::records {

namespace {

constexpr std::array<std::string_view, 9> kKeys = {
    "Code", "Message", "HostId", "Resource", "EC", "Key",
    "canonical_request", "StringToSign", "SignatureProvided"};

constexpr std::array<FieldKey, 9> kFieldKeys = {{
    {"Code", 0}, {"Message", 1}, {"HostId", 2}, {"Resource", 3}, {"EC", 4}, {"Key", 5},
    {"canonical_request", 6}, {"StringToSign", 7}, {"SignatureProvided", 8}}};

constexpr RecordShape kShape{
    .name = "struct ErrorResponse",
    .keys = kKeys,
    .field_index = &error_response_field_index,
};

}  // namespace

std::size_t error_response_field_index(std::string_view key) noexcept {
  return match_field(key, kFieldKeys, kKeys.size());
}

Status decode_error_response(JsonReader& reader, ErrorResponse& out) {
  std::string* const fields[] = {&out.code,     &out.message,           &out.host_id,
                                 &out.resource, &out.ec,                &out.key,
                                 &out.canonical_request, &out.string_to_sign,
                                 &out.signature_provided};
  return decode_record(reader, kShape, [&](std::size_t index, JsonReader& r) {
    return r.read_text(*fields[index]);
  });
}

Decoded<ErrorResponse> decode_error_response(std::string_view body) {
  return decode_document<ErrorResponse>(
      body, [](JsonReader& r, ErrorResponse& out) { return decode_error_response(r, out); });
}

}  // namespace qoz::sdk::records
