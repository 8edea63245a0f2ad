#include "base/thread_name.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

namespace qoz::base {
namespace {

TEST(ThreadName, LongNamesAreShortenedForTheSystemOnly) {
  EXPECT_EQ(os_thread_name("inode-write-abort"), "inode-write-abo");
  EXPECT_EQ(os_thread_name("short"), "short");
  EXPECT_EQ(os_thread_name("exactly-15-byte"), "exactly-15-byte");
  // "é" is two bytes; a cut inside it backs up to the character boundary.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");

  std::string seen;
  std::thread t([&] {
    EXPECT_TRUE(set_current_thread_name("inode-write-abort"));
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  t.join();
  EXPECT_EQ(seen, "inode-write-abo");
}

}  // namespace
}  // namespace qoz::base
