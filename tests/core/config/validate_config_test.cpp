#include "core/config/validate_config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.hpp"

namespace {

using namespace qoz::fs;

FuseConfig valid_config() {
  FuseConfig config = default_fuse_config();
  config.bucket = "bucket";
  config.region = "cn-1";
  config.endpoint = "https://qoz.example";
  config.mountpoint = "Z:";
  return config;
}

std::optional<std::string> failure_of(const FuseConfig& config) {
  auto result = validate_config(config);
  if (result) return std::nullopt;
  EXPECT_TRUE(result.error().is_internal());
  return result.error().text();
}

struct Rule {
  std::string name;
  std::function<void(FuseConfig&)> change;
  std::optional<std::string> failure;  // absent: the change passes
};

TEST(ValidateConfig, RulesAndTheirMessages) {
  const auto wait_record =
      *qoz::fs::testing::file_of("premount = [\"1\", \"v\", 1, \"wait\"]").premount;
  const std::vector<Rule> rules = {
      {"valid", [](FuseConfig&) {}, std::nullopt},
      {"premount before all",
       [&](FuseConfig& c) {
         c.premount = wait_record;
         c.bucket.clear();
       },
       "premount configuration requires the protected premount worker mode"},
      {"bucket",
       [](FuseConfig& c) {
         c.bucket.clear();
         c.region.clear();
       },
       "Bucket name is required"},
      {"region",
       [](FuseConfig& c) {
         c.region.clear();
         c.endpoint.clear();
       },
       "Region is required (use -o region=<region>)"},
      {"endpoint",
       [](FuseConfig& c) {
         c.endpoint.clear();
         c.mountpoint.clear();
       },
       "Endpoint is required (use -o endpoint=<url>)"},
      {"mountpoint", [](FuseConfig& c) { c.mountpoint.clear(); }, "Mount point is required"},
      {"jov instance empty",
       [](FuseConfig& c) {
         c.storage_type = StorageType::jov;
         c.bucket = "#sp";
       },
       "Invalid JOV bucket: instance_id must not be empty"},
      {"jov space empty",
       [](FuseConfig& c) {
         c.storage_type = StorageType::jov;
         c.bucket = "inst#";
       },
       "Invalid JOV bucket: space_id must not be empty"},
      {"jov instance with prefix",
       [](FuseConfig& c) {
         c.storage_type = StorageType::jov;
         c.bucket = "inst";
         c.prefix = "p";
       },
       "JOV instance mount requires prefix to be unset or empty"},
      {"jov instance with empty prefix",
       [](FuseConfig& c) {
         c.storage_type = StorageType::jov;
         c.bucket = "inst";
         c.prefix = "";
       },
       std::nullopt},
      {"jov space with prefix",
       [](FuseConfig& c) {
         c.storage_type = StorageType::jov;
         c.bucket = "inst#sp";
         c.prefix = "p";
       },
       std::nullopt},
      {"qoz bucket with #",
       [](FuseConfig& c) {
         c.bucket = "#";
         c.prefix = "p";
       },
       std::nullopt},
      {"memory store needs compatible off",
       [](FuseConfig& c) {
         c.seq_write_store = SeqWriteStore::memory;
         c.part_size = 0;
       },
       "seq_write_store=memory requires compatible_mode=false"},
      {"part size 4 MiB", [](FuseConfig& c) { c.part_size = 4194304; }, std::nullopt},
      {"part size 5120 MiB and a bit", [](FuseConfig& c) { c.part_size = 5368709120 + kMiB - 1; },
       std::nullopt},
      {"part size below 4 MiB", [](FuseConfig& c) { c.part_size = 4194303; },
       "part_size must be between 4 and 5120 MiB, got 3 MiB"},
      {"part size 5121 MiB", [](FuseConfig& c) { c.part_size = 5121 * kMiB; },
       "part_size must be between 4 and 5120 MiB, got 5121 MiB"},
      {"meta queue 0",
       [](FuseConfig& c) {
         c.meta_queue_capacity = 0;
         c.io_queue_capacity = 0;
       },
       "meta_queue_capacity must be positive and fit the scheduler capacity"},
      {"io queue 2^60", [](FuseConfig& c) { c.io_queue_capacity = 1ULL << 60; },
       "io_queue_capacity must be positive and fit the scheduler capacity"},
      {"queues at the limit",
       [](FuseConfig& c) { c.io_queue_capacity = c.meta_queue_capacity = (1ULL << 60) - 1; },
       std::nullopt},
      {"meta threads",
       [](FuseConfig& c) {
         c.max_meta_threads = 1ULL << 60;
         c.max_io_threads = 1ULL << 60;
       },
       "max_meta_threads exceeds the supported concurrency"},
      {"io threads", [](FuseConfig& c) { c.max_io_threads = 1ULL << 60; },
       "max_io_threads exceeds the supported concurrency"},
      {"zero threads pass",
       [](FuseConfig& c) {
         c.max_io_threads = 0;
         c.max_meta_threads = 0;
       },
       std::nullopt},
      {"hidden prefix",
       [](FuseConfig& c) {
         c.hidden_object_prefix = "a/b";
         c.irp_capacity = 0;
       },
       "hidden_object_prefix must be a nonempty relative prefix within the object key budget"},
      {"soft limit", [](FuseConfig& c) { c.open_handle_soft_limit_percent = 101; },
       "open_handle_soft_limit_percent must be between 0 and 100"},
      {"irp 99", [](FuseConfig& c) { c.irp_capacity = 99; },
       "irp_capacity must be between 100 and 1000"},
      {"irp 1001", [](FuseConfig& c) { c.irp_capacity = 1001; },
       "irp_capacity must be between 100 and 1000"},
      {"irp 100", [](FuseConfig& c) { c.irp_capacity = 100; }, std::nullopt},
      {"memory part 20 MiB",
       [](FuseConfig& c) {
         c.seq_write_store = SeqWriteStore::memory;
         c.compatible_mode = false;
         c.part_size = 20 * kMiB;
       },
       std::nullopt},
      {"memory part 21 MiB",
       [](FuseConfig& c) {
         c.seq_write_store = SeqWriteStore::memory;
         c.compatible_mode = false;
         c.part_size = 21 * kMiB;
       },
       "seq_write_store=memory requires part_size <= 20 MiB, got 21 MiB"},
      {"memory buffer too small",
       [](FuseConfig& c) {
         c.seq_write_store = SeqWriteStore::memory;
         c.compatible_mode = false;
         c.part_size = 18 * kMiB;
         c.max_io_buffer_size = 16 * kMiB;
       },
       "seq_write_store=memory requires max_io_buffer_size >= 20 MiB for part_size=18 MiB"},
      {"memory buffer sized from memory",
       [](FuseConfig& c) {
         c.seq_write_store = SeqWriteStore::memory;
         c.compatible_mode = false;
         c.part_size = 18 * kMiB;
         c.max_io_buffer_size = 0;
       },
       std::nullopt},
      {"memory buffer floor of 10 MiB",
       [](FuseConfig& c) {
         c.seq_write_store = SeqWriteStore::memory;
         c.compatible_mode = false;
         c.part_size = 8 * kMiB;
         c.max_io_buffer_size = 1;
       },
       std::nullopt},
      {"log size 0",
       [](FuseConfig& c) {
         c.log_max_file_size_mb = 0;
         c.log_max_file_number = 0;
       },
       "log_max_file_size_mb must be between 1 and 4096 MiB, got 0 MiB"},
      {"log size 4097", [](FuseConfig& c) { c.log_max_file_size_mb = 4097; },
       "log_max_file_size_mb must be between 1 and 4096 MiB, got 4097 MiB"},
      {"log number 10001", [](FuseConfig& c) { c.log_max_file_number = 10001; },
       "log_max_file_number must be between 1 and 10000, got 10001"},
      {"log bounds",
       [](FuseConfig& c) {
         c.log_max_file_size_mb = 4096;
         c.log_max_file_number = 10000;
       },
       std::nullopt},
  };
  for (const auto& rule : rules) {
    FuseConfig config = valid_config();
    rule.change(config);
    EXPECT_EQ(failure_of(config), rule.failure) << rule.name;
  }
}

TEST(ValidateConfig, DefaultsAloneAreRefusedForTheirEmptyRegion) {
  FuseConfig config = default_fuse_config();
  config.bucket = "b";
  config.mountpoint = "Z:";
  EXPECT_EQ(failure_of(config), "Region is required (use -o region=<region>)");
}

TEST(SplitInstanceSpace, CutsAtTheFirstHash) {
  FuseConfig config = default_fuse_config();
  config.bucket = "inst#sp#x";
  EXPECT_EQ(split_instance_space(config)->index(), 0u);  // qoz: not applicable
  config.storage_type = StorageType::jov;
  EXPECT_EQ(std::get<InstanceSpace>(*split_instance_space(config)),
            (InstanceSpace{"inst", "sp#x"}));
  config.bucket = "inst";
  EXPECT_EQ(std::get<InstanceSpace>(*split_instance_space(config)),
            (InstanceSpace{"inst", std::nullopt}));
  config.bucket = "";
  EXPECT_EQ(split_instance_space(config).error(),
            "Invalid JOV bucket: instance_id must not be empty");
}

TEST(HiddenObjectPrefix, AcceptsOneRelativeName) {
  for (std::string ok :
       {std::string(".fuse_hidden"), std::string(".fuse_hidden/"),
        fmt::format("{}/", std::string(1007, 'h')), std::string(1008, 'h'), std::string("...")}) {
    EXPECT_TRUE(check_hidden_object_prefix(ok)) << ok;
  }
  for (std::string bad : {std::string(""), std::string("/x"), std::string("/"), std::string("a/b"),
                          std::string("a//"), std::string("."), std::string("../"),
                          std::string("a\\b"), std::string("a\0b", 3), std::string(1009, 'h'),
                          fmt::format("{}/", std::string(1008, 'h'))}) {
    EXPECT_FALSE(check_hidden_object_prefix(bad)) << bad;
  }
}

}  // namespace
