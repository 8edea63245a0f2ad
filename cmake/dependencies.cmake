# Third-party libraries, all from Debian packages (see scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url system)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(TBB REQUIRED)
find_package(CLI11 QUIET)
find_package(LibLZMA REQUIRED)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# International host names of endpoints and proxies, mapped to their ASCII form (ICU's UTS #46).
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

find_path(ISAL_INCLUDE_DIR isa-l.h REQUIRED)
find_library(ISAL_LIBRARY isal REQUIRED)
add_library(isal::isal UNKNOWN IMPORTED)
set_target_properties(isal::isal PROPERTIES
  IMPORTED_LOCATION "${ISAL_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ISAL_INCLUDE_DIR}")

find_path(HH_DATE_INCLUDE_DIR date/date.h REQUIRED)
add_library(hh::date INTERFACE IMPORTED)
set_target_properties(hh::date PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${HH_DATE_INCLUDE_DIR}")

if(QOZ_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QOZ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
