#include "base/thread_slice.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qoz::base {
namespace {

// The kernel's struct sched_attr (first version with the utilisation clamps).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
  std::uint32_t sched_util_min;
  std::uint32_t sched_util_max;
};

}  // namespace

bool request_thread_slice(std::chrono::microseconds slice) {
#ifdef SYS_sched_setattr
  const int policy = ::sched_getscheduler(0);
  // Only the ordinary classes have slices; real-time threads are left as they are.
  if (policy != SCHED_OTHER && policy != SCHED_BATCH) return false;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  if (nice == -1 && errno != 0) return false;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = static_cast<std::uint32_t>(policy);
  attr.sched_nice = nice;
  attr.sched_runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  return ::syscall(SYS_sched_setattr, 0, &attr, 0u) == 0;
#else
  (void)slice;
  return false;
#endif
}

}  // namespace qoz::base
