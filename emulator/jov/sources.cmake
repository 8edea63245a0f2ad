# The directory-service side of qoz-emulator (paths relative to emulator/).
target_sources(qoz_emulator_lib PRIVATE
  jov/jov_auth.cpp
  jov/jov_common.cpp
  jov/jov_control.cpp
  jov/jov_emulator.cpp
  jov/jov_errors.cpp
  jov/jov_faults.cpp
  jov/jov_file_ops.cpp
  jov/jov_multipart_ops.cpp
  jov/jov_routing.cpp
  jov/jov_service.cpp
  jov/jov_signature.cpp
  jov/jov_token.cpp
)
