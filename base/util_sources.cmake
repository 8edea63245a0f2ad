# Checksums, digests, identifiers, time and the logging facade.
list(APPEND QOZ_BASE_SOURCES
  crc.cpp
  digest.cpp
  time.cpp
  uuid.cpp
  log.cpp
  log_capture.cpp
  log_filter.cpp
  log_setup.cpp
  log_span.cpp
  secret_mask.cpp
  thread_name.cpp
  utf8.cpp
)
