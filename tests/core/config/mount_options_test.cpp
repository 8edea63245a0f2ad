#include "core/config/mount_options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/log_capture.hpp"
#include "core/config/fuse_config_file.hpp"

namespace {

using namespace qoz::fs;

constexpr std::string_view kBadValue = "-o 挂载选项的值无效，请检查类型、单位和范围";

std::string refused_item(int n) {
  return fmt::format("Windows 不支持第 {} 个 -o 选项，或该选项缺少 '=值'，请检查名称和平台适用范围",
                     n);
}

std::expected<FuseConfig, qoz::platform::IoError> filtered(
    std::string_view options, FuseConfig config = default_fuse_config()) {
  auto result = filter_windows_options(config, options);
  if (!result) return std::unexpected(result.error());
  return config;
}

TEST(WindowsOptions, AdmitsEveryFileKeyButTheUnixOnes) {
  const std::set<std::string_view> file_only = {"ro",
                                                "open_handle_soft_limit_percent",
                                                "persist_dir",
                                                "log_file",
                                                "watchdog_log_level",
                                                "diagnostic_mode",
                                                "diagnostic_request_log_file",
                                                "allow_other",
                                                "auto_unmount",
                                                "kernel_attr_ttl",
                                                "kernel_entry_ttl",
                                                "max_background",
                                                "max_readahead",
                                                "max_write",
                                                "pprof_port",
                                                "premount"};
  int admitted = 0;
#define QOZ_CHECK_KEY(key, type)                                             \
  EXPECT_EQ(is_windows_option_key(#key), !file_only.contains(#key)) << #key; \
  admitted += is_windows_option_key(#key) ? 1 : 0;
  QOZ_FUSE_CONFIG_FILE_KEYS(QOZ_CHECK_KEY)
#undef QOZ_CHECK_KEY
  EXPECT_EQ(admitted, 69);
  EXPECT_FALSE(is_windows_option_key("premount"));
  EXPECT_FALSE(is_windows_option_key("Region"));
}

TEST(WindowsOptions, RefusesItemsByTheirNumber) {
  const std::pair<std::string, int> cases[] = {
      {"allow_other", 1},
      {"a=1,,b=2", 1},
      {"region=x,,bogus", 3},
      {"region=x,ro,auto_unmount", 3},
      {"region=x,pprof_port=1", 2},
      {"region=x,premount=1", 2},
      {"region=x, ,max_write=4", 3},
      {"region=x,=1", 2},
      {"region=x,Ro", 2},
      {"region=x,", 0},  // a trailing empty item is skipped
  };
  for (const auto& [options, item] : cases) {
    FuseConfig before = default_fuse_config();
    auto result = filtered(options, before);
    if (item == 0) {
      EXPECT_TRUE(result) << options;
      continue;
    }
    ASSERT_FALSE(result) << options;
    EXPECT_EQ(result.error().kind(), qoz::platform::IoErrorKind::invalid_input);
    EXPECT_EQ(result.error().display(), refused_item(item)) << options;
  }
}

TEST(WindowsOptions, NothingIsAppliedWhenAnItemIsRefused) {
  FuseConfig config = default_fuse_config();
  ASSERT_FALSE(filter_windows_options(config, "region=x,bogus"));
  EXPECT_EQ(config.region, "");
}

TEST(WindowsOptions, BareFlagsInOrder) {
  EXPECT_TRUE(filtered("rw,ro")->ro);
  EXPECT_FALSE(filtered("ro,rw")->ro);
  FuseConfig off = default_fuse_config();
  off.compatible_mode = false;
  EXPECT_TRUE(filtered("compatible_mode", off)->compatible_mode);
}

TEST(WindowsOptions, QuotesAndSpacesAroundKeysAndValues) {
  auto config = filtered(" region = \"cn-x\" , \"endpoint\"=\"https://e\",qoz_sse=a=b");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->region, "cn-x");
  EXPECT_EQ(config->endpoint, "https://e");
  EXPECT_EQ(config->qoz_sse, "a=b");
}

TEST(WindowsOptions, UnicodeSpacesAreTrimmedLikeAsciiOnes) {
  // An ideographic space (typed by a Chinese input method) and a no-break space.
  auto config = filtered("region=\u3000cn-x\u00a0,\u3000ro,\u2003");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->region, "cn-x");
  EXPECT_TRUE(config->ro);
  // A character that only shares leading bytes with a space is kept.
  config = filtered("region=\u3001x");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->region, "\u3001x");
}

TEST(WindowsOptions, ConversionFailuresBecomeOneMessage) {
  for (std::string_view options :
       {"part_size=8MiB", "uid=-1", "qoz_allow_delete=True", "storage_type=s3", "file_mode=8",
        "metrics_sdk=prom", "write_policy=fast", "storage_class=GLACIER"}) {
    auto result = filtered(options);
    ASSERT_FALSE(result) << options;
    EXPECT_EQ(result.error().display(), kBadValue) << options;
  }
  // Items before the failing one stay applied.
  FuseConfig config = default_fuse_config();
  ASSERT_FALSE(filter_windows_options(config, "region=r,uid=x,endpoint=e"));
  EXPECT_EQ(config.region, "r");
  EXPECT_EQ(config.endpoint, "");
}

TEST(WindowsOptions, ValuesAreConvertedPerKey) {
  auto config = filtered(
      "compatible_mode=false,file_mode=0644,dir_mode=700,mount_startup_timeout_sec=0,"
      "part_size=+16,max_temp_dir_size=2,uid=0,max_nc_threads=4,max_io_threads=8,"
      "random_write_flush_interval=-3,attr_ttl=7,qoz_directory_cache_negative_ttl_ms=2500,"
      "storage_type=JOV,seq_write_store=mem,fresh_create_mode=STRICT,disk_file_io_mode=Std,"
      "secret_access_key=,log_dir=logs,read_cache_dir=/cache,enable_verify_ssl=false");
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_FALSE(config->compatible_mode);
  EXPECT_TRUE(config->no_writeback_cache);
  EXPECT_EQ(config->file_mode, 420u);
  EXPECT_EQ(config->dir_mode, 0700u);
  EXPECT_FALSE(config->mount_startup_timeout_sec);
  EXPECT_EQ(config->part_size, 16 * kMiB);
  EXPECT_EQ(config->max_temp_dir_size, 2 * kGiB);
  EXPECT_EQ(config->uid, 0u);
  EXPECT_EQ(config->max_nc_threads, 4u);
  EXPECT_EQ(config->max_io_threads, 8u);
  EXPECT_EQ(config->random_write_flush_interval, -3);
  EXPECT_EQ(config->attr_ttl, ConfigDuration::from_secs(7));
  EXPECT_EQ(config->qoz_directory_cache_negative_ttl_ms, (ConfigDuration{2, 500000000}));
  EXPECT_EQ(config->storage_type, StorageType::jov);
  EXPECT_EQ(config->seq_write_store, SeqWriteStore::memory);
  EXPECT_EQ(config->fresh_create_mode, FreshCreateMode::strict);
  EXPECT_EQ(config->disk_file_io_mode, DiskFileIoMode::standard);
  EXPECT_EQ(config->secret_access_key, "");
  EXPECT_EQ(config->log_dir, "logs");
  EXPECT_EQ(config->read_cache_dir, "/cache");
  EXPECT_FALSE(config->enable_verify_ssl);
}

TEST(WindowsOptions, EmptyListsChangeNothing) {
  for (std::string_view options : {"", " , ,", ","}) {
    auto config = filtered(options);
    ASSERT_TRUE(config) << options;
    EXPECT_EQ(config->region, "");
    EXPECT_TRUE(config->no_writeback_cache);
  }
}

TEST(MountOption, ParseErrorsNameTheKey) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"uid", "", "Invalid value for uid: cannot parse integer from empty string"},
      {"uid", "+", "Invalid value for uid: invalid digit found in string"},
      {"uid", "-1", "Invalid value for uid: invalid digit found in string"},
      {"uid", "4294967296", "Invalid value for uid: number too large to fit in target type"},
      {"max_background", "65536",
       "Invalid value for max_background: number too large to fit in target type"},
      {"max_open_disk_files", "-9223372036854775809",
       "Invalid value for max_open_disk_files: number too small to fit in target type"},
      {"max_open_disk_files", "-",
       "Invalid value for max_open_disk_files: invalid digit found in string"},
      {"max_open_disk_files", "-+5",
       "Invalid value for max_open_disk_files: invalid digit found in string"},
      {"random_write_flush_interval", "++5",
       "Invalid value for random_write_flush_interval: invalid digit found in string"},
      {"file_mode", "8", "Invalid value for file_mode: invalid digit found in string"},
      {"file_mode", "0o644", "Invalid value for file_mode: invalid digit found in string"},
      {"log_rotate_daily", "True",
       "Invalid value for log_rotate_daily: provided string was not `true` or `false`"},
      {"storage_type", "s3", "Unknown storage_type: s3 (expected 'qoz' or 'jov')"},
      {"storage_class", "cold", "Unknown storage_class: cold"},
      {"write_policy", "fast", "Unknown write_policy: fast"},
      {"metrics_sdk", "prom", "Unknown metrics_sdk: prom (expected 'kestro' or 'none')"},
      {"readdir_mode", "x", "Unknown readdir_mode: x (expected 'snapshot' or 'stream')"},
      {"disk_file_io_mode", "x", "Unknown disk_file_io_mode: x (expected 'asio' or 'std')"},
      {"max_temp_dir_size", "17179869184",
       "Invalid value for max_temp_dir_size: value in GiB overflows byte quota"},
  };
  for (const auto& [key, value, message] : cases) {
    FuseConfig config = default_fuse_config();
    auto result = apply_mount_option(config, key, value);
    ASSERT_FALSE(result) << key << "=" << value;
    EXPECT_EQ(result.error(), message);
  }
}

TEST(MountOption, KeysOnlyTheFileOrUnixMountsSet) {
  FuseConfig config = default_fuse_config();
  ASSERT_TRUE(apply_mount_option(config, "pprof_port", "AUTO"));
  EXPECT_EQ(config.pprof_port, -1);
  ASSERT_TRUE(apply_mount_option(config, "max_background", "+12"));
  EXPECT_EQ(config.max_background, 12u);
  ASSERT_TRUE(apply_mount_option(config, "diagnostic_request_log_file", " "));
  EXPECT_FALSE(config.diagnostic_request_log_file);
  ASSERT_TRUE(apply_mount_option(config, "no_such_key", "1"));  // logged and ignored
  ASSERT_TRUE(parse_mount_options(config, "allow_other,auto_unmount,mystery_flag"));
  EXPECT_TRUE(config.auto_unmount);
}

}  // namespace

namespace {

using qoz::base::log::LogCapture;

TEST(MountOption, UnknownItemsAreLoggedWithoutSecrets) {
  LogCapture capture("warn");
  FuseConfig config = default_fuse_config();
  ASSERT_TRUE(parse_mount_options(config,
                                  "mystery_flag,colour=blue,secret_acces_key=S3CR3T,"
                                  "open_handle_soft_limit_percent=10"));
  const auto events = capture.with_target("qoz_fuse_lite::config");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, "Unknown boolean mount option, ignoring");
  EXPECT_EQ(events[0].field("option"), "mystery_flag");
  EXPECT_EQ(events[1].message, "Unknown mount option, ignoring");
  EXPECT_EQ(events[1].field("key"), "colour");
  EXPECT_EQ(events[1].field("value"), "blue");
  EXPECT_EQ(events[2].field("key"), "secret_acces_key");
  EXPECT_FALSE(capture.contains("S3CR3T"));
  EXPECT_EQ(events[3].message,
            "open_handle_soft_limit_percent 已废弃，仅兼容解析，不再限制句柄准入");
  EXPECT_EQ(config.open_handle_soft_limit_percent, 10u);
}

}  // namespace

namespace {

std::string option_value(std::string_view key, std::string_view type) {
  static const std::map<std::string_view, std::string_view> enumerations = {
      {"storage_type", "jov"},      {"storage_class", "IA"},        {"seq_write_store", "disk"},
      {"readdir_mode", "snapshot"}, {"write_policy", "remote"},     {"metrics_sdk", "none"},
      {"disk_file_io_mode", "std"}, {"fresh_create_mode", "strict"}};
  if (auto it = enumerations.find(key); it != enumerations.end()) return std::string(it->second);
  if (type == "text") return "x";
  if (type == "boolean") return "true";
  return "1";
}

TEST(MountOption, KnowsEveryFileKeyExceptFlagsAndPremount) {
  const std::set<std::string_view> not_options = {"ro", "allow_other", "auto_unmount"};
  int known = 0;
#define QOZ_CHECK_OPTION(key, type)                                                   \
  {                                                                                   \
    LogCapture capture("warn");                                                       \
    FuseConfig config = default_fuse_config();                                        \
    EXPECT_TRUE(apply_mount_option(config, #key, option_value(#key, #type))) << #key; \
    const bool unknown = capture.contains("Unknown mount option");                    \
    EXPECT_EQ(unknown, not_options.contains(#key)) << #key;                           \
    known += unknown ? 0 : 1;                                                         \
  }
  QOZ_FUSE_CONFIG_FILE_KEYS(QOZ_CHECK_OPTION)
#undef QOZ_CHECK_OPTION
  EXPECT_EQ(known, 81);
  LogCapture capture("warn");
  FuseConfig config = default_fuse_config();
  EXPECT_TRUE(apply_mount_option(config, "premount", "x"));
  EXPECT_TRUE(capture.contains("Unknown mount option"));
}

}  // namespace
