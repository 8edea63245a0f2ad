# Common settings for every target of ours: warnings, include root, precompiled header.
# qoz_target_defaults(target [PCH_FROM other]): reuse `other`'s precompiled header instead of
# qoz_base's (the test programs reuse qoz_test_pch's, which adds GoogleTest and GoogleMock).
function(qoz_target_defaults target)
  cmake_parse_arguments(ARG "" "PCH_FROM" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 takes Asio's recycling allocator for coroutine frames for a mismatched new/delete.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  # The big third-party headers (Asio, fmt, the standard library) are parsed once for the whole
  # build: qoz_base compiles the precompiled header and every other target reuses it. Reuse needs
  # the same language level, code-generation flags and definitions, which every target gets from
  # here and from linking qoz_base (its PUBLIC definitions); a target that changes them gets a
  # -Winvalid-pch warning, and the build must stay warning-free.
  if(target STREQUAL "qoz_base")
    target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/pch.hpp")
  elseif(target STREQUAL "qoz_test_pch")
    target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/test_pch.hpp")
  elseif(ARG_PCH_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_PCH_FROM})
  else()
    target_precompile_headers(${target} REUSE_FROM qoz_base)
  endif()
endfunction()

# qoz_unity_build(target [BATCH_SIZE n] [SKIP sources...]): compiles the target's light sources a
# few at a time in one unit each. Every unit pays the same fixed cost for the precompiled header and
# for instantiating what the shared headers use (a few seconds); batches pay it once. Heavy units
# are listed in SKIP and stay alone, so that no unit grows much past the others. A source in a
# batch must not define a name at namespace scope (anonymous namespaces included) that another
# source of the target defines too. BY_FOLDER keeps each batch within one folder of the target's
# sources (split evenly, at most BATCH_SIZE a batch), so that a batch's sources share their headers.
# QOZ_UNITY_BUILD=OFF compiles every source alone.
option(QOZ_UNITY_BUILD "Compile the light sources of some targets in batches" ON)
function(qoz_unity_build target)
  cmake_parse_arguments(ARG "BY_FOLDER" "BATCH_SIZE" "SKIP" ${ARGN})
  if(NOT QOZ_UNITY_BUILD)
    return()
  endif()
  if(NOT ARG_BATCH_SIZE)
    set(ARG_BATCH_SIZE 4)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH_SIZE})
  # A source included into a batch counts as a header to GCC, which then warns about every
  # coroutine frame or member of a type from the source's anonymous namespace.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(ARG_SKIP)
    set_source_files_properties(${ARG_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(ARG_BY_FOLDER)
    # GROUP mode compiles a source without a group alone, as SKIP asks.
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
    get_target_property(sources ${target} SOURCES)
    if(ARG_SKIP)
      list(REMOVE_ITEM sources ${ARG_SKIP})
    endif()
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    set(folders "")
    foreach(source IN LISTS sources)
      get_filename_component(folder "${source}" DIRECTORY)
      string(MAKE_C_IDENTIFIER "f_${folder}" folder)
      list(APPEND folders ${folder})
      list(APPEND sources_${folder} "${source}")
    endforeach()
    list(REMOVE_DUPLICATES folders)
    foreach(folder IN LISTS folders)
      list(LENGTH sources_${folder} count)
      math(EXPR batches "(${count} + ${ARG_BATCH_SIZE} - 1) / ${ARG_BATCH_SIZE}")
      set(index 0)
      foreach(source IN LISTS sources_${folder})
        math(EXPR batch "${index} * ${batches} / ${count}")
        set_source_files_properties("${source}" PROPERTIES UNITY_GROUP "${folder}_${batch}")
        math(EXPR index "${index} + 1")
      endforeach()
    endforeach()
  endif()
endfunction()

# qoz_library(name SOURCES ... DEPS ...)
function(qoz_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  qoz_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The test programs' own code is compiled with -Og outside Debug builds: it takes a third of the
# CPU of -O2 for the suites' heavy template code (fixtures, coroutines, GoogleTest's macros) and
# runs fast enough, since the work under test is in the libraries, which keep the build type's
# optimisation. -Og still defines __OPTIMIZE__, as the libraries' precompiled header expects.
function(qoz_test_code_options target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og>)
endfunction()

# The precompiled header every test program reuses: GoogleTest and GoogleMock take a test file
# longer to parse than most of its own code, so they are parsed once for all suites. It is built
# with the flags and definitions a test program gets (qoz_base's and GoogleTest's).
function(qoz_test_pch_target)
  if(NOT TARGET qoz_test_pch)
    add_library(qoz_test_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
    qoz_target_defaults(qoz_test_pch)
    qoz_test_code_options(qoz_test_pch)
    target_link_libraries(qoz_test_pch PRIVATE qoz_base GTest::gtest GTest::gmock)
  endif()
endfunction()

# qoz_test_library(name SOURCES ... DEPS ...): support code shared by several test programs,
# compiled once (with the test programs' options and precompiled header) instead of once per program.
function(qoz_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  qoz_test_pch_target()
  add_library(${name} STATIC ${ARG_SOURCES})
  qoz_target_defaults(${name} PCH_FROM qoz_test_pch)
  qoz_test_code_options(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} qoz_base_testing PRIVATE GTest::gtest GTest::gmock)
endfunction()

# qoz_test(name SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable; its tests are registered with ctest one by one.
function(qoz_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  qoz_test_pch_target()
  add_executable(${name} ${ARG_SOURCES})
  qoz_target_defaults(${name} PCH_FROM qoz_test_pch)
  qoz_test_code_options(${name})
  # Every test program may install the virtual clock and capture the log (qoz_base_testing).
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qoz_base_testing GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Sanitizer builds run several times slower: scripts/sanitize.sh scales every limit.
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${QOZ_TEST_TIMEOUT_SCALE}")
  include(GoogleTest)
  # The factor reaches the tests too, for the steps they time themselves. An empty value would
  # get lost on the way and shift the properties after it: labels only when there are some.
  set(properties TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "QOZ_TEST_TIMEOUT_SCALE=${QOZ_TEST_TIMEOUT_SCALE}")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# qoz_scaled_timeout(var seconds): a script test's time limit, scaled like a test program's.
function(qoz_scaled_timeout var seconds)
  math(EXPR scaled "${seconds} * ${QOZ_TEST_TIMEOUT_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# qoz_bench(name SOURCES ... DEPS ...): a Google Benchmark program (not run by ctest).
function(qoz_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qoz_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
