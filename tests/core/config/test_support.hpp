// Helpers shared by the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/config/apply_config.hpp"
#include "core/config/fuse_config_file.hpp"

namespace qoz::fs::testing {

// Reads a TOML text that the test expects to be well formed.
inline FuseConfigFile file_of(std::string_view text) {
  auto file = parse_fuse_config_file(text);
  EXPECT_TRUE(file.has_value()) << text << "\n" << (file ? "" : file.error().message);
  return file ? *std::move(file) : FuseConfigFile{};
}

// Defaults with the file applied.
inline std::expected<FuseConfig, FsError> applied(std::string_view text) {
  FuseConfig config = default_fuse_config();
  auto result = apply_config_file(config, file_of(text));
  if (!result) return std::unexpected(result.error());
  return config;
}

}  // namespace qoz::fs::testing
