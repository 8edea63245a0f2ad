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
#include "tests/support/qoz_emulator_backend.hpp"
#include "tests/support/qoz_emulator_client.hpp"

namespace qoz::nc::testing {

class EmulatorServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emu = test_support::start_qoz_emulator({"bkt"}, {"tree"});
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    // No retries: faults reach the services as they are.
    auto client = test_support::new_qoz_emulator_backend(*emu_, runtime_.executor(), 0);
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
