// The attribute updates of a read-write stream: how a merge or a replace changes the user metadata
// and its version, when the flush loop's push is due and what it sends, the named forms of the
// update, and an update of a closed stream.
#include <functional>
#include <optional>
#include <vector>

#include "tests/nativeclient/rw/rw_context_ops_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

using Kind = StreamStatus::Kind;
using namespace std::chrono_literals;

// Each update moves the version by one only when it changes the map; a record is made only by a
// change. The push is due for an idle, unwritten stream on its stored object whose version is
// ahead of the stored one, and the background push sends exactly then, under a permit.
TEST_F(RwContextOpsTest, AttributeVersionsAndWhenThePushIsDue) {
  struct Update {
    bool replace;
    UniTextMap meta;
  };
  struct Change {
    const char* name;
    std::optional<UniTextMap> at_open;  // the record the stream is opened with (content type text/plain)
    std::vector<Update> updates;
    std::optional<UniTextMap> want;  // absent: still no record
    std::uint64_t version;
  };
  const UniTextMap a1{{"a", "1"}};
  const UniTextMap a1b2{{"a", "1"}, {"b", "2"}};
  const std::vector<Change> changes{
      {"first entry makes the record", std::nullopt, {{false, a1}}, a1, 1},
      {"replace by nothing makes no record", std::nullopt, {{true, {}}}, std::nullopt, 0},
      {"record at open is not due", a1, {}, a1, 0},
      {"same value keeps the version", a1, {{false, a1}}, a1, 0},
      {"new value, other entries stay", a1b2, {{false, {{"a", "2"}}}}, UniTextMap{{"a", "2"}, {"b", "2"}}, 1},
      {"replace by nothing empties once", a1, {{true, {}}, {true, {}}}, UniTextMap{}, 1},
      {"replace by the same map keeps the version", a1b2, {{true, a1b2}}, a1b2, 0},
      {"replace by fewer entries", a1b2, {{true, a1}}, a1, 1},
  };
  RandomWriteStreamContext ctx(context_settings(kSmallPart));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("attr-change-{}", i);
    ASSERT_TRUE(emu_->put_object("bkt", key, "data"));
    OpenMode mode = on_stored(key);
    if (c.at_open) {
      mode.attributes.emplace();
      mode.attributes->content_type = "text/plain";
      mode.attributes->meta = *c.at_open;
    }
    auto opened = run(ctx.open_stream_with("bkt", key, 0, mode));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto s = opened->stream;
    for (const auto& u : c.updates) ASSERT_TRUE(run(s->async_update_attr(u.replace, u.meta)));
    const auto attrs = s->write_context()->attrs();
    EXPECT_EQ(attrs.version, c.version);
    ASSERT_EQ(attrs.record.has_value(), c.want.has_value());
    if (attrs.record) {
      EXPECT_EQ(attrs.record->meta, *c.want);
      // Only the user metadata changes; a record made by an update is otherwise empty.
      EXPECT_EQ(attrs.record->content_type, c.at_open ? "text/plain" : "");
      if (!c.at_open) {
        EXPECT_FALSE(attrs.record->metadata_directive || attrs.record->expires);
      }
    }
    const bool due = c.version > 0;
    EXPECT_EQ(s->should_sync_attrs(), due);
    ASSERT_TRUE(run(s->background_attr_sync()));
    EXPECT_EQ(sent(*emu_, "SetObjectMeta", key), due ? 1u : 0u);
    if (due) {
      EXPECT_EQ(head(key).meta, *c.want);
      EXPECT_EQ(s->write_context()->synced_attrs_version.load(), c.version);
      EXPECT_FALSE(s->should_sync_attrs());
    }
  }
  ASSERT_TRUE(run(ctx.close()));

  // After one change (a = 1) the push is due only while nothing below holds.
  struct Gate {
    const char* name;
    bool stored;  // the object exists when the stream opens
    std::function<void(RwContextOpsTest&, const RandomReadWriteStreamRef&)> before;  // before the change
    std::function<void(RwContextOpsTest&, const RandomReadWriteStreamRef&)> after;   // after it
    bool due;
    bool pushed;
  };
  using Ref = const RandomReadWriteStreamRef&;
  const auto nothing = [](RwContextOpsTest&, Ref) {};
  const std::vector<Gate> gates{
           Gate{"idle and unwritten", true, nothing, nothing, true, true},
           Gate{"pushed by a flush already", true, nothing,
                [](RwContextOpsTest& t, Ref s) { ASSERT_TRUE(t.run(s->async_flush())); }, false, false},
           Gate{"an upload is open", true, nothing, [](RwContextOpsTest& t, Ref s) { t.open_upload(s); }, false,
                false},
           Gate{"rebound to another key", true,
                [](RwContextOpsTest& t, Ref s) {
                  ASSERT_TRUE(t.run(s->async_rebind_key("gate-moved", std::nullopt, nullptr)));
                },
                nothing, false, false},
           Gate{"a new object", false, nothing, nothing, false, false},
           Gate{"written", true, [](RwContextOpsTest& t, Ref s) { ASSERT_TRUE(t.write(s, 0, "x")); }, nothing, false,
                false},
           Gate{"no permit to be had", true, nothing,
                [](RwContextOpsTest&, Ref s) { s->write_context()->settings.permits->close(); }, true, false},
  };
  for (std::size_t i = 0; i < gates.size(); ++i) {
    const Gate& g = gates[i];
    SCOPED_TRACE(g.name);
    const std::string key = fmt::format("gate-{}", i);
    if (g.stored) {
      ASSERT_TRUE(emu_->put_object("bkt", key, "data"));
    }
    // A context of its own: a row may close the context's permits.
    RandomWriteStreamContext gate_ctx(context_settings(kSmallPart));
    auto s = open(gate_ctx, key);
    ASSERT_TRUE(s);
    g.before(*this, s);
    ASSERT_TRUE(run(s->async_set_attr(a1)));
    g.after(*this, s);
    const std::size_t sent_before = sent(*emu_, "SetObjectMeta", key);
    EXPECT_EQ(s->should_sync_attrs(), g.due);
    ASSERT_TRUE(run(s->background_attr_sync()));
    EXPECT_EQ(sent(*emu_, "SetObjectMeta", key) - sent_before, g.pushed ? 1u : 0u);
    ASSERT_TRUE(run(s->async_abort()));
    (void)run(gate_ctx.close());
  }
}

// Attribute updates: a merge of nothing is answered before any test of the stream; an update of a
// closed stream opens it again, and the flush loop pushes the attributes while it stays unwritten.
TEST_F(RwContextOpsTest, AttributeUpdateOfAClosedStreamIsPushedInTheBackground) {
  ASSERT_TRUE(emu_->put_object("bkt", "attrs", "data"));
  auto settings = context_settings(kSmallPart);
  settings.flush_interval = 5ms;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "attrs");
  ASSERT_TRUE(write(s, 0, "DA"));
  ASSERT_TRUE(run(s->async_close()));
  ASSERT_EQ(s->status().kind, Kind::closed);
  s->write_context()->last_active_secs.store(0);
  ASSERT_TRUE(run(s->async_update_attr(false, UniTextMap{})));
  EXPECT_EQ(s->status().kind, Kind::closed);
  EXPECT_EQ(s->write_context()->last_active_secs.load(), 0);
  ASSERT_TRUE(run(s->async_update_attr(false, UniTextMap{{"k", "v"}})));
  EXPECT_EQ(s->status().kind, Kind::opened);
  EXPECT_GT(s->write_context()->last_active_secs.load(), 0);
  ASSERT_TRUE(eventually([&] { return sent(*emu_, "SetObjectMeta", "attrs") == 1; }));
  EXPECT_EQ(head("attrs").meta.at("k"), "v");
  EXPECT_TRUE(stored("attrs") == "DAta");

  // A failed stream refuses an update with entries, but not a merge of nothing.
  ASSERT_TRUE(run(s->async_abort()));
  EXPECT_TRUE(run(s->async_update_attr(false, UniTextMap{})));
  EXPECT_EQ(run(s->async_update_attr(false, UniTextMap{{"k", "w"}})).error().message(),
            "invalid write stream status");
  ASSERT_TRUE(run(ctx.close()));
}

// The named forms of the attribute update: async_set_attr merges, async_replace_attr replaces.
TEST_F(RwContextOpsTest, SetAttrMergesAndReplaceAttrReplaces) {
  RandomWriteStreamContext ctx(context_settings(kSmallPart));
  auto s = open(ctx, "named-attrs");
  ASSERT_TRUE(run(s->async_set_attr(UniTextMap{{"a", "1"}})));
  ASSERT_TRUE(run(s->async_set_attr(UniTextMap{{"b", "2"}})));
  EXPECT_EQ(s->async_get_meta(), (UniTextMap{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(run(s->async_replace_attr(UniTextMap{{"c", "3"}})));
  EXPECT_EQ(s->async_get_meta(), (UniTextMap{{"c", "3"}}));
  ASSERT_TRUE(run(s->async_abort()));
  EXPECT_EQ(run(s->async_replace_attr(UniTextMap{})).error().message(), "invalid write stream status");
  ASSERT_TRUE(run(ctx.close()));
}

}  // namespace
}  // namespace qoz::nc::rw::testing
