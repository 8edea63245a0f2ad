// The read-only view other readers of a file get (load_for_read): it reads the writer's data,
// forwards the status queries and background operations, refuses every change, and its close
// never uploads: it answers what the stream's content is known as, by the stream's state.
#include <functional>

#include "tests/nativeclient/rw/rw_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

using Kind = StreamStatus::Kind;

std::string view_refusal_text(std::string_view operation) {
  return fmt::format("{} is not allowed on RandomReadWriteStream loaded via load_for_read", operation);
}


TEST_F(RwStreamTest, ReadOnlyViewReadsButRefusesChanges) {
  ASSERT_TRUE(emu_->put_object("bkt", "r", "0123456789"));
  RandomWriteStreamContext ctx(context_settings(4));
  auto writer = open(ctx, "r");
  ASSERT_TRUE(write(writer, 2, "ab"));
  auto loaded = ctx.load_for_read("bkt", "r");
  ASSERT_TRUE(loaded && *loaded);
  auto view = *loaded;
  EXPECT_EQ(view->write_context(), writer->write_context());
  EXPECT_TRUE(run(view->async_read(0, 20)) == std::string("01ab456789"));

  const auto message = [](const auto& result) { return result ? std::string("(done)") : result.error().message(); };
  const std::vector<std::pair<std::string_view, std::function<std::string()>>> refusals = {
      {"async_write", [&] { return message(run(view->async_write(0, bytes_of("x")))); }},
      {"async_flush", [&] { return message(run(view->async_flush())); }},
      {"async_truncate", [&] { return message(run(view->async_truncate(1))); }},
      {"async_abort", [&] { return message(run(view->async_abort())); }},
      {"async_rebind_key", [&] { return message(run(view->async_rebind_key("elsewhere", std::nullopt))); }},
      {"async_pre_rebind_key", [&] { return message(run(view->async_pre_rebind_key())); }},
      {"async_set_attr", [&] { return message(run(view->async_update_attr(false, UniTextMap{{"k", "v"}}))); }},
      {"async_set_attr", [&] { return message(run(view->async_set_attr(UniTextMap{{"k", "v"}}))); }},
      {"async_replace_attr", [&] { return message(run(view->async_update_attr(true, UniTextMap{}))); }},
      {"async_replace_attr", [&] { return message(run(view->async_replace_attr(UniTextMap{{"k", "v"}}))); }},
      {"async_mark_pending_delete", [&] { return message(run(view->async_mark_pending_delete())); }},
  };
  for (const auto& [operation, call] : refusals) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(call(), view_refusal_text(operation));
    // Nothing taken, nothing changed.
    EXPECT_EQ(writer->status().kind, Kind::opened);
    EXPECT_EQ(writer->write_context()->busy.load(), 0u);
    EXPECT_TRUE(writer->write_context()->io_lock.try_write().has_value());
  }
  EXPECT_EQ(writer->size(), 10);
  EXPECT_FALSE(view->async_get_meta().has_value() && view->async_get_meta()->contains("k"));
  EXPECT_EQ(writer->write_context()->key(), "r");

  // Status queries and the background operations reach the writer's stream.
  EXPECT_TRUE(view->is_attached() && view->is_open());
  EXPECT_FALSE(view->is_pending_delete() || view->is_closed_longer_than(std::chrono::seconds(0)));
  auto due = run(view->select_background_flush(std::chrono::milliseconds(0), 4, true));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 1u);  // part 1, the written one; part 3 holds the end

  EXPECT_FALSE(*ctx.load_for_read("bkt", "other"));
  ASSERT_TRUE(run(ctx.close(true)));
  EXPECT_TRUE(stored("r") == "01ab456789");
  EXPECT_EQ(ctx.load_for_read("bkt", "r").error().message(), "RandomWriteStreamContext is closed");
}

// The view's close by the stream's state: it uploads nothing in any of them; an opened stream is
// closed only when nothing of it is unflushed and it stands for a stored object.
TEST_F(RwStreamTest, ReadOnlyViewCloseAnswersByTheStreamsState) {
  const std::string content = "0123456789";
  RandomWriteStreamContext ctx(context_settings(4));
  struct Case {
    std::string name;
    bool stored_object;
    // Brings the writer's stream into the case's state (after the view was loaded).
    std::function<void(const RandomReadWriteStreamRef&)> prepare;
    bool etag_is_the_objects;  // else empty
    std::int64_t size;
    Kind after;
    std::string error;  // the close's refusal, when it has one
  };
  const std::vector<Case> cases = {
      {"unflushed write", true, [&](const auto& w) { ASSERT_TRUE(write(w, 12, "xy")); }, false, 14, Kind::opened},
      {"nothing unflushed", true, [](const auto&) {}, true, 10, Kind::closed},
      // Closing over the unsent cut would answer the writer's close from the record: it stays open.
      {"unflushed truncate", true, [&](const auto& w) { ASSERT_TRUE(run(w->async_truncate(4))); }, false, 4,
       Kind::opened},
      {"new object", false, [](const auto&) {}, false, 0, Kind::opened},
      {"pending delete", true, [&](const auto& w) { ASSERT_TRUE(run(w->async_mark_pending_delete())); }, false, 10,
       Kind::pending_delete},
      {"failed", true, [](const auto& w) { w->write_context()->record_stream_error("boom"); }, false, 0,
       Kind::aborted, "invalid write stream status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "v-" + std::to_string(&c - cases.data());
    if (c.stored_object) {
      ASSERT_TRUE(emu_->put_object("bkt", key, content));
    }
    auto writer = open(ctx, key);
    ASSERT_TRUE(writer);
    auto view = ctx.load_for_read("bkt", key).value();
    ASSERT_TRUE(view);
    c.prepare(writer);
    emu_->clear_requests();
    auto closed = run(view->async_close());
    EXPECT_EQ(object_changes_sent(*emu_, key), 0u);
    EXPECT_EQ(writer->status().kind, c.after);
    EXPECT_EQ(writer->write_context()->busy.load(), 0u);
    EXPECT_TRUE(writer->write_context()->io_lock.try_write().has_value());
    if (!c.error.empty()) {
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(closed) << closed.error().to_string();
    const auto base = writer->write_context()->object_base();
    EXPECT_EQ(closed->etag, c.etag_is_the_objects ? base.value().etag : "");
    EXPECT_EQ(closed->size, c.size);
    if (c.after == Kind::closed) {
      EXPECT_EQ(writer->status().record.etag, closed->etag);
      // A second close answers the record; a write through the writer's handle reopens the stream.
      auto again = run(view->async_close());
      ASSERT_TRUE(again);
      EXPECT_EQ(again->etag, closed->etag);
      ASSERT_TRUE(write(writer, 0, "A"));
      EXPECT_EQ(writer->status().kind, Kind::opened);
    }
  }
  // The writers' own closes send what the views left: the write, the cut and the reopened write.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"v-0", std::string("0123456789\0\0xy", 14)}, {"v-1", "A123456789"}, {"v-2", "0123"}};
  for (const auto& [key, want] : sent) {
    SCOPED_TRACE(key);
    auto writer = ctx.load("bkt", key).value();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(run(writer->async_close()));
    EXPECT_TRUE(stored(key) == want);
  }
  ASSERT_TRUE(run(ctx.close()));
}

// A closed, detached or failed stream: the close answers by its status without waiting for the
// stream (held by another operation here); a detached stream is no longer handed out.
TEST_F(RwStreamTest, ReadOnlyViewOfASettledStream) {
  ASSERT_TRUE(emu_->put_object("bkt", "s", "abc"));
  RandomWriteStreamContext ctx(context_settings(4));
  auto writer = open(ctx, "s");
  ASSERT_TRUE(write(writer, 3, "d"));
  auto committed = run(writer->async_close());
  ASSERT_TRUE(committed);
  auto view = ctx.load_for_read("bkt", "s").value();
  ASSERT_TRUE(view);
  // Held by another operation: a settled stream is answered at once all the same.
  auto held = writer->write_context()->io_lock.try_write();
  ASSERT_TRUE(held);
  auto closed = run(view->async_close());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->etag, committed->etag);
  EXPECT_EQ(closed->size, 4);
  writer->write_context()->set_status({Kind::detached, committed.value(), {}});
  closed = run(view->async_close());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->etag, committed->etag);
  EXPECT_FALSE(ctx.load_for_read("bkt", "s").value());
  writer->write_context()->set_status({Kind::aborted, {}, "failed"});
  closed = run(view->async_close());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "invalid write stream status");
  EXPECT_EQ(writer->write_context()->busy.load(), 0u);
  held.reset();
  ASSERT_TRUE(run(ctx.close()));
}

}  // namespace
}  // namespace qoz::nc::rw::testing
