// The bridge over a native client talking to qoz-emulator: what the core reads of it, credential
// refresh reaching the backend, and the once-only shutdown that a runtime worker cannot run.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"

namespace qoz::fs::bridge {
namespace {

class NcBridgeTest : public nc::testing::EmulatorServicesTest {
 protected:
  std::shared_ptr<NcBridge> make_bridge(NamespaceConfig names) {
    NcBridgeParts parts;
    parts.names = std::move(names);
    parts.runtime = std::shared_ptr<base::Runtime>(std::shared_ptr<void>(), &runtime_);  // owned by the fixture
    parts.client = std::make_shared<nc::QozClient>(core());
    parts.buffer_limiter = limiter_;
    parts.remove_local_folders = false;
    return std::make_shared<NcBridge>(std::move(parts));
  }
  std::shared_ptr<nc::QuotaLimiter> limiter_ = std::make_shared<nc::QuotaLimiter>(1 << 20);
};

TEST_F(NcBridgeTest, WhatTheCoreReads) {
  auto fixed = make_bridge({FixedNamespace{"bkt", "data/"}, ".fuse_hidden"});
  EXPECT_EQ(fixed->root_key(), "data/");
  EXPECT_TRUE(fixed->has_namespace());
  EXPECT_EQ(fixed->io_buffer_limit(), 1u << 20);
  EXPECT_EQ(fixed->io_buffer_used(), 0u);
  auto inst = make_bridge({InstanceNamespace{"i1"}, ".fuse_hidden"});
  EXPECT_EQ(inst->root_key(), "");
  EXPECT_FALSE(inst->has_namespace());

  // Refreshed credentials sign the next requests: unknown ones are refused by the service.
  auto refreshed = runtime_.block_on(fixed->credential_client()->refresh_credential("AK2", "SK2", std::nullopt));
  ASSERT_TRUE(refreshed && *refreshed);
  auto head = runtime_.block_on(backend_->head_bucket("bkt")).value();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().status_code(), 403);
}

TEST_F(NcBridgeTest, HeadAnswersFoundNotFoundOrAnErrorNumber) {
  ASSERT_TRUE(emu_->put_object("bkt", "data/f", "abc"));
  auto bridge = make_bridge({FixedNamespace{"bkt", "data/"}, ".fuse_hidden"});
  auto found = runtime_.block_on(bridge->head_key("data/f")).value();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->object.content_length, 3);
  auto missing = runtime_.block_on(bridge->head_key("data/none")).value();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    int status;
    const char* ec;
    std::int32_t want;
  };
  const Case faults[] = {{404, "0006-00000001", err::enoent}, {403, "", err::eacces}, {503, "", err::eio}};
  for (const auto& c : faults) {
    auto f = fault("HeadObject", c.status);
    f.error_ec = c.ec;
    emu_->faults().add(f);
    auto failed = runtime_.block_on(bridge->head_key("data/f")).value();
    ASSERT_FALSE(failed) << c.status;
    EXPECT_EQ(failed.error(), FsError::errno_value(c.want)) << c.status;
  }
  // A key that does not map sends nothing.
  auto inst = make_bridge({InstanceNamespace{"i1"}, ".fuse_hidden"});
  emu_->clear_requests();
  auto unmapped = runtime_.block_on(inst->head_key("no-space")).value();
  ASSERT_FALSE(unmapped);
  EXPECT_TRUE(unmapped.error().is_internal());
  EXPECT_TRUE(emu_->requests().empty());
}

TEST_F(NcBridgeTest, ShutdownClosesTheClientOnceAndNeverOnAWorker) {
  auto bridge = make_bridge({FixedNamespace{"bkt", ""}, ".fuse_hidden"});
  base::log::LogCapture capture("info");
  // From a runtime worker the close is refused (it would park the worker) and left for later.
  auto on_worker = runtime_.block_on([](std::shared_ptr<NcBridge> b) -> boost::asio::awaitable<void> {
    b->shutdown();
    co_return;
  }(bridge));
  ASSERT_TRUE(on_worker);
  EXPECT_TRUE(capture.contains("native client close did not run"));
  EXPECT_FALSE(capture.contains("close qoz client succeed"));

  bridge->shutdown();
  bridge->shutdown();
  EXPECT_EQ(capture.count("close qoz client succeed"), 1u);
}

}  // namespace
}  // namespace qoz::fs::bridge
