qoz_test(qoz_base_toolkit_tests
  SOURCES
    mutex_test.cpp
    rwlock_test.cpp
    semaphore_test.cpp
    notify_test.cpp
    channel_test.cpp
    oneshot_test.cpp
    clock_test.cpp
    race_test.cpp
    task_test.cpp
    toolkit_stress_test.cpp
  DEPS qoz_base)
