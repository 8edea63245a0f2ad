# Object-service records of listings, multipart uploads, copies, deletes, status and tags.
list(APPEND QOZ_RECORDS_SOURCES
  qoz_listing_records.cpp
  qoz_multipart_records.cpp
  qoz_object_records.cpp
)
