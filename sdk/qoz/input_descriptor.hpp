// The first step of every operation: name the call, check the key and the bucket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/qoz/error.hpp"

namespace qoz::sdk {

enum class InputShape : std::uint8_t {
  keyed,        // the key must not be empty; the bucket is checked
  bucket_only,  // no key; the bucket is checked
  no_bucket,    // neither (ListBuckets and the placeholder translator)
};

struct InputDescription {
  std::string_view operation;
  std::string_view bucket;  // as the input holds it (untrimmed)
  std::string_view key;

  // "{op} for bucket {b} and key {k}", "{op} for bucket {b}", or "{op}".
  std::string call_name() const;
};

// `skip_bucket_check` is the client's is_custom_domain.
QozResult<InputDescription> describe_input(std::string_view operation, InputShape shape,
                                           std::string_view bucket, std::string_view key,
                                           bool skip_bucket_check);

}  // namespace qoz::sdk
