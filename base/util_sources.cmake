# Checksums, digests, identifiers, time and the logging facade.
list(APPEND QOZ_BASE_SOURCES
  crc.cpp
  digest.cpp
  time.cpp
  uuid.cpp
)
