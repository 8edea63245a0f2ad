#include "sdk/qoz/input_descriptor.hpp"

#include <fmt/format.h>

#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"

namespace qoz::sdk {

std::string InputDescription::call_name() const {
  if (bucket.empty()) return std::string(operation);
  if (key.empty()) return fmt::format("{} for bucket {}", operation, bucket);
  return fmt::format("{} for bucket {} and key {}", operation, bucket, key);
}

QozResult<InputDescription> describe_input(std::string_view operation, InputShape shape,
                                           const QozResult<std::string_view>& bucket, std::string_view key,
                                           bool skip_bucket_check) {
  if (shape == InputShape::keyed && key.empty()) {
    return std::unexpected(client_error("invalid object name"));
  }
  const std::string_view own_key = shape == InputShape::keyed ? key : std::string_view();
  if (!bucket) return InputDescription{operation, {}, own_key};
  if (!skip_bucket_check) {
    if (auto r = check_bucket_name(base::trim_unicode_space(*bucket)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return InputDescription{operation, *bucket, own_key};
}

}  // namespace qoz::sdk
