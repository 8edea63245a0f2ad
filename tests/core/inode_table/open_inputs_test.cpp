#include "core/inode_table/open_inputs.hpp"

#include <gtest/gtest.h>

#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/posix_meta.hpp"

namespace qoz::fs {
namespace {

InodeRef file_inode(std::optional<std::string> etag) {
  auto inode = std::make_shared<Inode>(9, InodeLocation{make_text("a/f"), make_text("f"), 1}, kind::file,
                                       AttrSnapshot{std::nullopt, std::move(etag), {}, 4, 100});
  inode->content_state = content::settled;
  return inode;
}

OpenObservation object(std::string etag, std::int64_t size = 10) {
  OpenObservation o;
  o.key = "a/f";
  o.etag = std::move(etag);
  o.size = size;
  o.crc64 = 5;
  o.user_meta = {{"x-kept", "object"}, {"x-both", "object"}};
  o.attributes.content_type = "text/plain";
  return o;
}

TEST(OpenInputs, AConditionalOpenNeedsAKnownVersion) {
  EXPECT_EQ(open_attr_snapshot(*file_inode(std::nullopt)).error(), FsError::errno_value(err::eagain));
  auto base = open_attr_snapshot(*file_inode("e1"));
  ASSERT_TRUE(base);
  EXPECT_EQ(base->etag, "e1");
  EXPECT_EQ(base->size, 4u);
}

TEST(OpenInputs, TheObjectReadForTheOpenIsCheckedAndObserved) {
  struct Case {
    const char* name;
    bool is_file;
    std::string etag;
    std::int64_t size;
    std::optional<FsError> error;
  };
  const Case cases[] = {
      {"folder", false, "e2", 10, FsError::errno_value(err::eisdir)},
      {"no etag", true, "", 10, FsError::internal("existing random-write object has no etag")},
      {"negative size", true, "e2", -1, FsError::internal("resolved random-write object size exceeds i64")},
      {"object", true, "e2", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto inode = file_inode(std::nullopt);
    set_cached_user_meta(inode, {{"x-both", "inode"}}, false);
    auto o = object(c.etag, c.size);
    o.is_file = c.is_file;
    auto answer = observe_open_meta_if_fresh(inode, current_publish_epoch(), o, false);
    ASSERT_TRUE(answer) << c.name;
    if (c.error) {
      EXPECT_EQ(answer->error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(*answer) << c.name;
    const auto& inputs = **answer;
    // The stream starts from the object's version; the inode's entries win over the object's.
    EXPECT_EQ(inputs.etag, "e2");
    EXPECT_EQ(inputs.size, 10u);
    EXPECT_EQ(inputs.crc64, 5u);
    EXPECT_EQ(inputs.base.content_type, "text/plain");
    EXPECT_EQ(inputs.user_meta.at("x-kept"), "object");
    EXPECT_EQ(inputs.user_meta.at("x-both"), "inode");
    EXPECT_EQ(snapshot_inode_attrs(*inode, false).etag, "e2");  // the inode learned the version
  }
}

// A stale answer is only rejected: it is not checked (a folder is no EISDIR yet) and moves no
// content state; the caller reads the object again.
TEST(OpenInputs, AStaleObservationIsRejectedWithoutEffect) {
  auto inode = file_inode(std::nullopt);
  inode->content_state = content::unknown;
  const auto epoch = current_publish_epoch();
  set_inode_etag(inode, "local");  // a local change ends after the query began
  EXPECT_FALSE(observe_open_meta_if_fresh(inode, epoch, object("e2"), false));
  auto folder = object("e2");
  folder.is_file = false;
  EXPECT_FALSE(observe_open_meta_if_fresh(inode, epoch, folder, false));
  EXPECT_FALSE(observe_open_meta_if_fresh(inode, epoch, object(""), false));
  EXPECT_EQ(inode->content_state.load(), content::unknown);
  EXPECT_EQ(check_open_meta_size(*inode, "", 0)->key, "a/f");
}

// After our own write was confirmed, another client replaced the object: the open's read of it
// shows a newer version with a later time, which the inode takes over whole.
TEST(OpenInputs, AnotherClientsLaterVersionReplacesOurConfirmedOne) {
  auto inode = file_inode("e0");
  publish_attr_record(inode, 4, "e1", 200);
  ASSERT_TRUE(observe_object_if_fresh(*inode, current_publish_epoch(), 4, "e1", 200));  // confirmed
  ASSERT_FALSE(attr_record_unconfirmed(*inode));
  auto o = object("e2", 10);
  o.mtime = 300;
  auto answer = observe_open_meta_if_fresh(inode, current_publish_epoch(), o, false);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->etag, "e2");
  const AttrSnapshot now = snapshot_inode_attrs(*inode, false);
  EXPECT_EQ(now.etag, "e2");
  EXPECT_EQ(now.size, 10u);
  EXPECT_EQ(now.mtime, 300u);
}

TEST(OpenInputs, TheInodeAloneGivesTheInputsOnlyForTheVersionItsSessionRecorded) {
  auto inode = file_inode("e1");
  set_user_meta_with_extra(inode, {{"x-user", "1"}}, "e1");
  EXPECT_FALSE(prepare_random_write_attrs(inode, "e1"));  // no session recorded
  bridge::RandomWriteOpenInputs opened;
  opened.base.content_type = "text/plain";
  store_open_session_meta(inode, "e1", opened);
  auto inputs = prepare_random_write_attrs(inode, "e1");
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->etag, "e1");
  EXPECT_EQ(inputs->base.content_type, "text/plain");
  EXPECT_EQ(inputs->user_meta.at("x-user"), "1");
  EXPECT_FALSE(prepare_random_write_attrs(inode, "e0"));  // another version
  set_cached_user_meta(inode, {{"x-user", "2"}}, true);  // a flagged cache is not the object's
  EXPECT_FALSE(prepare_random_write_attrs(inode, "e1"));
}

// What the inode knows now: its current version, its cached metadata (flagged or not) with its
// POSIX keys, and the headers its last session found; nothing while its attributes are unknown.
TEST(OpenInputs, TheCurrentVersionComesFromWhatTheInodeKnows) {
  auto inode = file_inode("e1");
  set_cached_user_meta(inode, {{"x-user", "2"}}, true);
  bridge::RandomWriteOpenInputs opened;
  opened.base.content_type = "text/plain";
  store_open_session_meta(inode, "e0", opened);
  apply_posix_meta_to_inode(PosixMeta{.mode = 0100640}, inode);
  auto inputs = open_attr_for_random_write(inode);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->etag, "e1");
  EXPECT_EQ(inputs->size, 4u);
  EXPECT_EQ(inputs->base.content_type, "text/plain");
  EXPECT_EQ(inputs->user_meta.at("x-user"), "2");
  EXPECT_EQ(parse_posix_meta(inputs->user_meta).mode, 0100640u);

  inode->attrs_known = 0;
  EXPECT_FALSE(open_attr_for_random_write(inode));
}

}  // namespace
}  // namespace qoz::fs
