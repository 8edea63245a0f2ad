#include "emulator/blob.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crc.hpp"

namespace qoz::emulator::testing {
namespace {

// The "VmFlags" line of the mapping of this process that holds `address`, from /proc/self/smaps.
std::optional<std::string> mapping_flags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-' && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      inside = where >= begin && where < end;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return std::nullopt;
}

std::vector<char> pattern(std::size_t n) {
  std::vector<char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 131 + (i >> 12));
  return v;
}

// Large object memory is never advised for transparent huge pages: with the common "madvise" defrag
// setting such memory is compacted at fault time, which stalled each fresh multipart part for tens
// of milliseconds and a fresh 1 GiB object for seconds.
TEST(BlobMemory, LargeObjectsKeepTheirBytesAndSumsOnOrdinaryPages) {
  BlobFactory factory{std::filesystem::path{}};
  const auto data = pattern(8u << 20);

  struct Case {
    const char* name;
    std::uint64_t size_hint;  // announced length; 0 lets the region grow write by write
    bool by_prepare;
    std::size_t piece;
  };
  for (const Case c : {Case{"announced, received in place", data.size(), true, 1u << 20},
                       Case{"announced, written in pieces", data.size(), false, (1u << 20) + 3},
                       Case{"announced, written at once", data.size(), false, data.size()},
                       Case{"unannounced, grown", 0, false, 1u << 20}}) {
    SCOPED_TRACE(c.name);
    auto writer = factory.writer(c.size_hint);
    for (std::size_t pos = 0; pos < data.size();) {
      const std::size_t n = std::min<std::size_t>(data.size() - pos, c.piece);
      if (c.by_prepare) {
        auto room = writer->prepare(n);
        ASSERT_EQ(room.size(), n);
        std::copy_n(data.data() + pos, n, room.data());
        ASSERT_TRUE(writer->commit(n));
      } else {
        ASSERT_TRUE(writer->write(std::span<const char>(data.data() + pos, n)));
      }
      pos += n;
    }
    EXPECT_EQ(writer->checksums().size, data.size());
    EXPECT_EQ(writer->checksums().crc64, base::crc64(std::string_view(data.data(), data.size())));
    EXPECT_EQ(writer->checksums().crc32c, crc32c_update(0, data));
    auto blob = writer->finish();
    ASSERT_TRUE(blob) << blob.error();
    const char* bytes = (*blob)->data();
    ASSERT_NE(bytes, nullptr);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes));

    const auto flags = mapping_flags(bytes);
    ASSERT_TRUE(flags) << "no mapping holds the object's memory";
    EXPECT_EQ((" " + *flags + " ").find(" hg "), std::string::npos) << *flags;
  }
}

// Reserved memory is what the first new objects are written into, and it comes back for the
// next ones when they go; a data folder and regions too small to map reserve nothing.
TEST(BlobMemory, ReservedMemoryServesNewObjectsAndComesBack) {
  constexpr std::uint64_t kRegion = 8u << 20;
  BlobFactory factory{std::filesystem::path{}};
  EXPECT_EQ(factory.reserve_memory(2 * kRegion, 4096), 0U);
  ASSERT_EQ(factory.reserve_memory(2 * kRegion + 1, kRegion), 2 * kRegion);
  EXPECT_EQ(factory.pooled_bytes(), 2 * kRegion);

  const auto data = pattern(kRegion);
  std::optional<BlobPtr> kept;
  {
    auto writer = factory.writer(data.size());
    EXPECT_EQ(factory.pooled_bytes(), kRegion);
    ASSERT_TRUE(writer->write(data));
    auto blob = writer->finish();
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), (*blob)->data()));
    kept = *blob;
  }
  EXPECT_EQ(factory.pooled_bytes(), kRegion);
  kept.reset();
  EXPECT_EQ(factory.pooled_bytes(), 2 * kRegion);

  const auto dir = std::filesystem::temp_directory_path() / "qoz_blob_reserve_test";
  BlobFactory on_disk{dir};
  EXPECT_EQ(on_disk.reserve_memory(kRegion, kRegion), 0U);
}

TEST(BlobJoin, CombinesChecksumsAndReadsAcrossPieces) {
  // CRC-32C of a concatenation from its halves, over lengths that exercise the shifts.
  for (const std::size_t split : {0u, 1u, 7u, 4096u, 65537u}) {
    const auto all = pattern(split + 300001);
    const std::span<const char> whole(all.data(), all.size());
    EXPECT_EQ(crc32c_combine(crc32c_update(0, whole.first(split)), crc32c_update(0, whole.subspan(split)), whole.size() - split),
              crc32c_update(0, whole))
        << split;
  }

  BlobFactory factory{std::filesystem::path{}};
  const auto bytes = pattern(3 << 20);
  std::vector<BlobFactory::Piece> pieces;
  for (const auto& [first, n] : {std::pair<std::size_t, std::size_t>{0, 1 << 20}, {1 << 20, 0}, {1 << 20, 5}, {(1 << 20) + 5, (2 << 20) - 5}}) {
    auto w = factory.writer(n);
    ASSERT_TRUE(w->write(std::span<const char>(bytes.data() + first, n)));
    const auto sums = w->checksums();
    auto blob = finish_blob(*w);
    ASSERT_TRUE(blob);
    pieces.push_back({*blob, sums});
  }
  auto joined = factory.join(pieces);
  ASSERT_TRUE(joined) << joined.error();
  const auto& [blob, sums] = *joined;
  EXPECT_EQ(sums.size, bytes.size());
  EXPECT_EQ(sums.crc64, base::crc64_update(0, std::string_view(bytes.data(), bytes.size())));
  EXPECT_EQ(sums.crc32c, crc32c_update(0, std::span<const char>(bytes.data(), bytes.size())));
  // Reads that start, end and cross inside different pieces (the empty piece is skipped).
  for (const auto& [offset, n] : {std::pair<std::size_t, std::size_t>{0, bytes.size()}, {(1 << 20) - 2, 10}, {(1 << 20) + 4, 2}, {bytes.size() - 1, 1}}) {
    std::vector<char> out(n);
    ASSERT_TRUE(blob->read(offset, out)) << offset;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset))) << offset;
  }
  std::vector<char> past(2);
  EXPECT_FALSE(blob->read(bytes.size() - 1, past));
  EXPECT_EQ(blob->memory_at((1 << 20) + 1).size(), 4u);  // the rest of the 5-byte piece
  EXPECT_TRUE(blob->memory_at(bytes.size()).empty());
  // Copied on into a writer, as a server-side copy does.
  auto w = factory.writer(0);
  ASSERT_TRUE(append_range(*w, *blob, 3, bytes.size() - 3));
  EXPECT_EQ(w->checksums().crc64, base::crc64_update(0, std::string_view(bytes.data() + 3, bytes.size() - 6)));
}

}  // namespace
}  // namespace qoz::emulator::testing
