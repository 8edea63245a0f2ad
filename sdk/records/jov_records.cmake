# The directory service's response records.
list(APPEND QOZ_RECORDS_SOURCES
  jov_error.cpp
  jov_file_outputs.cpp
  jov_file_records.cpp
  jov_multipart_records.cpp
  jov_space_records.cpp
)
