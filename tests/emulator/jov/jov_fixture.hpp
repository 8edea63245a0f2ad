// A directory-service emulator with signed requests, the instance "i1" with the spaces "s1"
// (1 MiB quota) and "s2", the refresh token "rt-1", and a signing client for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <boost/json.hpp>

#include "emulator/jov/jov_emulator.hpp"
#include "tests/emulator/jov/jov_test_client.hpp"

namespace qoz::emulator::jovtest {

inline const JovKeys kJovKeys{"AKJOVTEST", "secret/jov+key", "", "cn-beijing"};
inline constexpr std::uint64_t kQuota = 1 << 20;

class JovEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JovEmulatorOptions options;
    options.access_key_id = kJovKeys.access_key_id;
    options.secret_access_key = kJovKeys.secret_access_key;
    options.region = kJovKeys.region;
    options.refresh_token = "rt-1";
    options.instance = "i1";
    options.space = "s1";
    options.quota_bytes = kQuota;
    customize(options);
    auto started = JovEmulator::start(options);
    ASSERT_TRUE(started) << started.error();
    jov = std::move(*started);
    ASSERT_TRUE(jov->create_space({.instance = "i1", .space = "s2", .owner_type = "group", .owner_id = "g7"}));
    client = std::make_unique<JovClient>(jov->port(), kJovKeys);
  }
  virtual void customize(JovEmulatorOptions&) {}

  JovReply put(const std::string& path, const std::string& body, Pairs headers = {}, const std::string& space = "s1") {
    return client->send({.method = "POST", .path = files_path("i1", space, path), .headers = std::move(headers), .body = body});
  }
  JovReply get(const std::string& path, Pairs headers = {}, const std::string& space = "s1") {
    return client->send({.method = "GET", .path = files_path("i1", space, path), .headers = std::move(headers)});
  }
  JovReply head(const std::string& path) {
    return client->send({.method = "HEAD", .path = files_path("i1", "s1", path)});
  }
  JovReply action(const std::string& method, const std::string& path, const std::string& name,
                  const boost::json::object& body, Pairs query = {}, Pairs headers = {}) {
    return client->send({.method = method,
                         .path = files_path("i1", "s1", path) + ":" + name,
                         .query = std::move(query),
                         .headers = std::move(headers),
                         .body = boost::json::serialize(body)});
  }
  static boost::json::object json_of(const JovReply& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    return !ec && v.is_object() ? v.as_object() : boost::json::object{};
  }

  std::unique_ptr<JovEmulator> jov;
  std::unique_ptr<JovClient> client;
};

}  // namespace qoz::emulator::jovtest
