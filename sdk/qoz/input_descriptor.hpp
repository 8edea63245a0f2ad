// The first step of every operation: name the call, check the key and the bucket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/qoz/error.hpp"

namespace qoz::sdk {

enum class InputShape : std::uint8_t {
  keyed,        // the key must not be empty; the bucket is checked
  bucket_only,  // no key; a bucket the input gives is checked
};

struct InputDescription {
  std::string_view operation;
  std::string_view bucket;  // as the input holds it (untrimmed)
  std::string_view key;

  // "{op} for bucket {b} and key {k}", "{op} for bucket {b}", or "{op}".
  std::string call_name() const;
};

// `bucket` is the input's answer to the bucket question: its name, or the error of an input
// that has none (ListBuckets, the placeholder translator). That error is dropped: the bucket is
// then empty and not checked. `skip_bucket_check` is the client's is_custom_domain.
QozResult<InputDescription> describe_input(std::string_view operation, InputShape shape,
                                           const QozResult<std::string_view>& bucket, std::string_view key,
                                           bool skip_bucket_check);

}  // namespace qoz::sdk
