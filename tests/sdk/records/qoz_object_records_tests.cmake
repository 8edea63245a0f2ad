qoz_test(qoz_object_records_tests
  SOURCES
    qoz_listing_records_test.cpp
    qoz_multipart_records_test.cpp
    qoz_object_records_test.cpp
  DEPS qoz_records)
