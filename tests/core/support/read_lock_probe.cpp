#include "tests/core/support/read_lock_probe.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_recursive{0};
// The read locks this thread took while watching and has not released yet.
thread_local std::vector<const void*> t_read_held;

using LockFn = int (*)(pthread_rwlock_t*);

LockFn next_definition(const char* name) { return reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, name)); }

void before_read(const pthread_rwlock_t* lock) {
  if (std::find(t_read_held.begin(), t_read_held.end(), lock) != t_read_held.end()) ++g_recursive;
}

int after_read(const pthread_rwlock_t* lock, int rc) {
  if (rc == 0) t_read_held.push_back(lock);
  return rc;
}

}  // namespace

extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  static const LockFn real = next_definition("pthread_rwlock_rdlock");
  if (!g_watching.load(std::memory_order_relaxed)) return real(lock);
  before_read(lock);
  return after_read(lock, real(lock));
}

extern "C" int pthread_rwlock_tryrdlock(pthread_rwlock_t* lock) {
  static const LockFn real = next_definition("pthread_rwlock_tryrdlock");
  if (!g_watching.load(std::memory_order_relaxed)) return real(lock);
  before_read(lock);
  return after_read(lock, real(lock));
}

extern "C" int pthread_rwlock_unlock(pthread_rwlock_t* lock) {
  static const LockFn real = next_definition("pthread_rwlock_unlock");
  if (!t_read_held.empty()) {
    if (auto it = std::find(t_read_held.begin(), t_read_held.end(), lock); it != t_read_held.end()) {
      t_read_held.erase(it);
    }
  }
  return real(lock);
}

namespace qoz::fs::testing {

RecursiveReadLockProbe::RecursiveReadLockProbe() {
  g_recursive = 0;
  g_watching = true;
}

RecursiveReadLockProbe::~RecursiveReadLockProbe() { g_watching = false; }

std::size_t RecursiveReadLockProbe::recursive_reads() const { return g_recursive.load(); }

}  // namespace qoz::fs::testing
