// An emulator with signed requests, a flat bucket "bkt" and a hierarchical bucket "tree", and a
// signing client for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "emulator/emulator.hpp"
#include "tests/emulator/test_client.hpp"

namespace qoz::emulator::testing {

inline const SignerKeys kKeys{"AKIDTEST", "secret/test+key", "", "r1"};

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EmulatorOptions options;
    options.credentials = {{kKeys.access_key_id, kKeys.secret_access_key, ""}};
    options.region = "r1";
    options.buckets = {"bkt"};
    options.hns_buckets = {"tree"};
    customize(options);
    auto started = Emulator::start(options);
    ASSERT_TRUE(started) << started.error();
    emu = std::move(*started);
    client = std::make_unique<Client>(emu->port(), emu->endpoint_host(), kKeys);
  }
  virtual void customize(EmulatorOptions&) {}

  Reply put(const std::string& key, const std::string& body, Pairs headers = {}, const std::string& bucket = "bkt") {
    return client->send({.method = "PUT", .bucket = bucket, .key = key, .headers = std::move(headers), .body = body});
  }
  Reply get(const std::string& key, Pairs headers = {}, const std::string& bucket = "bkt") {
    return client->send({.method = "GET", .bucket = bucket, .key = key, .headers = std::move(headers)});
  }

  std::unique_ptr<Emulator> emu;
  std::unique_ptr<Client> client;
};

}  // namespace qoz::emulator::testing
