# The async runtime toolkit and the clock seam.
list(APPEND QOZ_BASE_SOURCES
  wait_queue.cpp
  clock.cpp
  virtual_clock.cpp
  runtime.cpp
  task.cpp
  race.cpp
  interval.cpp
  mutex.cpp
  rwlock.cpp
  semaphore.cpp
  notify.cpp
  channel.cpp
)
