#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/emulator/fixture.hpp"

namespace qoz::emulator::testing {
namespace {

namespace fs = std::filesystem;

using ServerTest = EmulatorTest;

TEST_F(ServerTest, BodiesArriveChunkedAndAfterContinue) {
  const std::string data(200000, 'q');
  auto r = client->send({.method = "PUT", .bucket = "bkt", .key = "chunked", .body = data, .chunked = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(get("chunked").body, data);
  r = client->send({.method = "PUT", .bucket = "bkt", .key = "continued", .body = data, .expect_continue = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(get("continued").body, data);
}

TEST_F(ServerTest, ConnectionsAreKeptAlive) {
  ASSERT_EQ(put("k", "v").status, 200);
  EXPECT_EQ(get("k").connects, 0);  // reused the PUT's connection
  EXPECT_EQ(get("missing").connects, 0);
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      Client c(emu->port(), emu->endpoint_host(), kKeys);
      for (int i = 0; i < 20; ++i) {
        const auto key = "par/" + std::to_string(t) + "/" + std::to_string(i);
        const auto body = std::string(1000 + i, static_cast<char>('a' + t));
        if (c.send({.method = "PUT", .bucket = "bkt", .key = key, .body = body}).status == 200 &&
            c.send({.bucket = "bkt", .key = key}).body == body) {
          ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16 * 20);
}

TEST(ServerStart, PathStyleAndAnonymousMode) {
  auto emu = Emulator::start({.buckets = {"pub"}});
  ASSERT_TRUE(emu);
  Client anon((*emu)->port(), "127.0.0.1", std::nullopt);
  // Bucket in the path on an IP host.
  const auto url = (*emu)->url();
  Call put{.method = "PUT", .key = "pub/a/b.txt", .body = "anon"};
  ASSERT_EQ(anon.send(put).status, 200);
  EXPECT_EQ(anon.get_url(url + "/pub/a/b.txt").body, "anon");
  EXPECT_EQ((*emu)->object_data("pub", "a/b.txt"), "anon");
}

class CustomDomainTest : public EmulatorTest {
  void customize(EmulatorOptions& o) override { o.custom_domains = {{"files.example.test", "bkt"}}; }
};

TEST_F(CustomDomainTest, AHostNameCanStandForOneBucket) {
  Client domain(emu->port(), "files.example.test", kKeys);
  ASSERT_EQ(domain.send({.method = "PUT", .key = "via/domain", .body = "d"}).status, 200);
  EXPECT_EQ(get("via/domain").body, "d");
  EXPECT_EQ(domain.send({.query = {{"list-type", "2"}}}).body.find("via/domain") != std::string::npos, true);
  Client unknown(emu->port(), "elsewhere.example.test", kKeys);
  EXPECT_EQ(unknown.send({.key = "via/domain"}).status, 400);
}

TEST(ServerStart, BusyPortIsReported) {
  auto first = Emulator::start({});
  ASSERT_TRUE(first);
  auto second = Emulator::start({.port = (*first)->port()});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("already in use"), std::string::npos) << second.error();
}

TEST(ServerStart, DataFolderSurvivesRestarts) {
  const auto dir = fs::temp_directory_path() / ("qoz-emulator-test-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Large enough to pass through several receive buffers, varied enough to show a mix-up.
  std::string big(13 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  {
    auto emu = Emulator::start({.data_dir = dir, .credentials = {{kKeys.access_key_id, kKeys.secret_access_key, ""}}, .region = "r1", .buckets = {"keep"}});
    ASSERT_TRUE(emu) << emu.error();
    Client c((*emu)->port(), (*emu)->endpoint_host(), kKeys);
    ASSERT_EQ(c.send({.method = "PUT", .bucket = "keep", .key = "big", .headers = {{"x-qoz-meta-m", "1"}}, .body = big}).status, 200);
    ASSERT_EQ(c.send({.method = "PUT", .bucket = "keep", .key = "gone", .body = "x"}).status, 200);
    ASSERT_EQ(c.send({.method = "PUT", .bucket = "keep", .key = "gone", .body = "y"}).status, 200);
    ASSERT_EQ(c.send({.method = "DELETE", .bucket = "keep", .key = "gone"}).status, 204);
    const auto r = c.send({.bucket = "keep", .key = "big", .headers = {{"Range", "bytes=1048576-1048580"}}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, big.substr(1048576, 5));
    // Every way of making an object out of another keeps the data files it needs.
    ASSERT_EQ(c.send({.method = "PUT", .bucket = "keep", .key = "a", .body = "one"}).status, 200);
    ASSERT_EQ(c.send({.method = "PUT", .bucket = "keep", .key = "a", .query = {{"rename", ""}, {"name", "renamed"}}}).status, 200);
    ASSERT_EQ(c.send({.method = "PUT", .bucket = "keep", .key = "copied", .headers = {{"x-qoz-copy-source", "keep/renamed"}}}).status, 200);
    ASSERT_EQ(c.send({.method = "POST", .bucket = "keep", .key = "log", .query = {{"append", ""}, {"offset", "0"}}, .body = "ab"}).status, 200);
    ASSERT_EQ(c.send({.method = "POST", .bucket = "keep", .key = "log", .query = {{"append", ""}, {"offset", "2"}}, .body = "cd"}).status, 200);
    ASSERT_EQ(c.send({.method = "DELETE", .bucket = "keep", .key = "renamed"}).status, 204);
  }
  {
    auto emu = Emulator::start({.data_dir = dir, .credentials = {{kKeys.access_key_id, kKeys.secret_access_key, ""}}, .region = "r1"});
    ASSERT_TRUE(emu) << emu.error();
    Client c((*emu)->port(), (*emu)->endpoint_host(), kKeys);
    const auto r = c.send({.bucket = "keep", .key = "big"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, big);
    EXPECT_EQ(r.header("x-qoz-meta-m"), "1");
    EXPECT_EQ(r.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(big)));
    EXPECT_EQ(c.send({.bucket = "keep", .key = "gone"}).status, 404);
    EXPECT_EQ(c.send({.bucket = "keep", .key = "copied"}).body, "one");
    EXPECT_EQ(c.send({.bucket = "keep", .key = "log"}).body, "abcd");
    EXPECT_EQ(c.send({.bucket = "keep", .key = "renamed"}).status, 404);
  }
  // Data files of replaced and deleted contents went with their objects: big, copied and log remain.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir / "blobs")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
  fs::remove_all(dir);
}

TEST(ServerStart, UnusableDataFolderIsReported) {
  const auto file = fs::temp_directory_path() / ("qoz-emulator-file-" + std::to_string(::getpid()));
  { std::ofstream(file) << "not a folder"; }
  auto emu = Emulator::start({.data_dir = file / "sub"});
  EXPECT_FALSE(emu);
  fs::remove(file);
}

}  // namespace
}  // namespace qoz::emulator::testing
