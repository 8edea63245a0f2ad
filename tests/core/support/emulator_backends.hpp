// The three back ends the real bridge is tested on: qoz-emulator with a flat bucket "bkt" and a
// hierarchical bucket "tree", and the directory-service emulator with the space "i1#s1"; with
// the configurations that point a mount at each (buckets are reached through the loopback
// resolver, no retries, a 64 MiB buffer budget, staging under the test's own folder).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/config/fuse_config.hpp"
#include "emulator/emulator.hpp"
#include "emulator/jov/jov_emulator.hpp"
#include "tests/support/qoz_emulator_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace qoz::fs::testing {

class EmulatorBackendsTest : public ::testing::Test {
 protected:
  explicit EmulatorBackendsTest(std::string_view temp_prefix) : temp_(temp_prefix) {}

  void SetUp() override {
    auto emu = test_support::start_qoz_emulator({"bkt"}, {"tree"});
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    emulator::JovEmulatorOptions jov;
    jov.access_key_id = "AKJOV";
    jov.secret_access_key = "jov-secret";
    jov.region = "cn-beijing";
    jov.instance = "i1";
    jov.space = "s1";
    auto started = emulator::JovEmulator::start(jov);
    ASSERT_TRUE(started) << started.error();
    jov_ = std::move(*started);
  }

  // The object service again, with only "bkt" and its S3 side open, for a test in which another
  // client writes through that side; call from SetUp after this class's SetUp.
  void restart_qoz_with_s3_side() {
    emulator::EmulatorOptions options;
    options.credentials = {{test_support::kQozAccessKeyId, test_support::kQozSecretAccessKey, ""}};
    options.buckets = {"bkt"};
    options.s3_port = 0;
    auto started = emulator::Emulator::start(options);
    ASSERT_TRUE(started) << started.error();
    emu_ = std::move(*started);
  }

  // A mount of `bucket` on qoz-emulator; tests may adjust it further.
  virtual FuseConfig qoz_config(std::string bucket) {
    FuseConfig c = default_fuse_config();
    c.bucket = std::move(bucket);
    c.region = "r1";
    c.endpoint = fmt::format("http://{}:{}", emu_->endpoint_host(), emu_->port());
    c.access_key_id = test_support::kQozAccessKeyId;
    c.secret_access_key = test_support::kQozSecretAccessKey;
    c.temp_dir = temp_.path();
    c.max_io_buffer_size = 64ULL << 20;
    c.metrics_sdk = MetricsSdk::none;
    c.max_nc_threads = 2;
    c.max_retry_count = 0;
    return c;
  }
  // A mount of the space "i1#s1" (the settings of qoz_config otherwise).
  FuseConfig jov_config() {
    FuseConfig c = qoz_config("i1#s1");
    c.storage_type = StorageType::jov;
    c.region = "cn-beijing";
    c.endpoint = jov_->url();
    c.access_key_id = "AKJOV";
    c.secret_access_key = "jov-secret";
    return c;
  }

  test_support::TempDir temp_;
  std::unique_ptr<emulator::Emulator> emu_;
  std::unique_ptr<emulator::JovEmulator> jov_;
};

}  // namespace qoz::fs::testing
