#include "core/config/apply_config.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "test_support.hpp"

namespace {

using namespace qoz::fs;
using qoz::fs::testing::applied;

TEST(ApplyConfigFile, AbsentKeysKeepTheDefaults) {
  auto config = applied("");
  ASSERT_TRUE(config);
  const FuseConfig defaults = default_fuse_config();
  EXPECT_EQ(config->part_size, 8 * kMiB);
  EXPECT_EQ(config->max_temp_dir_size, 10 * kGiB);
  EXPECT_EQ(config->open_handle_min_free_buffer_mb, 4 * kMiB);
  EXPECT_EQ(config->file_mode, 0644u);
  EXPECT_EQ(config->hidden_object_prefix, ".fuse_hidden");
  EXPECT_EQ(config->temp_dir, defaults.temp_dir);
  EXPECT_EQ(config->temp_dir.filename(), "qoz-fuse");
  EXPECT_EQ(config->persist_dir, "/opt/tmp/qoz-fuse");
  EXPECT_EQ(config->log_dir, "/var/log/qoz-fuse");
  EXPECT_TRUE(config->compatible_mode);
  EXPECT_TRUE(config->no_writeback_cache);
  EXPECT_EQ(config->disk_file_io_mode, DiskFileIoMode::asio);
  EXPECT_EQ(config->instance_space_cache_ttl, ConfigDuration::from_secs(300));
  EXPECT_FALSE(config->mount_startup_timeout_sec);
}

TEST(ApplyConfigFile, ConvertsUnitsAndDurations) {
  auto config = applied(
      "part_size = 17592186044415\n"
      "max_io_buffer_size = 16\n"
      "open_handle_min_free_buffer_mb = 0\n"
      "max_read_cache_size = 17179869183\n"
      "max_temp_dir_size = 1\n"
      "log_max_file_size_mb = 64\n"
      "attr_ttl = 5\n"
      "qoz_directory_cache_negative_ttl_ms = 1500\n"
      "mount_startup_timeout_sec = 9\n"
      "region = \"\"\n"
      "log_dir = \"rel\"\n");
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->part_size, 17592186044415ULL << 20);
  EXPECT_EQ(config->max_io_buffer_size, 16 * kMiB);
  EXPECT_EQ(config->open_handle_min_free_buffer_mb, 0u);
  EXPECT_EQ(config->max_read_cache_size, 17179869183ULL << 30);
  EXPECT_EQ(config->max_temp_dir_size, kGiB);
  EXPECT_EQ(config->log_max_file_size_mb, 64u);
  EXPECT_EQ(config->attr_ttl, ConfigDuration::from_secs(5));
  EXPECT_EQ(config->qoz_directory_cache_negative_ttl_ms, (ConfigDuration{1, 500000000}));
  EXPECT_EQ(config->mount_startup_timeout_sec, ConfigDuration::from_secs(9));
  EXPECT_EQ(config->region, "");
  EXPECT_EQ(config->log_dir, "rel");
}

TEST(ApplyConfigFile, SizesThatOverflowFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"part_size = 17592186044416",
       "Invalid value for part_size: value in MiB overflows byte quota"},
      {"open_handle_min_free_buffer_mb = 9223372036854775807",
       "Invalid value for open_handle_min_free_buffer_mb: value in MiB overflows byte quota"},
      {"max_temp_dir_size = 17179869184",
       "Invalid value for max_temp_dir_size: value in GiB overflows byte quota"},
      {"max_read_cache_size = 17179869184",
       "Invalid value for max_read_cache_size: value in GiB overflows byte quota"},
  };
  for (const auto& [text, message] : cases) {
    auto config = applied(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error(), FsError::internal(message));
  }
}

TEST(ApplyConfigFile, EnumerationTextsAndTheirFallbacks) {
  auto config = applied(
      "storage_type = \"JOV\"\n"
      "storage_class = \"ia\"\n"
      "write_policy = \"Remote\"\n"
      "seq_write_store = \"MEM\"\n"
      "readdir_mode = \"Stream\"\n"
      "fresh_create_mode = \"Deferred_If_Cached_Absent\"\n"
      "metrics_sdk = \"OFF\"\n"
      "disk_file_io_mode = \"STD\"\n");
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->storage_type, StorageType::jov);
  EXPECT_EQ(config->storage_class, ConfigStorageClass::ia);
  EXPECT_EQ(config->write_policy, WritePolicy::remote);
  EXPECT_EQ(config->seq_write_store, SeqWriteStore::memory);
  EXPECT_EQ(config->readdir_mode, ReaddirMode::stream);
  EXPECT_EQ(config->fresh_create_mode, FreshCreateMode::deferred_if_cached_absent);
  EXPECT_EQ(config->metrics_sdk, MetricsSdk::none);
  EXPECT_EQ(config->disk_file_io_mode, DiskFileIoMode::standard);

  // Unknown texts: storage_type and metrics_sdk fall back with a warning, storage_class and
  // write_policy keep their value.
  FuseConfig base = default_fuse_config();
  base.storage_type = StorageType::jov;
  base.metrics_sdk = MetricsSdk::none;
  base.storage_class = ConfigStorageClass::archive_fr;
  base.write_policy = WritePolicy::remote;
  ASSERT_TRUE(apply_config_file(
      base, qoz::fs::testing::file_of("storage_type = \"s3\"\nmetrics_sdk = \"prom\"\n"
                                      "storage_class = \"GLACIER\"\nwrite_policy = \"fast\"\n")));
  EXPECT_EQ(base.storage_type, StorageType::qoz);
  EXPECT_EQ(base.metrics_sdk, MetricsSdk::kestro);
  EXPECT_EQ(base.storage_class, ConfigStorageClass::archive_fr);
  EXPECT_EQ(base.write_policy, WritePolicy::remote);
}

TEST(ApplyConfigFile, UnknownEnumerationTextsThatFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"fresh_create_mode = \"lazy\"\nreaddir_mode = \"x\"",
       "Unknown fresh_create_mode: lazy (expected 'deferred', 'deferred_if_cached_absent', or "
       "'strict')"},
      {"readdir_mode = \"Tree\"", "Unknown readdir_mode: Tree (expected 'snapshot' or 'stream')"},
      {"seq_write_store = \"ram\"", "Unknown seq_write_store: ram (expected 'disk' or 'memory')"},
      {"disk_file_io_mode = \"mmap\"",
       "Unknown disk_file_io_mode: mmap (expected 'asio' or 'std')"},
  };
  for (const auto& [text, message] : cases) {
    auto config = applied(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error(), FsError::internal(message));
  }
}

TEST(ApplyConfigFile, KeysBeforeAFailureStayApplied) {
  FuseConfig config = default_fuse_config();
  auto result = apply_config_file(
      config, qoz::fs::testing::file_of("region = \"r\"\npart_size = 16\nreaddir_mode = \"x\"\n"
                                        "compatible_mode = false\n"));
  ASSERT_FALSE(result);
  EXPECT_EQ(config.region, "r");
  EXPECT_EQ(config.part_size, 16 * kMiB);
  EXPECT_TRUE(config.compatible_mode);  // after the failing key
}

TEST(ApplyConfigFile, BlankDiagnosticLogFileUnsetsIt) {
  FuseConfig config = default_fuse_config();
  config.diagnostic_request_log_file = "/earlier";
  ASSERT_TRUE(apply_config_file(
      config, qoz::fs::testing::file_of("diagnostic_request_log_file = \"   \"")));
  EXPECT_FALSE(config.diagnostic_request_log_file);
  config.diagnostic_request_log_file = "/earlier";
  ASSERT_TRUE(apply_config_file(
      config, qoz::fs::testing::file_of("diagnostic_request_log_file = \"\u00a0\u3000\"")));
  EXPECT_FALSE(config.diagnostic_request_log_file);
  ASSERT_TRUE(apply_config_file(
      config, qoz::fs::testing::file_of("diagnostic_request_log_file = \" d.log \"")));
  EXPECT_EQ(config.diagnostic_request_log_file, " d.log ");
}

TEST(ApplyConfigFile, ZeroStartupTimeoutMeansNoBound) {
  FuseConfig config = default_fuse_config();
  config.mount_startup_timeout_sec = ConfigDuration::from_secs(3);
  ASSERT_TRUE(
      apply_config_file(config, qoz::fs::testing::file_of("mount_startup_timeout_sec = 0")));
  EXPECT_FALSE(config.mount_startup_timeout_sec);
}

TEST(ApplyConfigFile, WritebackCacheStaysOff) {
  for (std::string_view text : {"compatible_mode = false", "compatible_mode = true", ""}) {
    auto config = applied(text);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->no_writeback_cache) << text;
  }
  EXPECT_FALSE(applied("compatible_mode = false")->compatible_mode);
}

TEST(ApplyConfigFile, PremountRecordIsCheckedAndKept) {
  auto kept = applied(
      "[premount]\nprotocol_version = \"1\"\nvolume_id = \"v\"\n"
      "config_revision = 1\naction = \"wait\"\n");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->premount);
  EXPECT_EQ(kept->premount->volume_id.str(), "v");

  const std::pair<std::string, std::string> refused[] = {
      {"premount = [\"2\", \"v\", 1, \"wait\"]", "unsupported premount configuration protocol"},
      {"premount = [\"1\", \"v\", 1, \"wait\", \"r\"]", "invalid premount wait configuration"},
      {"premount = [\"1\", \"v\", 1, \"switchqozbackend\", \"r\", \"bkt\", \"p\"]",
       "invalid premount switch configuration"},
  };
  for (const auto& [text, reason] : refused) {
    auto config = applied(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error(), FsError::internal("Invalid premount configuration: " + reason));
  }
}

TEST(SizeFromText, ParsesDecimalCountsOnly) {
  EXPECT_EQ(size_from_mib("part_size", "8"), 8 * kMiB);
  EXPECT_EQ(size_from_mib("part_size", "+8"), 8 * kMiB);
  EXPECT_EQ(size_from_gib("max_temp_dir_size", "2"), 2 * kGiB);
  const std::pair<std::string, std::string> cases[] = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"8MiB", "invalid digit found in string"},
      {" 8", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"18446744073709551615", "value in MiB overflows byte quota"},
      {"17592186044416", "value in MiB overflows byte quota"},
  };
  for (const auto& [value, detail] : cases) {
    EXPECT_EQ(size_from_mib("part_size", value).error(), "Invalid value for part_size: " + detail)
        << value;
  }
}

}  // namespace

namespace {

using qoz::base::log::LogCapture;

TEST(ApplyConfigFile, WarningsOfTheConfigTarget) {
  LogCapture capture("warn");
  ASSERT_TRUE(
      applied("storage_type = \"s3\"\nopen_handle_soft_limit_percent = 80\n"
              "metrics_sdk = \"Prom\"\nstorage_class = \"x\"\nwrite_policy = \"y\"\n"));
  const auto events = capture.with_target("qoz_fuse_lite::config");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "Unknown storage_type, defaulting to qoz");
  EXPECT_EQ(events[0].field("value"), "s3");
  EXPECT_EQ(events[1].message,
            "open_handle_soft_limit_percent 已废弃，仅兼容解析，不再限制句柄准入");
  EXPECT_EQ(events[2].message, "Unknown metrics_sdk, defaulting to kestro");
  EXPECT_EQ(events[2].field("value"), "Prom");
  EXPECT_EQ(events[0].level, qoz::base::log::Level::warn);
}

}  // namespace
