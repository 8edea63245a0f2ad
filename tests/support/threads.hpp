// Threads and address space of the test process: which of its threads are still running, and a
// limit that leaves room for only a few more thread stacks (for children that must see a thread
// fail to start).
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qoz::test_support {

// Runs under a sanitizer: its runtime maps shadow memory and per-thread state of its own, and
// dies instead of failing a thread's start when the address space runs out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// Threads of this process whose name begins with `prefix` and that have not begun to exit. A
// joined thread has (the kernel marks a thread exiting before it wakes its joiner), so this counts
// none that were joined, however late the kernel removes them from the task list.
inline std::size_t live_threads_named(std::string_view prefix) {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with(prefix)) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) continue;  // already gone
    // After the name in parentheses: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skip;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> flags;
    if ((flags & kExiting) == 0) ++n;
  }
  return n;
}

// Limits this process's address space to what it uses now plus room for `stacks` more thread
// stacks of the default size and a little: the next thread beyond them cannot start (EAGAIN).
inline bool leave_room_for_stacks(std::size_t stacks) {
  pthread_attr_t attr;
  std::size_t stack = 0;
  if (::pthread_getattr_default_np(&attr) != 0) return false;
  ::pthread_attr_getstacksize(&attr, &stack);
  ::pthread_attr_destroy(&attr);
  std::ifstream status("/proc/self/status");
  std::string line;
  rlim_t used_kib = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) used_kib = std::stoull(line.substr(7));
  }
  if (used_kib == 0 || stack < (64u << 10)) return false;
  const rlim_t most = used_kib * 1024 + stacks * stack + stack / 2;
  const rlimit limit{most, most};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace qoz::test_support
