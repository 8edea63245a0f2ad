// The request sizes asked of the kernel, the INIT answer widened to them, and the write flags read
// from a write request.
#include <linux/fuse.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fsp/fuse3/host.hpp"
#include "platform/fsp/fuse3/request_size.hpp"

namespace qoz::platform::fsp::fuse3 {
namespace {

constexpr std::uint32_t kMiB = 1u << 20;

TEST(RequestSizes, WishesWithinTheKernelsPageLimit) {
  struct Case {
    const char* what;
    std::uint32_t read, write, limit;
    RequestSizes want;
  };
  const Case cases[] = {
      {"limit above both wishes", 4 * kMiB, kMiB, 4096, {1024, 4 * kMiB, kMiB}},
      {"default limit caps the read", 4 * kMiB, kMiB, 256, {256, kMiB, kMiB}},
      {"limit between write and read", 4 * kMiB, kMiB, 512, {512, 2 * kMiB, kMiB}},
      {"limit below both", 4 * kMiB, kMiB, 64, {64, 256u << 10, 256u << 10}},
      {"write wish larger than the read", kMiB, 2 * kMiB, 4096, {512, kMiB, 2 * kMiB}},
      {"partial page rounds the pages up", kMiB + 1, kMiB, 4096, {257, kMiB + 1, kMiB}},
      {"tiny wishes are one page", 1, 0, 256, {1, 4096, 4096}},
      {"limit 0 is one page", 4 * kMiB, kMiB, 0, {1, 4096, 4096}},
      {"limit beyond the answer's 16-bit field", 0xFFFFFFFFu, kMiB, 1u << 20,
       {0xFFFF, 0xFFFFu * 4096, kMiB}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_sizes(c.read, c.write, c.limit), c.want) << c.what;
  }
}

TEST(RequestSizes, KernelLimitFromItsSetting) {
  char path[] = "/tmp/qoz-max-pages-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto with = [&](const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
    return kernel_page_limit(path);
  };
  EXPECT_EQ(with("1024\n"), 1024u);
  EXPECT_EQ(with("garbage"), kDefaultPageLimit);
  EXPECT_EQ(with("0\n"), kDefaultPageLimit);
  EXPECT_EQ(with("-5\n"), kDefaultPageLimit);
  ::unlink(path);
  EXPECT_EQ(kernel_page_limit(path), kDefaultPageLimit) << "a kernel without the setting";
}

// The INIT answer as the library writes it: header and init record.
std::vector<std::byte> init_answer(std::uint32_t flags, std::int32_t error = 0,
                                   std::size_t body = sizeof(fuse_init_out)) {
  fuse_init_out out{};
  out.major = 7;
  out.minor = 38;
  out.max_readahead = 128u << 10;
  out.flags = flags;
  out.max_write = kMiB;
  out.max_pages = 256;
  out.time_gran = 100;
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(sizeof header + body);
  header.error = error;
  header.unique = 2;
  std::vector<std::byte> bytes(sizeof header + body);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, &out, std::min(body, sizeof out));
  return bytes;
}

fuse_init_out record_of(const std::vector<std::byte>& answer) {
  fuse_init_out out{};
  std::memcpy(&out, answer.data() + sizeof(fuse_out_header),
              std::min(sizeof out, answer.size() - sizeof(fuse_out_header)));
  return out;
}

TEST(InitAnswer, WidenedOnlyWhereTheKernelOfferedMaxPages) {
  const RequestSizes sizes = request_sizes(4 * kMiB, 2 * kMiB, 1024);
  const std::uint32_t other = FUSE_ASYNC_READ | FUSE_BIG_WRITES | FUSE_ATOMIC_O_TRUNC;
  struct Case {
    const char* what;
    std::vector<std::byte> answer;
    bool widened;
  };
  const Case cases[] = {
      {"offered", init_answer(other | FUSE_MAX_PAGES), true},
      {"not offered (no flag in the answer)", init_answer(other), false},
      {"an error answer", init_answer(other | FUSE_MAX_PAGES, -EPROTO), false},
      {"too short to carry the page count", init_answer(other | FUSE_MAX_PAGES, 0, 24), false},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> answer = c.answer;
    EXPECT_EQ(widen_init_answer(answer, sizes), c.widened) << c.what;
    fuse_init_out before = record_of(c.answer);
    fuse_init_out after = record_of(answer);
    if (c.widened) {
      EXPECT_EQ(after.max_pages, 1024) << c.what;
      EXPECT_EQ(after.max_write, 2 * kMiB) << c.what;
      // Everything else is as the library wrote it.
      before.max_pages = after.max_pages;
      before.max_write = after.max_write;
    }
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.what;
    EXPECT_EQ(std::memcmp(answer.data(), c.answer.data(), sizeof(fuse_out_header)), 0) << c.what;
  }
}

TEST(InitAnswer, AHeaderLengthOtherThanTheBytesIsLeftAlone) {
  std::vector<std::byte> answer = init_answer(FUSE_MAX_PAGES);
  answer.push_back(std::byte{0});
  EXPECT_FALSE(widen_init_answer(answer, request_sizes(4 * kMiB, kMiB, 1024)));
}

// The library hands its answer over in pieces (header, record); the kernel gets them as one
// write, widened, and the caller learns whether it was.
TEST(InitAnswer, WrittenInOnePieceWidened) {
  const RequestSizes sizes = request_sizes(4 * kMiB, 2 * kMiB, 1024);
  for (const bool offered : {true, false}) {
    const std::vector<std::byte> answer = init_answer(offered ? FUSE_MAX_PAGES : 0);
    iovec pieces[2] = {
        {const_cast<std::byte*>(answer.data()), sizeof(fuse_out_header)},
        {const_cast<std::byte*>(answer.data()) + sizeof(fuse_out_header), answer.size() - sizeof(fuse_out_header)},
    };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bool widened = !offered;
    EXPECT_EQ(write_init_answer(fds[1], pieces, 2, sizes, widened), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(widened, offered);
    std::vector<std::byte> sent(answer.size());
    EXPECT_EQ(::read(fds[0], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(record_of(sent).max_pages, offered ? 1024 : record_of(answer).max_pages);
  }
}

// The kernel's mark that a write must drop privileges is read from the request the write's bytes
// lie in, and only from a write request whose bytes follow its header.
TEST(WriteRequests, FlagsComeFromTheRequestHoldingTheBytes) {
  std::vector<std::byte> request(sizeof(fuse_in_header) + sizeof(fuse_write_in) + 8);
  fuse_in_header header{};
  header.opcode = FUSE_WRITE;
  fuse_write_in in{};
  in.write_flags = FUSE_WRITE_KILL_SUIDGID | FUSE_WRITE_CACHE;
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + sizeof header, &in, sizeof in);
  const char* bytes = reinterpret_cast<const char*>(request.data()) + sizeof header + sizeof in;
  EXPECT_EQ(FuseHost::write_flags_of(request.data(), bytes), in.write_flags);
  // Bytes elsewhere (copied out of the request), no request, or another kind of request: none.
  const std::vector<std::byte> copy(request);
  EXPECT_EQ(FuseHost::write_flags_of(copy.data(), bytes), 0u);
  EXPECT_EQ(FuseHost::write_flags_of(nullptr, bytes), 0u);
  header.opcode = FUSE_READ;
  std::memcpy(request.data(), &header, sizeof header);
  EXPECT_EQ(FuseHost::write_flags_of(request.data(), bytes), 0u);
}

}  // namespace
}  // namespace qoz::platform::fsp::fuse3
