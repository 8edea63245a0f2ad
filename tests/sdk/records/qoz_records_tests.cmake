qoz_test(qoz_records_decoder_tests
  SOURCES
    record_decoder_test.cpp
    error_response_test.cpp
    field_matchers_test.cpp
  DEPS qoz_records)
