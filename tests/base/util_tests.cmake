qoz_test(qoz_base_util_tests
  SOURCES
    crc_test.cpp
    digest_test.cpp
    log_setup_test.cpp
    log_test.cpp
    thread_name_test.cpp
    time_test.cpp
    uuid_test.cpp
  DEPS qoz_base
)
