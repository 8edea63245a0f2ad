#include "core/open/core_reservation.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "tests/core/support/fake_bridge.hpp"

namespace qoz::fs {
namespace {

using Stored = testing::FakeBridge::StoredObject;

struct ReservationFixture : ::testing::Test {
  std::shared_ptr<testing::FakeBridge> bridge = std::make_shared<testing::FakeBridge>("reserve");
  FuseDispatcher d = new_fuse_dispatcher(FuseConfig{}, bridge, 2);
  const ObjectMetadata ours{{"uid", "1000"}, {"gid", "1000"}, {"mode", "420"}, {"ctime", "1700000000.123456789"}};

  ReservationOutcome reserve(std::optional<std::string> expected = std::nullopt) {
    return bridge->runtime_.block_on(reserve_backend_object(d, "dir/f", ours, std::move(expected))).value();
  }
  std::optional<std::string> reserved_etag(const ReservationOutcome& outcome) {
    const auto* reserved = std::get_if<Reserved>(&outcome);
    return reserved ? reserved->etag : std::optional<std::string>("<not reserved>");
  }
};

TEST_F(ReservationFixture, ReservesAFreeNameAndRefusesATakenOne) {
  EXPECT_EQ(reserved_etag(reserve()), "etag-1");
  EXPECT_EQ(bridge->objects.at("dir/f").metadata, ours);

  // Another client's object under the name: taken, and left alone.
  bridge->objects["dir/f"] = Stored{"", "theirs", {{"uid", "7"}}};
  EXPECT_TRUE(std::holds_alternative<Exists>(reserve()));
  EXPECT_EQ(bridge->objects.at("dir/f").etag, "theirs");

  bridge->objects.clear();
  bridge->put_failures = 1;
  bridge->put_error = {bridge::PutFailure::Kind::not_found, FsError::errno_value(err::enoent)};
  EXPECT_EQ(std::get<ReservationFailed>(reserve()).error, FsError::errno_value(err::enoent));
}

TEST_F(ReservationFixture, OwnReservationFromALostReplyIsNeitherTakenNorLeftBehind) {
  // An earlier attempt of this put stored the object but its reply was lost: found as ours.
  bridge->objects["dir/f"] = Stored{"", "etag-lost", ours};
  EXPECT_EQ(reserved_etag(reserve()), "etag-lost");

  // The put stored the object and then failed: the failure stands, the object goes.
  bridge->objects.clear();
  bridge->put_failures = 1;
  bridge->put_stores_before_failing = true;
  bridge->put_error = {bridge::PutFailure::Kind::other, FsError::errno_value(err::eio)};
  EXPECT_EQ(std::get<ReservationFailed>(reserve()).error, FsError::errno_value(err::eio));
  EXPECT_TRUE(bridge->objects.empty());
  EXPECT_EQ(bridge->delete_calls, 1);

  // A failure that stored nothing deletes nothing.
  bridge->put_stores_before_failing = false;
  bridge->put_failures = 1;
  EXPECT_TRUE(std::holds_alternative<ReservationFailed>(reserve()));
  EXPECT_EQ(bridge->delete_calls, 1);
}

TEST_F(ReservationFixture, ReplacesTheObjectOfADeferredDelete) {
  struct Case {
    const char* name;
    std::string stored_etag;  // of the object under the key ("" = none)
    bool reply_without_etag;
    std::optional<std::string> want;  // the reserved etag, or nothing for Exists
  };
  const Case cases[] = {
      {"if-match replaces", "old", false, "etag-1"},
      // The if-match put stored our object but answered without an etag; the forbid-overwrite put
      // that follows meets our own object, which is no conflict.
      {"reply without etag", "old", true, "etag-1"},
      {"changed since", "newer", false, std::nullopt},
      {"already deleted", "", false, "etag-1"},
  };
  for (const auto& c : cases) {
    bridge->objects.clear();
    bridge->next_etag = 1;
    bridge->put_without_etag = c.reply_without_etag;
    if (!c.stored_etag.empty()) bridge->objects["dir/f"] = Stored{"old content", c.stored_etag, {}};
    auto outcome = reserve("old");
    if (c.want) {
      EXPECT_EQ(reserved_etag(outcome), c.want) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<Exists>(outcome)) << c.name;
    }
  }
}

TEST_F(ReservationFixture, RollbackOnlyRemovesItsOwnVersion) {
  base::log::LogCapture capture("warn");
  bridge->objects["dir/f"] = Stored{"", "theirs", {}};
  bridge->runtime_.block_on(rollback_reserved_object(d, "dir/f", "mine")).value();
  EXPECT_EQ(bridge->objects.count("dir/f"), 1u);
  EXPECT_TRUE(capture.contains("create rollback: reserved object CAS delete failed"));

  bridge->objects.clear();  // already gone: silent
  const auto lines = capture.events().size();
  bridge->runtime_.block_on(rollback_reserved_object(d, "dir/f", "mine")).value();
  EXPECT_EQ(capture.events().size(), lines);
}

}  // namespace
}  // namespace qoz::fs
