#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/virtual_clock.hpp"
#include "core/credentials/credential_file.hpp"
#include "core/credentials/credential_watcher.hpp"

namespace qoz::fs {
namespace {

using namespace std::chrono_literals;

TEST(CredentialFile, ParsesJsonAndToml) {
  struct Case {
    std::string text;
    std::string ak, sk;
    std::optional<std::string> token;
  } ok[] = {
      {R"({"AK":"a1","SK":"s1","SessionToken":"t1"})", "a1", "s1", "t1"},
      {"\n\n  {\"AccessKeyId\": \"  a2  \", \"sk\": \"s2\", \"Other\": [1, {\"x\": null}]}\n\n", "  a2  ", "s2", std::nullopt},
      {"AccessKeyId = \"a3\"\nSecretAccessKey = \"s3\"\nExpiration = \"soon\"\n", "a3", "s3", std::nullopt},
      {R"({"ak":"a4","sk":"s4","security_token":null})", "a4", "s4", std::nullopt},
  };
  for (const auto& c : ok) {
    auto parsed = parse_credential_content(c.text);
    ASSERT_TRUE(parsed) << c.text << " -> " << parsed.error();
    EXPECT_EQ(parsed->access_key_id, c.ak);
    EXPECT_EQ(parsed->secret_access_key, c.sk);
    EXPECT_EQ(parsed->security_token, c.token);
  }
  EXPECT_EQ(normalize_credentials(*parse_credential_content(ok[1].text)).access_key_id, "a2");
}

TEST(CredentialFile, RefusalsNameTheFieldAndNeverQuoteTheFile) {
  struct Case {
    std::string text;
    std::string expect_in_error;
    bool whole = false;  // the error is exactly expect_in_error
  } bad[] = {
      {"", "credential file is empty"},
      {" \n\t ", "credential file is empty"},
      {"[creds]\nAccessKeyId = \"a\"\nSecretAccessKey = \"s\"\n", "missing field `access_key_id`"},
      {R"({"ak":"a","access_key_id":"b","sk":"s"})", "duplicate field `access_key_id`"},
      {R"({"ACCESS_KEY_ID":"a","sk":"s"})", "missing field `access_key_id`"},
      {R"({"ak":"a","sk":"s"})" "\nmore", "failed to parse JSON credential"},
      {"\xEF\xBB\xBF{\"ak\":\"a\",\"sk\":\"s\"}", "failed to parse TOML credential"},
      {R"({"ak":"a","sk":5})", "failed to parse JSON credential"},
      {R"({"ak":null,"sk":"s"})", "failed to parse JSON credential"},
      {R"({"ak":"a","sk":123456})", "invalid type: integer, expected a string"},
      {R"({"ak":"a","sk":"s","expiration":-123456.5e3})", "invalid type: floating point, expected a string"},
      {R"({"ak":true,"sk":"s"})", "invalid type: boolean, expected a string"},
      {"ak = \"a\"\nsk = 5\n", "invalid type"},
      {"ak = \"a\"\nsk = 123456\n", "invalid type: integer, expected a string"},
      {"ak = \"a\"\nsk = 123456x\n", "line 2"},
      {"ak = \"a\"\nsk = 99999999999999999999123456\n", "line 2"},
      {"ak = \"a\"\nsk = \"TOPSECRETVALUE\" junk\n", "line 2"},
      // The reader's clause naming what it met is left out whole, with no word left hanging.
      {"ak = \"a\"\nsk = 12SECRET34\n",
       "failed to parse TOML credential: Error while parsing floating-point: expected decimal digit at line 2 column 8",
       true},
      {"ak = \"a\"\nsk = 1979-05-27T07:75:00\n",
       "failed to parse TOML credential: Error while parsing time: expected minute between 0 and 59 (inclusive) "
       "at line 2 column 22",
       true},
      {"ak = \"a\"\nSECRET\nx = 1\n",
       "failed to parse TOML credential: Error while parsing key-value pair at line 2 column 7", true},
  };
  for (const auto& c : bad) {
    auto parsed = parse_credential_content(c.text);
    ASSERT_FALSE(parsed) << c.text;
    if (c.whole) {
      EXPECT_EQ(parsed.error(), c.expect_in_error);
    } else {
      EXPECT_NE(parsed.error().find(c.expect_in_error), std::string::npos) << parsed.error();
    }
    EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("75"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("junk"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("123456"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("true"), std::string::npos) << parsed.error();
  }
}

TEST(CredentialFile, NormaliseValidateCompare) {
  CredentialFile f{" ak ", " sk ", "   ", "x"};
  EXPECT_FALSE(normalize_credentials(f).security_token);
  EXPECT_FALSE(validate_credentials(f));
  EXPECT_EQ(validate_credentials(CredentialFile{"  ", "", {}, {}}), "access_key_id is empty");
  EXPECT_EQ(validate_credentials(CredentialFile{"a", " ", {}, {}}), "secret_access_key is empty");
  EXPECT_TRUE(credentials_equal(CredentialFile{"a", "s", "t", "2020"}, CredentialFile{" a", "s ", "t", {}}));
  EXPECT_FALSE(credentials_equal(CredentialFile{"a", "s", "t", {}}, CredentialFile{"a", "s", {}, {}}));
}

struct TempDir {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qoz-cred-" + std::to_string(::getpid()) + "-" +
                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { std::filesystem::create_directories(dir); }
  ~TempDir() { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name) const { return (dir / name).string(); }
};

// Writes the file with owner-only permissions and a chosen modification time.
void write_file(const std::string& path, const std::string& text, std::int64_t mtime_sec,
                mode_t mode = 0600) {
  { std::ofstream(path, std::ios::trunc) << text; }
  ::chmod(path.c_str(), mode);
  timespec times[2] = {{mtime_sec, 0}, {mtime_sec, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(CredentialFile, StartUpLoad) {
  TempDir tmp;
  const auto path = tmp.file("creds.json");
  EXPECT_EQ(load_initial_credentials(path).error(), "credential file not found at startup: '" + path + "'");
  std::filesystem::create_directory(tmp.file("folder"));
  EXPECT_NE(load_initial_credentials(tmp.file("folder")).error().find("failed to read credential file"),
            std::string::npos);
  write_file(path, R"({"AK":" AKIDEXAMPLE1234567 ","SK":"s"})", 1700000000);
  auto loaded = load_initial_credentials(path).value();
  EXPECT_EQ(loaded.normalized.access_key_id, "AKIDEXAMPLE1234567");
  EXPECT_EQ(loaded.snapshot.modified, base::filetime_from_unix(1700000000, 0));
  EXPECT_FALSE(loaded.snapshot.changed_during_read);
}

struct FakeClient : bridge::CredentialClient {
  std::mutex mutex;
  std::vector<NormalizedCredentials> calls;
  bool refuse = false;
  boost::asio::awaitable<std::expected<void, std::string>> refresh_credential(
      std::string ak, std::string sk, std::optional<std::string> token) override {
    std::lock_guard lock(mutex);
    calls.push_back({ak, sk, token});
    if (refuse) co_return std::unexpected(std::string("refused"));
    co_return std::expected<void, std::string>{};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

struct WatcherFixture : ::testing::Test {
  // The runtime outlives the clock: a sleeper still parked when the clock goes is failed onto the
  // runtime's executor, which must still exist then.
  base::Runtime runtime{{.worker_threads = 1, .name = "cw"}};
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  base::log::LogCapture capture{"debug"};
  TempDir tmp;
  std::string path = tmp.file("creds.toml");
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  base::JoinHandle<void> watcher;

  void start(std::uint64_t interval) {
    auto loaded = load_initial_credentials(path).value();
    watcher = spawn_credential_watcher(runtime.executor(), client, {path, interval}, loaded.snapshot);
    ASSERT_TRUE(vclock.wait_for_sleepers(1));  // first tick done, waiting for the next
  }
  // Runs one tick that reloads: the tick, the debounce, back to waiting.
  void reload_tick(std::chrono::seconds interval) {
    vclock.advance(interval);
    ASSERT_TRUE(vclock.wait_for_sleepers(1));  // debounce
    vclock.advance(500ms);
    ASSERT_TRUE(vclock.wait_for_sleepers(1));  // next tick
  }
  void TearDown() override {
    watcher.abort();
    (void)watcher.join_blocking();
  }
};

TEST_F(WatcherFixture, ReloadsChangedFileAndNeverLogsSecrets) {
  write_file(path, "ak = \"AKIDEXAMPLE1234567\"\nsk = \"SECRETKEY1\"\n", 1700000000);
  start(0);  // below the minimum: 5 seconds
  EXPECT_EQ(client->count(), 0u);
  write_file(path, "ak = \"AKIDEXAMPLE7654321\"\nsk = \"SECRETKEY2\"\nsts_token = \"TOKEN2\"\n", 1700000100);
  reload_tick(5s);
  ASSERT_EQ(client->count(), 1u);
  EXPECT_EQ(client->calls[0].access_key_id, "AKIDEXAMPLE7654321");
  EXPECT_EQ(client->calls[0].security_token, "TOKEN2");
  EXPECT_TRUE(capture.contains("credentials refreshed successfully"));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("SECRETKEY"), std::string::npos) << line;
    EXPECT_EQ(line.find("TOKEN2"), std::string::npos) << line;
    EXPECT_EQ(line.find("AKIDEXAMPLE7654321"), std::string::npos) << line;
  }
  // An unchanged file does nothing at the next tick.
  vclock.advance(5s);
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  EXPECT_EQ(client->count(), 1u);
}

TEST_F(WatcherFixture, RepeatedFailuresAreTurnedDownAfterTheFifth) {
  write_file(path, "ak = \"a\"\nsk = \"s\"\n", 1700000000);
  start(6);
  write_file(path, "ak = = broken\n", 1700000100);
  for (int i = 0; i < 6; ++i) reload_tick(6s);
  std::size_t warns = 0, debugs = 0;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("failed to parse credential file, will retry next cycle")) {
      (e.level == base::log::Level::warn ? warns : debugs) += 1;
    }
  }
  EXPECT_EQ(warns, 5u);
  EXPECT_EQ(debugs, 1u);
  EXPECT_EQ(capture.count("suppressing repeated credential parse failures to debug level"), 1u);
  // Valid content applies and resets the count.
  write_file(path, "ak = \"b\"\nsk = \"t\"\n", 1700000200);
  reload_tick(6s);
  EXPECT_EQ(client->count(), 1u);
}

TEST_F(WatcherFixture, WarnsAboutAFileOthersCanRead) {
  write_file(path, "ak = \"a\"\nsk = \"s\"\n", 1700000000, 0644);
  start(30);
  EXPECT_EQ(capture.count("credential file is readable by users other than its owner"), 1u);
}

TEST_F(WatcherFixture, ForceCheckCatchesAContentChangeThatKeptTheTime) {
  write_file(path, "ak = \"a\"\nsk = \"s\"\n", 1700000000);
  start(3600);
  write_file(path, "ak = \"b\"\nsk = \"s\"\n", 1700000000);  // same time
  vclock.advance(3600s);
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  EXPECT_EQ(client->count(), 0u);
  vclock.advance(3600s);  // 7200 s since the start: force-check
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  ASSERT_EQ(client->count(), 1u);
  EXPECT_EQ(client->calls[0].access_key_id, "b");
  EXPECT_TRUE(capture.contains("force-check detected credential content change, refreshing"));
}

}  // namespace
}  // namespace qoz::fs
