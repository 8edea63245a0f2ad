# The record decoding mechanism (shared with the directory-service records) and the object
# service's records.
list(APPEND QOZ_RECORDS_SOURCES
  json_reader.cpp
  record_decoder.cpp
  error_response.cpp
  field_matchers.cpp
)
