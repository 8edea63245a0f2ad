# The per-operation layer: request translators, output readers and operation calls.
target_sources(qoz_sdk PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/request/translators.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader/file_body_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader/output_readers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object/object_meta.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asynchronous/run_operation_call.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asynchronous/operations.cpp
)
