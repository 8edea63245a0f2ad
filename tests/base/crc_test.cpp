#include "base/crc.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qoz::base {
namespace {

std::string random_text(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(Crc, CheckValues) {
  EXPECT_EQ(crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926U);
  EXPECT_EQ(crc64(""), 0U);
  EXPECT_EQ(crc32(""), 0U);
  const std::string text = "123456789";
  EXPECT_EQ(crc64(std::as_bytes(std::span(text))), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(crc32(std::as_bytes(std::span(text))), 0xCBF43926U);
}

TEST(Crc, IncrementalMatchesOneShot) {
  std::mt19937_64 rng(7);
  const std::string data = random_text(rng, 100'003);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{4097},
                          data.size() - 1, data.size()}) {
    const std::string_view a = std::string_view(data).substr(0, cut);
    const std::string_view b = std::string_view(data).substr(cut);
    EXPECT_EQ(crc64_update(crc64(a), b), crc64(data)) << cut;
    EXPECT_EQ(crc32_update(crc32(a), b), crc32(data)) << cut;
  }
  Crc64 running;
  for (std::size_t pos = 0; pos < data.size(); pos += 977) {
    running.update(std::string_view(data).substr(pos, 977));
  }
  EXPECT_EQ(running.value(), crc64(data));
  EXPECT_EQ(running.length(), data.size());
  running.reset();
  EXPECT_EQ(running.value(), 0U);
  EXPECT_EQ(running.length(), 0U);
}

// Large buffers take a different road (interleaved streams); they must agree with the value
// built from small pieces, for sizes around and well past the switch and any incoming CRC.
TEST(Crc, LargeBuffersMatchPieceByPieceComputation) {
  std::mt19937_64 rng(11);
  const std::string data = random_text(rng, (5 << 20) + 12345);
  for (std::size_t size : {std::size_t{(1 << 20) - 1}, std::size_t{1 << 20},
                           std::size_t{(1 << 20) + 1}, std::size_t{(1 << 20) + 16383},
                           std::size_t{(3 << 20) + 4096 * 3 + 7}, data.size()}) {
    const std::string_view whole = std::string_view(data).substr(0, size);
    for (std::uint64_t start : {std::uint64_t{0}, crc64("prefix")}) {
      std::uint64_t pieces = start;
      for (std::size_t pos = 0; pos < size; pos += 65536) {
        pieces = crc64_update(pieces, whole.substr(pos, 65536));
      }
      EXPECT_EQ(crc64_update(start, whole), pieces) << size;
    }
  }
}

// The fused copy must leave exactly the source in the destination and the same value as a
// separate pass, for sizes around its internal block and with any incoming CRC; the running
// form continues across calls and counts the length.
TEST(Crc, CopyMatchesSeparateChecksumAndCopy) {
  std::mt19937_64 rng(5);
  const std::string text = random_text(rng, (1 << 20) + 4099);
  const auto data = std::as_bytes(std::span(text));
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{16384},
                           std::size_t{16385}, std::size_t{100'001}, data.size()}) {
    for (std::uint64_t start : {std::uint64_t{0}, crc64("prefix")}) {
      std::vector<std::byte> out(size + 2, std::byte{0x5A});
      const std::uint64_t got = crc64_copy(start, out.data() + 1, data.first(size));
      EXPECT_EQ(got, crc64_update(start, data.first(size))) << size;
      EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size), out.begin() + 1)) << size;
      EXPECT_EQ(out.front(), std::byte{0x5A});
      EXPECT_EQ(out.back(), std::byte{0x5A}) << "wrote past the end at " << size;
    }
  }
  Crc64 running;
  std::vector<std::byte> out(data.size());
  for (std::size_t pos = 0; pos < data.size(); pos += 70'000) {
    const auto piece = data.subspan(pos, std::min<std::size_t>(70'000, data.size() - pos));
    running.copy(out.data() + pos, piece);
  }
  EXPECT_EQ(running.value(), crc64(data));
  EXPECT_EQ(running.length(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
}

TEST(Crc64Combine, EqualsCrcOfConcatenationOnRandomSplits) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 200; ++round) {
    const std::string data = random_text(rng, rng() % 5000);
    const std::size_t cut = data.empty() ? 0 : rng() % (data.size() + 1);
    const std::string_view a = std::string_view(data).substr(0, cut);
    const std::string_view b = std::string_view(data).substr(cut);
    ASSERT_EQ(crc64_combine(crc64(a), crc64(b), b.size()), crc64(data))
        << "size " << data.size() << " cut " << cut;
  }
}

TEST(Crc64Combine, ShortAndEmptyParts) {
  EXPECT_EQ(crc64_combine(crc64("12345678"), crc64("9"), 1), crc64("123456789"));
  EXPECT_EQ(crc64_combine(crc64(""), crc64("123456789"), 9), crc64("123456789"));
  EXPECT_EQ(crc64_combine(crc64("123456789"), crc64(""), 0), crc64("123456789"));
  EXPECT_EQ(crc64_combine(0, 0, 0), 0U);
}

TEST(Crc64Combine, ManyPartsFoldedInAnyOrder) {
  std::mt19937_64 rng(3);
  const std::string data = random_text(rng, 1 << 16);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // crc, length
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t len = std::min<std::size_t>(1 + rng() % 3000, data.size() - pos);
    parts.emplace_back(crc64(std::string_view(data).substr(pos, len)), len);
    pos += len;
  }
  std::uint64_t left_fold = 0;
  for (const auto& [crc, len] : parts) left_fold = crc64_combine(left_fold, crc, len);
  EXPECT_EQ(left_fold, crc64(data));
  // Right fold: the tail is built first, then prefixes are put in front of it.
  std::uint64_t tail = 0;
  std::uint64_t tail_len = 0;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    tail = crc64_combine(it->first, tail, tail_len);
    tail_len += it->second;
  }
  EXPECT_EQ(tail, crc64(data));
}

TEST(Crc64Combine, HugeLengthsAgreeAcrossGroupings) {
  // 5 GiB of zeros, built two ways: by doubling 1 MiB blocks, and by combining 5 one-GiB blocks
  // each made from 1024 one-MiB blocks; then a short tail after it.
  const std::string mib(1 << 20, '\0');
  const std::uint64_t crc_mib = crc64(mib);
  std::uint64_t crc_gib = 0;
  for (int i = 0; i < 1024; ++i) crc_gib = crc64_combine(crc_gib, crc_mib, mib.size());
  std::uint64_t by_gib = 0;
  for (int i = 0; i < 5; ++i) by_gib = crc64_combine(by_gib, crc_gib, std::uint64_t{1} << 30);

  std::uint64_t doubled = crc_mib;  // 1 MiB -> 4 GiB by doubling, then one more GiB
  std::uint64_t doubled_len = mib.size();
  while (doubled_len < (std::uint64_t{4} << 30)) {
    doubled = crc64_combine(doubled, doubled, doubled_len);
    doubled_len *= 2;
  }
  doubled = crc64_combine(doubled, crc_gib, std::uint64_t{1} << 30);
  EXPECT_EQ(by_gib, doubled);

  // Prefix "abc" then 5 GiB of zeros, against continuing the raw CRC over the zeros.
  const std::uint64_t with_prefix = crc64_combine(crc64("abc"), by_gib, std::uint64_t{5} << 30);
  std::uint64_t continued = crc64("abc");
  for (int i = 0; i < 5 * 1024; ++i) continued = crc64_update(continued, mib);
  EXPECT_EQ(with_prefix, continued);
}

}  // namespace
}  // namespace qoz::base
