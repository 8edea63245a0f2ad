// Finds a thread taking a read lock on a reader-writer lock it already holds for reading: undefined
// for std::shared_mutex, and a deadlock on a writer-preferring lock once a writer queues between
// the two. While a probe is alive, the test binary's own pthread_rwlock_rdlock counts such
// re-entries (read_lock_probe.cpp interposes it; a test target lists that file among its sources).
// One probe at a time.
#pragma once

#include <cstddef>

namespace qoz::fs::testing {

class RecursiveReadLockProbe {
 public:
  RecursiveReadLockProbe();
  ~RecursiveReadLockProbe();
  RecursiveReadLockProbe(const RecursiveReadLockProbe&) = delete;
  RecursiveReadLockProbe& operator=(const RecursiveReadLockProbe&) = delete;

  // Read locks taken, since the probe began, by a thread that already held that lock for reading.
  std::size_t recursive_reads() const;
};

}  // namespace qoz::fs::testing
