// The object-service record tests' view of a failed decode.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "sdk/records/json_reader.hpp"

namespace qoz::sdk::records::test_support {

// The message of a failed decode without its position; a decode that succeeded fails the test.
template <class T>
std::string failure(const Decoded<T>& d) {
  EXPECT_FALSE(d.has_value());
  return d ? std::string() : d.error().message;
}

}  // namespace qoz::sdk::records::test_support
