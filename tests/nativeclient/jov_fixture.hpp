// The directory adapter against an in-process directory-service emulator over real HTTP: instance
// "i1" with the spaces "s1" (1 MiB quota) and "s2", signed requests, one adapter per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crc.hpp"
#include "base/runtime.hpp"
#include "emulator/jov/jov_emulator.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "tests/support/byte_streams.hpp"

namespace qoz::nc::jovtest {

using nc::testing::make_chunk_stream;
using nc::testing::read_all;

inline constexpr const char* kAk = "AKJOVNC";
inline constexpr const char* kSk = "secret/jov+nc";
inline constexpr std::uint64_t kQuota = 1 << 20;

class JovAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::JovEmulatorOptions options;
    options.access_key_id = kAk;
    options.secret_access_key = kSk;
    options.region = "cn-beijing";
    options.instance = "i1";
    options.space = "s1";
    options.quota_bytes = kQuota;
    options.refresh_token = "rt-1";  // bearer tokens are accepted as well as signatures
    auto started = emulator::JovEmulator::start(options);
    ASSERT_TRUE(started) << started.error();
    jov = std::move(*started);
    ASSERT_TRUE(jov->create_space({.instance = "i1", .space = "s2", .name = "second", .owner_type = "group",
                                   .owner_id = "g7", .meta = {{"purpose", "tests"}}}));
    client = make_client();
  }

  std::shared_ptr<UniClient> make_client(JovAuth auth = JovAccessKeyAuth{kAk, kSk, std::nullopt},
                                         std::optional<std::pair<std::string, std::string>> detail = std::nullopt) {
    JovUniClientOptions options;
    options.user_agent_detail = std::move(detail);
    options.auth = std::move(auth);
    options.region = "cn-beijing";
    options.endpoint = jov->url();
    options.max_retry_count = 0;  // a failure surfaces at once; the SDK's retries are its own tests
    options.timeouts = JovTimeouts{5'000, 20'000, 16, 60'000};
    options.executor = runtime.executor();
    options.blocking_executor = runtime.blocking_executor();
    auto made = new_jov_uni_client(std::move(options));
    EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
    return made ? *made : nullptr;
  }

  // Runs one operation to its end on the runtime.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto result = runtime.block_on(std::move(op));
    EXPECT_TRUE(result.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Reads a download to its end; the error text when it fails.
  std::string read_body(UniByteStream& stream, std::string* error = nullptr) {
    auto all = run(read_all(stream));
    if (!all) {
      if (error) *error = all.error().to_string();
      return {};
    }
    return *all;
  }

  std::string data(const std::string& path, const std::string& space = "s1") {
    return jov->file_data("i1", space, path).value_or("<missing>");
  }

  // Requests the emulator saw since the last call.
  std::vector<emulator::RequestRecord> sent() {
    auto out = jov->requests();
    jov->clear_requests();
    return out;
  }

  base::Runtime runtime;
  std::unique_ptr<emulator::JovEmulator> jov;
  std::shared_ptr<UniClient> client;
};

inline std::uint64_t crc64_of(std::string_view data) {
  base::Crc64 crc;
  crc.update(data);
  return crc.value();
}

inline UniChunks chunks_of(std::initializer_list<std::string> pieces) {
  UniChunks out;
  for (const auto& p : pieces) out.push_back(http::Chunk::from_string(p));
  return out;
}

// A client error's message, or the server error's "<status> <code>".
inline std::string describe(const UniError& e) {
  if (e.is_client()) return e.message();
  return std::to_string(e.status_code()) + " " + std::string(e.code());
}

}  // namespace qoz::nc::jovtest
