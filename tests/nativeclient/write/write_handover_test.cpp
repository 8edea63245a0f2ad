// Writes that hand the caller's buffer over to the stream instead of having it copied, against the
// emulator: the object stays byte-identical whatever the mix of handed and copied writes, the
// stream keeps a handed buffer only until its part is uploaded, and the buffer budget holds:
// with room for just one part, many parts' worth of handed buffers make the writer wait for the
// uploads to give their charges back.
#include <gtest/gtest.h>

#include "base/crc.hpp"
#include "write_fixture.hpp"

namespace qoz::nc::write::testing {
namespace {

constexpr std::int64_t kPart = 256 * 1024;
constexpr std::size_t kBlock = 16 * 1024;

TEST_F(WriteStreamTest, HandedOverBuffersMakeTheSameObjectWithinTheBudget) {
  enum class Mix { handed, alternate, copied };  // alternate: handed writes of `piece`, copies of 7001
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t piece;  // not a divisor of the part or block size: pieces straddle both
    Mix mix = Mix::handed;
    bool disk = false;
    bool crc64 = true;
    bool kept = true;  // the last write's buffer is still held by the stream before the close
  };
  const Case cases[] = {
      {"handed", 5 * kPart + 70'123, 100'000},
      {"handed, no CRC-64", 5 * kPart + 70'123, 100'000, Mix::handed, false, false},
      {"one write of several parts", 3 * kPart + 7, 3 * kPart + 7},
      {"one part: the single put", kPart - 3, kPart - 3},
      {"handed and copied writes mixed", 4 * kPart + 5, 100'000, Mix::alternate},
      {"disk staging", 3 * kPart + 1, 100'000, Mix::handed, true},
      {"writes too small to hand over", kPart + 3, 4096, Mix::handed, false, true, false},
      {"copied writes only", 3 * kPart + 9, 100'000, Mix::copied, false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("handed/{}", n++);
    const std::string data = pattern(c.size, static_cast<unsigned>(n + 70));
    // A budget of exactly one part: everything beyond it waits for uploads to end.
    auto budget = QuotaLimiter::create(kPart);
    auto p = params(key, kPart, c.disk, 2);
    p.crc64_enabled = c.crc64;
    p.buffer_pool = BufferPool::create(kBlock, 4 * kBlock, budget).value();
    auto s = open(std::move(p));
    ASSERT_TRUE(s);
    std::vector<std::weak_ptr<const std::string>> buffers;
    std::weak_ptr<const std::string> last;
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
      const bool copy = c.mix == Mix::copied || (c.mix == Mix::alternate && i % 2 == 1);
      const std::size_t length = std::min(copy && c.mix == Mix::alternate ? 7001 : c.piece, data.size() - at);
      auto buffer = std::make_shared<const std::string>(data.substr(at, length));
      last = buffer;
      UniResult<std::uint64_t> done;
      if (copy) {
        done = runtime_.block_on(s->async_write(bytes_of(*buffer), s->current_size())).value();
      } else {
        buffers.push_back(buffer);
        done = runtime_.block_on(s->async_write_handed(UniChunk{buffer, bytes_of(*buffer)}, s->current_size())).value();
      }
      ASSERT_TRUE(done) << done.error().to_string();
      ASSERT_EQ(*done, length);
      at += length;
    }
    EXPECT_EQ(!last.expired(), c.kept);
    EXPECT_LE(budget->used(), static_cast<std::uint64_t>(kPart));
    ASSERT_TRUE(close(s));
    EXPECT_EQ(stored(key), data);
    if (c.crc64) {
      EXPECT_EQ(s->object_result().crc64, base::crc64(data));
    }
    EXPECT_EQ(budget->used(), 0u);
    for (const auto& buffer : buffers) EXPECT_TRUE(buffer.expired());
  }
  EXPECT_EQ(open_uploads(), 0u);
}

TEST_F(WriteStreamTest, HandedOverBuffersContinueAnAppendableObject) {
  const std::string before = pattern(1000, 3), after = pattern(2 * kPart + 17, 4);
  auto first = runtime_.block_on(backend_->append_object_from_buffer(
                                     "bkt", "handed/log", UniChunks{UniChunk::from_string(before)},
                                     static_cast<std::int64_t>(before.size()), 0, 0, {}, std::nullopt))
                   .value();
  ASSERT_TRUE(first) << first.error().to_string();
  auto p = params("handed/log", kPart);
  p.etag_size = EtagSize{"", 1000, base::crc64(before)};
  emu_->clear_requests();
  auto s = open(std::move(p));
  ASSERT_TRUE(s);
  for (std::size_t at = 0; at < after.size(); at += 100'000) {
    auto buffer = std::make_shared<const std::string>(after.substr(at, 100'000));
    const auto bytes = bytes_of(*buffer);
    auto done = runtime_.block_on(s->async_write_handed(UniChunk{std::move(buffer), bytes}, s->current_size())).value();
    ASSERT_TRUE(done) << done.error().to_string();
  }
  ASSERT_TRUE(close(s));
  EXPECT_EQ(stored("handed/log"), before + after);
  EXPECT_EQ(count("AppendObject"), 3u);
  EXPECT_EQ(s->object_result().crc64, base::crc64(before + after));
}

TEST_F(WriteStreamTest, AnAbortedStreamLetsGoOfHandedBuffers) {
  auto budget = QuotaLimiter::create(4 * kPart);
  auto p = params("handed/aborted", kPart, false, 2);
  p.buffer_pool = BufferPool::create(kBlock, 4 * kBlock, budget).value();
  auto s = open(std::move(p));
  ASSERT_TRUE(s);
  auto buffer = std::make_shared<const std::string>(pattern(kPart + kPart / 2, 5));
  std::weak_ptr<const std::string> watched = buffer;
  const auto bytes = bytes_of(*buffer);
  auto done = runtime_.block_on(s->async_write_handed(UniChunk{std::move(buffer), bytes}, 0)).value();
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_TRUE(runtime_.block_on(s->abort_on_release()).value());
  EXPECT_FALSE(close(s));
  s.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_FALSE(stored("handed/aborted"));
}

}  // namespace
}  // namespace qoz::nc::write::testing
