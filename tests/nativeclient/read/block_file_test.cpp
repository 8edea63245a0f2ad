// Block file format: paths, header encoding and the checks a stored block must pass.
#include "nativeclient/read/block_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/crc.hpp"
#include "base/digest.hpp"

namespace qoz::nc {
namespace {

std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

TEST(BlockFile, PathIsTheHashOfTheIdentityNeverTheKeyText) {
  const CachedObjectId id{"b", "k/x.bin", "e", std::nullopt};
  const std::string hex = base::hex_lower(base::sha256("bk/x.bine-262143-01-01T00:00:00Z"));
  EXPECT_EQ(block_file_path("/root", id, 12), "/root/" + hex.substr(0, 2) + "/" + hex.substr(2) + "/12");
  // Another etag lies in another folder.
  const CachedObjectId other{"b", "k/x.bin", "f", std::nullopt};
  EXPECT_NE(block_file_path("/root", id, 0).substr(0, 70), block_file_path("/root", other, 0).substr(0, 70));
  // A key that would escape the root is just hashed.
  const CachedObjectId nasty{"b", "../../etc/passwd", "e", std::nullopt};
  EXPECT_EQ(block_file_path("/root", nasty, 0).find(".."), std::string::npos);
}

TEST(BlockFile, TimeText) {
  EXPECT_EQ(cache_time_text(std::nullopt), "-262143-01-01T00:00:00Z");
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{9} +
                 std::chrono::minutes{5} + std::chrono::seconds{7} + std::chrono::nanoseconds{123};
  EXPECT_EQ(cache_time_text(std::chrono::sys_time<std::chrono::nanoseconds>(t)), "2026-12-14T09:05:07Z");
}

TEST(BlockFile, HeaderRoundTripAndVerification) {
  const CachedObjectId id{"bkt", "dir/obj", "etag-1", std::nullopt};
  const auto data = bytes_of("hello block data");
  auto good = new_block_header(3, 3 * 1048576, id, base::crc32(data), 0, data.size());
  auto encoded = encode_block_header(good);
  auto decoded = decode_block_header(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->expiry);
  EXPECT_TRUE(verify_block(*decoded, 3, 3 * 1048576, id, data));

  EXPECT_EQ(decode_block_header(std::span(encoded).first(59)).error().message(), "invalid input");

  struct Case {
    const char* name;
    std::function<void(BlockHeader&, std::vector<std::byte>&, CachedObjectId&, std::int64_t&)> damage;
    const char* error;
  };
  const Case cases[] = {
      {"changed start", [](BlockHeader& h, auto&, auto&, auto&) { h.start += 1; }, "field mismatch"},
      {"other etag", [](auto&, auto&, CachedObjectId& i, auto&) { i.etag = "etag-2"; }, "field mismatch"},
      {"other index", [](auto&, auto&, auto&, std::int64_t& index) { index = 4; }, "field mismatch"},
      {"data length field", [](BlockHeader& h, auto&, auto&, auto&) { h.data_len += 1; }, "data len mismatch"},
      {"trailing bytes", [](auto&, std::vector<std::byte>& d, auto&, auto&) { d.push_back(std::byte{0}); },
       "data len mismatch"},
      {"flipped data byte", [](auto&, std::vector<std::byte>& d, auto&, auto&) { d[2] ^= std::byte{1}; },
       "checksum mismatch"},
      {"header checksum", [](BlockHeader& h, auto&, auto&, auto&) { h.checksum ^= 1; }, "checksum mismatch"},
      // A stored last-modified count above the signed range is still a time, never the unset one.
      {"last-modified above 2^63-1",
       [&encoded](BlockHeader& h, auto&, auto&, auto&) {
         auto stored = encoded;
         stored[28] = std::byte{0x80};
         h = *decode_block_header(stored);
       },
       "field mismatch"},
  };
  for (const auto& c : cases) {
    BlockHeader h = *decoded;
    auto d = data;
    CachedObjectId want = id;
    std::int64_t index = 3;
    c.damage(h, d, want, index);
    auto r = verify_block(h, index, 3 * 1048576, want, d);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(BlockFile, ExpiredBlockIsRefused) {
  const CachedObjectId id{"bkt", "k", "e", std::nullopt};
  auto h = new_block_header(0, 0, id, 0, 1, 0);
  ASSERT_TRUE(h.expiry);
  auto decoded = decode_block_header(encode_block_header(h));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(verify_block(*decoded, 0, 0, id, {}));
  decoded->expiry = *decoded->expiry - std::chrono::hours(1);
  decoded->checksum = block_header_checksum(*decoded, &id.key, &id.etag);
  EXPECT_EQ(verify_block(*decoded, 0, 0, id, {}).error().message(), "cache expired");
}

}  // namespace
}  // namespace qoz::nc
