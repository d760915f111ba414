# One-line declarations for the suite's deliverables, programs and tests.
#
#   hv_library(name [STATIC] SOURCES ... | GLOB dir  LIBS ... [INCLUDE dir])
#   hv_program(name SOURCES ... | GLOB dir LIBS ...)
#   hv_test(name SOURCES ... | GLOB dir LIBS ... [LABELS ...] [NEEDS program ...] [LOCK resource] [SHARDS n])
#   hv_test_dir(prefix dir LIBS ... [NEEDS program ...] [EXCLUDE stem ...] [SHARDS stem n ...])
#
# NEEDS names the programs (and modules) a test starts: they are built before the test, and a name that is
# no target fails the configuration instead of leaving the test to find an old binary or none. LOCK names a
# machine-wide resource (ctest's RESOURCE_LOCK) that no two of the tests holding it use at once.
# GLOB takes every .cpp/.c below the directory, so adding a unit is adding a file.

function(_hv_collect out)
  cmake_parse_arguments(A "" "" "SOURCES;GLOB" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(g ${A_GLOB})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${g}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${g}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

function(hv_library name)
  cmake_parse_arguments(A "STATIC" "" "SOURCES;GLOB;LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
  _hv_collect(srcs SOURCES ${A_SOURCES} GLOB ${A_GLOB})
  if(A_STATIC)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} SHARED ${srcs})
  endif()
  # Every deliverable folder has include/ (its public headers) and src/.
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_LIBS} Threads::Threads PRIVATE ${A_PRIVATE_LIBS})
  hv_use_lib_pch(${name})
endfunction()

# For library targets declared without hv_library (object libraries).
function(hv_use_lib_pch name)
  if(HV_PCH)
    _hv_lib_pch()
    target_precompile_headers(${name} REUSE_FROM hv_lib_pch)
  endif()
endfunction()

# The test build compiles every library unit against one precompiled header of the standard headers most of
# them include: under the sanitizers, parsing those took most of a small unit's time. Other builds parse each
# unit's own includes, so a missing include still fails there.
function(_hv_lib_pch)
  if(TARGET hv_lib_pch)
    return()
  endif()
  # A library like the others (position-independent code), so that the header is compiled with their flags.
  file(WRITE ${CMAKE_BINARY_DIR}/hv_lib_pch.cpp "int hv_lib_pch();\nint hv_lib_pch() { return 0; }\n")
  add_library(hv_lib_pch STATIC ${CMAKE_BINARY_DIR}/hv_lib_pch.cpp)
  target_precompile_headers(hv_lib_pch PRIVATE
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <set> <string> <string_view> <unordered_map> <vector>)
endfunction()

function(hv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;GLOB;LIBS" ${ARGN})
  _hv_collect(srcs SOURCES ${A_SOURCES} GLOB ${A_GLOB})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
endfunction()

# Every test program compiles against one precompiled header of the test framework and the standard headers
# most tests include: parsing them again in each of some three hundred programs was a third of a clean build.
function(_hv_test_pch)
  if(TARGET hv_test_pch)
    return()
  endif()
  # A program like the tests, so that the header is compiled with their flags (position-independent
  # executable code); a header made with other flags is silently not used.
  file(WRITE ${CMAKE_BINARY_DIR}/hv_test_pch.cpp "int main() { return 0; }\n")
  add_executable(hv_test_pch ${CMAKE_BINARY_DIR}/hv_test_pch.cpp)
  target_link_libraries(hv_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(hv_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <sstream>
    <string> <thread> <vector>)
endfunction()

# The command prefix of every test: env(1) with the suite's variables, so that a test runs the programs and
# modules of the build tree.
function(_hv_test_env out)
  set(${out}
    env
    "HALVERN_BIN=${CMAKE_BINARY_DIR}/bin"
    "HALVERN_LIB=${CMAKE_BINARY_DIR}/lib"
    "HALVERN_SOURCE=${CMAKE_SOURCE_DIR}"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    PARENT_SCOPE)
endfunction()

# The number of test cases declared in the given sources (TEST, TEST_F, TEST_P, TYPED_TEST at the start of a
# line), read when the build is configured: it sizes time-outs, so a case added since only shifts a bound.
function(_hv_count_cases out)
  set(n 0)
  foreach(f ${ARGN})
    get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(f MATCHES "\\.(cpp|cc)$" AND EXISTS ${f})
      file(STRINGS ${f} cases REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
      list(LENGTH cases k)
      math(EXPR n "${n} + ${k}")
    endif()
  endforeach()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# One ctest test per test program, or per shard of it with SHARDS n (gtest's own sharding: each shard runs
# every n-th case), so that a long program does not hold a core for most of the run. A program starts once
# for all its cases: starting a sanitized program takes seconds on a loaded machine, and listing the cases
# of each program at build time to register them one by one cost as much again. A case alone runs as
# `<program> --gtest_filter=Suite.Case`. The program's full output is kept: a hang shows its case as the
# last one started.
function(hv_test name)
  if(NOT HV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;LOCK;SHARDS" "SOURCES;GLOB;LIBS;LABELS;INCLUDES;NEEDS" ${ARGN})
  _hv_collect(srcs SOURCES ${A_SOURCES} GLOB ${A_GLOB})
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${A_INCLUDES})
  _hv_test_pch()
  target_precompile_headers(${name} REUSE_FROM hv_test_pch)
  if(A_NEEDS)
    add_dependencies(${name} ${A_NEEDS})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} hv_testing GTest::gtest GTest::gtest_main Threads::Threads)
  # The time-out finds a test that hangs. A case that starts servers takes most of a minute on a loaded
  # machine under the sanitizers (a program start alone takes seconds there), so the bound is well above it,
  # plus a few seconds for every further case of the shard.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 180)
  endif()
  if(NOT A_SHARDS)
    set(A_SHARDS 1)
  endif()
  _hv_count_cases(cases ${srcs})
  math(EXPR timeout "${A_TIMEOUT} + 3 * ((${cases} + ${A_SHARDS} - 1) / ${A_SHARDS})")
  set(properties TIMEOUT ${timeout})
  if(A_LABELS)
    list(APPEND properties LABELS "${A_LABELS}")
  endif()
  if(A_LOCK)
    list(APPEND properties RESOURCE_LOCK ${A_LOCK})
  endif()
  _hv_test_env(env)
  if(A_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${env} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ${properties})
    return()
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}.shard${i}
      COMMAND ${env} GTEST_TOTAL_SHARDS=${A_SHARDS} GTEST_SHARD_INDEX=${i} $<TARGET_FILE:${name}>)
    set_tests_properties(${name}.shard${i} PROPERTIES ${properties})
  endforeach()
endfunction()

# Every tests/<stem>.cpp becomes its own test program <prefix>_<stem>, so a unit's tests build and run alone.
# Files named *_main.cpp or *prog.cpp are skipped (helper programs are declared with hv_program). SHARDS
# takes pairs of a stem and its number of shards.
function(hv_test_dir prefix dir)
  cmake_parse_arguments(A "" "TIMEOUT" "LIBS;LABELS;EXCLUDE;INCLUDES;NEEDS;SHARDS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    if(stem MATCHES "prog$" OR stem MATCHES "_main$")
      continue()
    endif()
    list(FIND A_EXCLUDE ${stem} skip)
    if(NOT skip EQUAL -1)
      continue()
    endif()
    set(timeout 180)
    if(A_TIMEOUT)
      set(timeout ${A_TIMEOUT})
    endif()
    set(shards 1)
    list(FIND A_SHARDS ${stem} at)
    if(NOT at EQUAL -1)
      math(EXPR at "${at} + 1")
      list(GET A_SHARDS ${at} shards)
    endif()
    hv_test(${prefix}_${stem} SOURCES ${t} LIBS ${A_LIBS} LABELS ${A_LABELS} INCLUDES ${A_INCLUDES}
      NEEDS ${A_NEEDS} TIMEOUT ${timeout} SHARDS ${shards})
  endforeach()
endfunction()

# Every fuzz/<stem>.cpp becomes the libFuzzer program fuzz_<prefix>_<stem> (only with HV_FUZZ), part of the
# `fuzz` target; SOURCES adds units compiled into each program (internals that the libraries do not export).
# HV_SOURCE_DIR names the repository, for targets that read its files (designs); testing/fuzzroot.h gives the
# targets their machine root. In a test build the same target is linked with a replay driver instead and its
# seed corpus (fuzz/corpus/<stem>/) runs as the test FuzzSeeds.<prefix>_<stem>.
function(hv_fuzz_dir prefix dir)
  cmake_parse_arguments(A "" "" "LIBS;INCLUDES;SOURCES" ${ARGN})
  if(NOT HV_FUZZ AND NOT HV_TESTS)
    return()
  endif()
  if(HV_FUZZ AND NOT TARGET fuzz)
    add_custom_target(fuzz)
  endif()
  file(GLOB targets CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  foreach(t ${targets})
    get_filename_component(stem ${t} NAME_WE)
    if(HV_FUZZ)
      set(name fuzz_${prefix}_${stem})
    else()
      set(name fuzzseed_${prefix}_${stem})
    endif()
    add_executable(${name} ${t} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${A_INCLUDES} ${CMAKE_SOURCE_DIR}/testing/include)
    target_compile_definitions(${name} PRIVATE HV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
    if(HV_FUZZ)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      add_dependencies(fuzz ${name})
    else()
      target_link_libraries(${name} PRIVATE hv_fuzz_replay)
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzseed)
      _hv_test_env(env)
      add_test(NAME FuzzSeeds.${prefix}_${stem}
        COMMAND ${env} $<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/corpus/${stem})
      set_tests_properties(FuzzSeeds.${prefix}_${stem} PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endfunction()
