// qoz-emulator started in-process on a loopback port with the object back end in front of it, and
// a ClientCore over them, for the services' tests over real HTTP.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "emulator/emulator.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/services/client_core.hpp"
#include "recording_metrics.hpp"
#include "tests/support/loopback.hpp"

namespace qoz::nc::testing {

class EmulatorServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions o;
    o.credentials = {{"AK", "SK", ""}};
    o.buckets = {"bkt"};
    o.hns_buckets = {"tree"};
    auto emu = emulator::Emulator::start(o);
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    QozUniClientSettings s;
    s.runtime = runtime_.executor();
    s.region = "r1";
    s.endpoint = fmt::format("http://{}:{}", emu_->endpoint_host(), emu_->port());
    s.access_key_id = "AK";
    s.secret_access_key = "SK";
    s.max_retry_count = 0;  // faults reach the services as they are
    s.dns_cache_async_refresh = false;
    s.resolver = std::make_shared<test_support::LoopbackResolver>();
    auto client = new_qoz_uni_client(std::move(s));
    ASSERT_TRUE(client) << client.error().to_string();
    backend_ = *client;
  }
  void TearDown() override {
    if (backend_) (void)runtime_.block_on(backend_->close());
  }

  std::shared_ptr<ClientCore> core() {
    auto c = std::make_shared<ClientCore>();
    c->backend = backend_;
    c->metrics = metrics_;
    c->executor = runtime_.executor();
    c->blocking = runtime_.blocking_executor();
    return c;
  }
  std::size_t count_requests(std::string_view operation) const {
    std::size_t n = 0;
    for (const auto& r : emu_->requests()) n += r.operation == operation;
    return n;
  }
  static emulator::FaultRule fault(std::string operation, int status) {
    emulator::FaultRule r;
    r.operation = std::move(operation);
    r.status = status;
    r.error_code = "InternalError";
    return r;
  }

  base::Runtime runtime_{{.worker_threads = 3, .name = "nc-svc"}};
  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<QozUniClient> backend_;
  std::shared_ptr<RecordingMetrics> metrics_ = std::make_shared<RecordingMetrics>();
};

}  // namespace qoz::nc::testing
