// Early part uploads: whole parts behind the object's end go into the multipart upload while the
// stream is written, and the commit still leaves exactly the last bytes written in the object.
#include <fmt/format.h>

#include "tests/nativeclient/rw/rw_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

class RwEarlyUploadTest : public RwStreamTest {
 public:
  ContextSettings early_settings() {
    auto s = context_settings(kSmallPart);
    s.early_part_upload = true;
    return s;
  }
  void settle(const RandomReadWriteStreamRef& s) { ASSERT_TRUE(runtime_.block_on(s->settle_early_uploads())); }
  // Writes `data` from offset 0 in pieces of `step` bytes, as a sequential writer does.
  void write_sequentially(const RandomReadWriteStreamRef& s, const std::string& data, std::size_t step) {
    for (std::size_t at = 0; at < data.size(); at += step) {
      auto wrote = write(s, static_cast<std::int64_t>(at), std::string_view(data).substr(at, step));
      ASSERT_TRUE(wrote) << wrote.error().to_string();
    }
  }
};

// Sizes around the part boundaries: only whole parts the object reaches past go early, the part
// holding the end waits for the commit, and a one-part file stays a single put.
TEST_F(RwEarlyUploadTest, WholePartsBehindTheEndGoBeforeTheCommit) {
  struct Case {
    std::int64_t size;
    std::size_t early_parts;  // uploaded before the commit
    std::size_t parts;        // uploaded in all (0: a single put)
  };
  const Case cases[] = {{kSmallPart, 0, 0}, {kSmallPart + 1, 1, 2}, {2 * kSmallPart, 1, 2}, {3 * kSmallPart + 10, 3, 4}};
  RandomWriteStreamContext ctx(early_settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("size {}", c.size));
    const std::string key = fmt::format("seq-{}", c.size);
    emu_->clear_requests();
    auto s = open(ctx, key);
    const std::string data = letters(static_cast<std::size_t>(c.size));
    write_sequentially(s, data, 16);
    settle(s);
    EXPECT_EQ(count("UploadPart"), c.early_parts);
    EXPECT_EQ(count("CreateMultipartUpload"), c.early_parts > 0 ? 1u : 0u);
    EXPECT_FALSE(stored(key));
    auto flushed = run(s->async_flush());
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    EXPECT_EQ(flushed->size, c.size);
    EXPECT_TRUE(stored(key) == data);
    EXPECT_EQ(count("UploadPart"), c.parts);
    EXPECT_EQ(count("PutObject"), c.parts == 0 ? 1u : 0u);
    EXPECT_EQ(count("CreateMultipartUpload"), c.parts > 0 ? 1u : 0u);
  }
}

// Changes after a part went early win: an overwrite of an uploaded range is sent again, a
// truncate below uploaded parts leaves them out, down to one part completed from the open upload.
TEST_F(RwEarlyUploadTest, LaterChangesOverrideEarlyParts) {
  RandomWriteStreamContext ctx(early_settings());
  struct Change {
    const char* name;
    std::function<void(RwEarlyUploadTest&, const RandomReadWriteStreamRef&, std::string&)> apply;
  };
  const Change changes[] = {
      {"overwrite",
       [](RwEarlyUploadTest& t, const RandomReadWriteStreamRef& s, std::string& model) {
         ASSERT_TRUE(t.write(s, 10, "OVERWRITTEN"));
         ASSERT_TRUE(t.write(s, kSmallPart - 3, "edge"));  // across parts 1 and 2
         model.replace(10, 11, "OVERWRITTEN");
         model.replace(kSmallPart - 3, 4, "edge");
       }},
      {"truncate into part 2",
       [](RwEarlyUploadTest& t, const RandomReadWriteStreamRef& s, std::string& model) {
         ASSERT_TRUE(t.run(s->async_truncate(kSmallPart + 7)));
         model.resize(kSmallPart + 7);
       }},
      {"truncate to one part",
       [](RwEarlyUploadTest& t, const RandomReadWriteStreamRef& s, std::string& model) {
         ASSERT_TRUE(t.run(s->async_truncate(20)));
         model.resize(20);
       }},
      {"truncate and grow",
       [](RwEarlyUploadTest& t, const RandomReadWriteStreamRef& s, std::string& model) {
         ASSERT_TRUE(t.run(s->async_truncate(kSmallPart / 2)));
         ASSERT_TRUE(t.write(s, 2 * kSmallPart, "tail"));
         model.resize(kSmallPart / 2);
         model.resize(2 * kSmallPart, '\0');
         model += "tail";
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string key = fmt::format("change/{}", change.name);
    auto s = open(ctx, key);
    std::string model = letters(4 * kSmallPart + 5);
    write_sequentially(s, model, 32);
    settle(s);
    ASSERT_FALSE(s->write_context()->upload_id().empty());
    change.apply(*this, s, model);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(read(s, 0, static_cast<std::int64_t>(model.size()) + 5) == model);
    ASSERT_TRUE(run(s->async_close()));
    EXPECT_TRUE(stored(key) == model);
  }
}

// A failed early upload is background work: the stream stays open, the part stays dirty, no more
// parts go early, and the commit sends everything once the service answers again.
TEST_F(RwEarlyUploadTest, FailedEarlyUploadLeavesTheCommitToSendIt) {
  RandomWriteStreamContext ctx(early_settings());
  for (const char* operation : {"UploadPart", "CreateMultipartUpload"}) {
    SCOPED_TRACE(operation);
    const std::string key = fmt::format("fail/{}", operation);
    emulator::FaultRule r;
    r.operation = operation;
    r.status = 500;
    r.count = -1;
    emu_->faults().add(r);
    auto s = open(ctx, key);
    const std::string first = letters(2 * kSmallPart + 1);
    write_sequentially(s, first, 16);
    settle(s);
    EXPECT_EQ(s->status().kind, StreamStatus::Kind::opened);
    emu_->faults().clear();
    emu_->clear_requests();
    // Paused: part 2 is whole now but does not go early.
    std::string model = first + letters(2 * kSmallPart, 'A');
    ASSERT_TRUE(write(s, static_cast<std::int64_t>(first.size()), model.substr(first.size())));
    settle(s);
    EXPECT_EQ(count("UploadPart"), 0u);
    ASSERT_TRUE(run(s->async_flush()));
    EXPECT_TRUE(stored(key) == model);
    EXPECT_EQ(s->status().kind, StreamStatus::Kind::opened);
    // The commit resumed early uploads.
    emu_->clear_requests();
    model += letters(2 * kSmallPart, 'k');
    ASSERT_TRUE(write(s, static_cast<std::int64_t>(model.size() - 2 * kSmallPart), model.substr(model.size() - 2 * kSmallPart)));
    settle(s);
    EXPECT_GE(count("UploadPart"), 1u);
    ASSERT_TRUE(run(s->async_close()));
    EXPECT_TRUE(stored(key) == model);
  }
}

}  // namespace
}  // namespace qoz::nc::rw::testing
