#include "core/config/mount_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "base/log_capture.hpp"

namespace {

using namespace qoz::fs;
using qoz::platform::IoError;
using qoz::platform::IoErrorKind;

constexpr std::string_view kRequired = "region = \"cn-1\"\nendpoint = \"https://qoz.example\"\n";

std::string with_required(std::string_view extra) { return fmt::format("{}{}", kRequired, extra); }

std::string line_error(int line) {
  return fmt::format("配置文件第 {} 行附近的 TOML 格式或字段类型无效，请检查配置", line);
}

class LoadMountConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qoz-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    env_.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars_.find(std::string(name));
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    env_.identity = [this]() -> std::expected<std::pair<std::uint32_t, std::uint32_t>, IoError> {
      if (identity_failure_) return std::unexpected(*identity_failure_);
      return std::pair{1234u, 567u};
    };
    env_.current_dir = [this]() -> std::expected<std::filesystem::path, IoError> {
      if (!cwd_) return std::unexpected(IoError::from_errno(ENOENT));
      return *cwd_;
    };
    vars_["LOCALAPPDATA"] = "/appdata";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(std::string_view text) {
    const auto path = dir_ / fmt::format("config-{}.toml", files_++);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  MountArgs args(std::optional<std::string_view> text, std::optional<std::string> options = {}) {
    MountArgs a;
    a.source = MountSource{"bucket", "dir"};
    a.mountpoint = "Z:";
    if (text) a.config = write(*text);
    a.options = std::move(options);
    return a;
  }

  std::expected<FuseConfig, MountConfigError> load(const MountArgs& a) {
    return load_mount_config(a, env_);
  }

  std::filesystem::path dir_;
  int files_ = 0;
  std::map<std::string, std::string> vars_;
  std::optional<IoError> identity_failure_;
  std::optional<std::filesystem::path> cwd_ = "/work/dir";
  MountConfigEnvironment env_;
};

TEST_F(LoadMountConfig, BuildsFromSourceDriveIdentityAndOptions) {
  auto config = load(args(std::nullopt, "region=cn-1,endpoint=https://e"));
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->bucket, "bucket");
  EXPECT_EQ(config->prefix, "dir");
  EXPECT_EQ(config->mountpoint, "Z:");
  EXPECT_EQ(config->uid, 1234u);
  EXPECT_EQ(config->gid, 567u);
  EXPECT_EQ(config->log_dir, std::filesystem::path("/appdata/QozFsp/logs/Z"));
  EXPECT_EQ(config->region, "cn-1");
}

TEST_F(LoadMountConfig, AnEmptyFileIsLikeNoFile) {
  auto without = load(args(std::nullopt, "region=r,endpoint=e"));
  auto with_empty = load(args("", "region=r,endpoint=e"));
  auto with_comment = load(args("# nothing\n", "region=r,endpoint=e"));
  ASSERT_TRUE(without && with_empty && with_comment);
  EXPECT_EQ(without->log_dir, with_empty->log_dir);
  EXPECT_EQ(without->uid, with_comment->uid);
  EXPECT_EQ(without->part_size, with_empty->part_size);
}

TEST_F(LoadMountConfig, FaultyFilesReportOnlyTheirLine) {
  const std::pair<std::string, int> cases[] = {
      {"a = 1\nb = 2\nc = = 3\n", 3},
      {"a = 1\r\nb = 2\r\nc = = 3\r\n", 3},
      {"= 1\n", 1},
      {"region = \"r\"\r\n\r\nuid = \"me\"\r\n", 3},
      {"[premount]\nprotocol_version = \"1\"\n", 1},
      {"x = 1\n[premount]\nprotocol_version = \"1\"\nvolume_id = \"v\"\n"
       "config_revision = 1\naction = \"Wait\"\n",
       6},
  };
  for (const auto& [text, line] : cases) {
    auto config = load(args(text));
    ASSERT_FALSE(config) << text;
    ASSERT_TRUE(config.error().io());
    EXPECT_EQ(config.error().io()->kind(), IoErrorKind::invalid_input);
    EXPECT_EQ(config.error().display(), line_error(line)) << text;
  }
}

TEST_F(LoadMountConfig, DriveIsRequiredBeforeSourceAndAfterTheFile) {
  MountArgs a = args(std::nullopt);
  a.mountpoint.reset();
  a.source.reset();
  EXPECT_EQ(load(a).error().display(), "缺少 MOUNTPOINT 盘符");
  a.mountpoint = "Z:";
  EXPECT_EQ(load(a).error().display(), "缺少 SOURCE 挂载源");
  MountArgs broken = args("a = \n");
  broken.mountpoint.reset();
  EXPECT_EQ(load(broken).error().display(), line_error(1));
}

TEST_F(LoadMountConfig, FileReadingErrors) {
  MountArgs missing = args(std::nullopt);
  missing.config = dir_ / "absent.toml";
  auto config = load(missing);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().io()->raw_os_error(), ENOENT);

  MountArgs folder = args(std::nullopt);
  folder.config = dir_;
  auto is_folder = load(folder);
  ASSERT_FALSE(is_folder);
  EXPECT_EQ(is_folder.error().io()->raw_os_error(), EISDIR);

  auto latin1 = load(args("region = \"caf\xe9\"\n"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().io()->kind(), IoErrorKind::invalid_data);
}

TEST_F(LoadMountConfig, DefaultLogFolderFollowsTheApplicationDataFolder) {
  vars_.erase("LOCALAPPDATA");
  auto in_temp = load(args(kRequired));
  ASSERT_TRUE(in_temp) << in_temp.error().display();
  EXPECT_EQ(in_temp->log_dir, qoz::platform::win::system_temp_dir() / "QozFsp" / "logs" / "Z");

  vars_["LOCALAPPDATA"] = "";
  auto relative = load(args(kRequired));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->log_dir, std::filesystem::path("/work/dir/QozFsp/logs/Z"));
}

TEST_F(LoadMountConfig, LogFolderOfTheFileIsMadeAbsolute) {
  auto relative = load(args(with_required("log_dir = \"mylogs\"\n")));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->log_dir, std::filesystem::path("/work/dir/mylogs"));
  auto absolute = load(args(with_required("log_dir = \"/var/qoz\"\n")));
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->log_dir, std::filesystem::path("/var/qoz"));

  cwd_.reset();
  auto no_cwd = load(args(with_required("log_dir = \"mylogs\"\n")));
  ASSERT_FALSE(no_cwd);
  EXPECT_EQ(no_cwd.error().io()->raw_os_error(), ENOENT);
}

TEST_F(LoadMountConfig, FileOverridesIdentityAndOptionsOverrideTheFile) {
  auto from_file = load(args(with_required("uid = 0\n")));
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->uid, 0u);
  EXPECT_EQ(from_file->gid, 567u);
  auto from_options = load(args(with_required("uid = 0\n"), "uid=42,gid=43"));
  ASSERT_TRUE(from_options);
  EXPECT_EQ(from_options->uid, 42u);
  EXPECT_EQ(from_options->gid, 43u);
}

TEST_F(LoadMountConfig, ErrorsOfTheLaterStepsPassThrough) {
  identity_failure_ = IoError::other("Windows 身份不能可靠转换为数字 ID，NTSTATUS=0xc0000078");
  EXPECT_EQ(load(args(kRequired)).error().display(),
            "Windows 身份不能可靠转换为数字 ID，NTSTATUS=0xc0000078");
  identity_failure_.reset();

  auto bad_value = load(args("readdir_mode = \"tree\"\n"));
  ASSERT_FALSE(bad_value);
  ASSERT_TRUE(bad_value.error().fs());
  EXPECT_EQ(bad_value.error().display(),
            "internal error: Unknown readdir_mode: tree (expected 'snapshot' or 'stream')");

  EXPECT_EQ(load(args(kRequired, "bogus")).error().display(),
            "Windows 不支持第 1 个 -o 选项，或该选项缺少 '=值'，请检查名称和平台适用范围");
  EXPECT_EQ(load(args(std::nullopt)).error().display(),
            "internal error: Region is required (use -o region=<region>)");
  EXPECT_EQ(load(args(with_required("[premount]\nprotocol_version = \"1\"\nvolume_id = \"v\"\n"
                                    "config_revision = 1\naction = \"wait\"\n")))
                .error()
                .display(),
            "internal error: premount configuration requires the protected premount worker mode");
}

TEST_F(LoadMountConfig, SecretsNeverReachLogsOrErrors) {
  qoz::base::log::LogCapture capture("trace");
  const std::string secrets =
      "secret_access_key = \"SECRET-ONE\"\nsecurity_token = \"TOKEN-TWO\"\n"
      "qoz_sse_c_key = \"KEY-THREE\"\nstorage_type = \"odd\"\n";
  auto config = load(
      args(with_required(secrets), "secret_access_key=SECRET-FOUR,qoz_sse_c_key=KEY-FIVE,uid=x"));
  ASSERT_FALSE(config);
  for (std::string_view secret :
       {"SECRET-ONE", "TOKEN-TWO", "KEY-THREE", "SECRET-FOUR", "KEY-FIVE"}) {
    EXPECT_FALSE(capture.contains(secret)) << secret;
    EXPECT_EQ(config.error().display().find(secret), std::string::npos) << secret;
  }
  auto loaded = load(args(with_required(secrets), "secret_access_key=SECRET-FOUR"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->secret_access_key, "SECRET-FOUR");
  EXPECT_EQ(loaded->security_token, "TOKEN-TWO");
}

}  // namespace
