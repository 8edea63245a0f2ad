qoz_test(jov_records_tests SOURCES jov_records_test.cpp DEPS qoz_records)
