// The client's sequential write-stream factories against qoz-emulator over real HTTP: the two
// entries (new and existing object), what the client's settings give the stream, and what a
// carried-over object keeps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "nativeclient/qoz_client.hpp"
#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/quota_limiter.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"

namespace qoz::nc {
namespace {

constexpr std::int64_t kPart = 64 * 1024;

std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

UniSse customer_key(char fill) {
  const std::string raw(32, fill);
  const auto digest = base::md5(raw);
  return UniSseCustomerKey{base::base64_encode(raw),
                           base::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()))};
}

class QozClientWriteTest : public testing::EmulatorServicesTest {
 protected:
  // A client with the resources of a built one: a buffer pool, an unlimited temp quota, 64 KiB
  // parts, and `retries` as its max_retry_count.
  std::shared_ptr<QozClient> client(std::int64_t retries = 3) {
    auto c = core();
    c->max_retry_count = retries;
    ClientResources r;
    r.buffer_pool = BufferPool::create(16 * 1024, 1 << 20, QuotaLimiter::create(16 << 20)).value();
    r.temp_quota = QuotaLimiter::create(0);
    r.write_part_size = kPart;
    return std::make_shared<QozClient>(std::move(c), nullptr, std::move(r), nullptr);
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op)).value();
  }
  UniResult<void> write_all(const write::WriteStreamRef& s, std::string_view data) {
    for (std::size_t at = 0; at < data.size(); at += 5000) {
      auto done = run(s->async_write(bytes_of(data.substr(at, 5000)), s->current_size()));
      if (!done) return std::unexpected(done.error());
    }
    return {};
  }
  UniHeadObjectOutput head(const std::string& key, std::optional<UniSse> sse = std::nullopt) {
    auto found = run(backend_->head_object("bkt", key, std::nullopt, std::move(sse)));
    EXPECT_TRUE(found) << found.error().to_string();
    return found ? std::move(*found) : UniHeadObjectOutput{};
  }
  // Stores `data` under `key` with `meta` as its user metadata, encrypted with `sse`.
  UniPutObjectOutput put(const std::string& key, const std::string& data, UniTextMap meta = {},
                         std::optional<UniSse> sse = std::nullopt) {
    UniWriteOptions options;
    options.sse = std::move(sse);
    UniMetaParameters attributes;
    attributes.meta = std::move(meta);
    auto put = run(backend_->put_object_from_buffer("bkt", key, UniChunks{UniChunk::from_string(data)},
                                                    static_cast<std::int64_t>(data.size()), options,
                                                    std::move(attributes), std::nullopt));
    EXPECT_TRUE(put) << put.error().to_string();
    return put ? std::move(*put) : UniPutObjectOutput{};
  }
};

// The multipart completion makes the client's max_retry_count extra attempts at an answer that a
// repetition can cure, and then fails the close.
TEST_F(QozClientWriteTest, CompletionAttemptsFollowTheClientsRetryCount) {
  for (const std::int64_t retries : {0, 1}) {
    SCOPED_TRACE(retries);
    const std::string key = fmt::format("retried-{}", retries);
    auto timeout = fault("CompleteMultipartUpload", 408);
    timeout.error_code = "RequestTimeout";
    timeout.count = -1;
    emu_->faults().clear();
    emu_->faults().add(timeout);
    emu_->clear_requests();
    auto opened = run(client(retries)->open_write_stream_for_new_object("bkt", key, {}, std::nullopt, std::nullopt));
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE(write_all(opened->stream, pattern(2 * kPart + 5, 1)));
    auto closed = run(opened->stream->async_close());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().status_code(), 408);
    EXPECT_EQ(count_requests("CompleteMultipartUpload"), static_cast<std::size_t>(retries + 1));
    EXPECT_FALSE(emu_->object_data("bkt", key));
  }
}

TEST_F(QozClientWriteTest, EntriesAnswerTheStreamWithWhereItWrites) {
  auto c = client();
  auto fresh = run(c->open_write_stream_for_new_object("bkt", "dir/new", {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fresh->bucket, "bkt");
  EXPECT_EQ(fresh->key, "dir/new");
  EXPECT_EQ(fresh->runtime, c->core()->executor);
  EXPECT_EQ(fresh->stream->current_size(), 0);
  ASSERT_TRUE(write_all(fresh->stream, "abc"));
  ASSERT_TRUE(run(fresh->stream->async_close()));
  EXPECT_EQ(emu_->object_data("bkt", "dir/new"), "abc");

  // The existing-object entry needs the object it continues, and says so before any request.
  emu_->clear_requests();
  auto refused = run(c->open_write_stream_for_existing_object("bkt", "dir/new", {}, std::nullopt, std::nullopt,
                                                              std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "etag_size must not be none");
  EXPECT_TRUE(emu_->requests().empty());
}

// Appending to an object of a flat bucket that was not made by appends carries it into a new
// upload: the object stored then has only the user metadata the open passes. The file system
// passes the file's attributes; an open that passes none leaves the object without any.
TEST_F(QozClientWriteTest, ACarriedOverObjectKeepsTheMetadataTheOpenPasses) {
  const UniTextMap attributes{{"mode", "33188"}, {"uid", "1000"}};
  struct Case {
    const char* key;
    bool pass_metadata;
  };
  for (const Case& c : {Case{"with-meta", true}, Case{"without-meta", false}}) {
    SCOPED_TRACE(c.key);
    const std::string before = pattern(1000, 2), after = pattern(3000, 3);
    const auto stored = put(c.key, before, attributes);
    std::optional<UniMetaParameters> meta;
    if (c.pass_metadata) {
      meta.emplace();
      meta->meta = attributes;
    }
    auto opened = run(client()->open_write_stream_for_existing_object(
        "bkt", c.key, {}, std::nullopt, std::move(meta), write::EtagSize{stored.etag, 1000, 0}, std::nullopt));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(opened->stream->current_size(), 1000);
    ASSERT_TRUE(write_all(opened->stream, after));
    ASSERT_TRUE(run(opened->stream->async_close()));
    EXPECT_EQ(emu_->object_data("bkt", c.key), before + after);
    const auto now = head(c.key).object.meta;
    if (c.pass_metadata) {
      EXPECT_EQ(now, attributes);
    } else {
      EXPECT_TRUE(now.empty());
    }
  }
}

// The carried-over object is read (copied in parts, its tail downloaded) with the encryption it is
// stored with, which may differ from the one the stream writes with; after a flush the stream
// carries over its own object, written with its own.
TEST_F(QozClientWriteTest, TheCarryOverReadsWithTheSourcesEncryption) {
  const UniSse old_key = customer_key('a'), new_key = customer_key('b');
  const std::string before = pattern(2 * kPart + 3000, 4), after = pattern(kPart + 7, 5);
  const auto stored = put("sealed", before, {}, old_key);
  UniWriteOptions options;
  options.sse = new_key;
  auto c = client();
  auto opened = run(c->open_write_stream_for_existing_object(
      "bkt", "sealed", options, std::nullopt, std::nullopt,
      write::EtagSize{stored.etag, static_cast<std::int64_t>(before.size()), 0}, old_key));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(write_all(opened->stream, after));
  ASSERT_TRUE(run(opened->stream->async_flush()));
  ASSERT_TRUE(write_all(opened->stream, after));
  ASSERT_TRUE(run(opened->stream->async_close()));
  EXPECT_EQ(emu_->object_data("bkt", "sealed"), before + after + after);
  EXPECT_EQ(head("sealed", new_key).object.content_length, static_cast<std::int64_t>(before.size() + 2 * after.size()));
  EXPECT_EQ(count_requests("UploadPartCopy"), 5u);  // two parts of the old object, three of the flushed one
}

}  // namespace
}  // namespace qoz::nc
