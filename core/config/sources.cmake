list(APPEND QOZ_CORE_SOURCES
  config/apply_config.cpp
  config/fuse_config.cpp
  config/fuse_config_file.cpp
  config/mount_config.cpp
  config/mount_options.cpp
  config/mount_source.cpp
  config/premount.cpp
  config/process_identity.cpp
  config/validate_config.cpp
)
