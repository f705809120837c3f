# qln_test_code(<targets...>)
# Test code is light: built with less optimisation and line tables only, it compiles in about half
# the time, and test programs are the better part of the whole build.
function(qln_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE -O1 -g1)
  endforeach()
endfunction()

# Shared real-world media beside the checkout; a worktree elsewhere names it with -DQLN_TESTDATA_DIR=.
set(QLN_TESTDATA_DIR "${CMAKE_SOURCE_DIR}/../shared/testdata" CACHE PATH "Folder of the shared test media")

# qln_add_tests(<target> <libraries...>)
# Builds every *Test.cpp of the calling folder's tests/ into one GoogleTest program
# and registers its tests with CTest.
function(qln_add_tests target)
  qln_add_test_program(${target} ${CMAKE_CURRENT_SOURCE_DIR}/tests ${ARGN})
endfunction()

# qln_add_test_program(<target> <folder> <libraries...>)
# The same for the .cpp files of one folder: a program of its own for tests that need one.
function(qln_add_test_program target folder)
  if(NOT QLN_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  qln_test_code(${target})
  target_compile_definitions(${target} PRIVATE
    QLN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QLN_TESTDATA_DIR="${QLN_TESTDATA_DIR}"
    QLN_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  # A sanitized run is several times slower; the longest tests (the scan kill test) need the room.
  set(timeout 300)
  if(QLN_SANITIZE OR QLN_TSAN)
    set(timeout 900)
  endif()
  qln_discover_tests(${target} ${timeout})
endfunction()

# Tests that took five seconds or more in a parallel run (gtest filter patterns), labelled "slow":
# `ctest -LE slow` is the quick loop, `ctest -L slow` the rest.
set(QLN_SLOW_TESTS
  ScanKillTest.*
  E2e*
  ProgramTest.*
  TrayApplicationTest.ConflictLock*
  MtpIpDeviceTest.ADropMidTransferEndsTheTransferWithAnError
  ReceiveOverLoopbackTest.AKilledBackup*
  VideoMetadataTest.*
  MusicMetadataTest.EveryFieldOfEveryFileMatchesTheTools
  ZofImageIoPictureTest.*
  */ZovFolderUpdateRedoSweepTest.*
  CACHE INTERNAL "")

# qln_discover_tests(<target> <timeout>)
# Registers the program's tests with CTest, those of QLN_SLOW_TESTS with the label "slow".
function(qln_discover_tests target timeout)
  list(JOIN QLN_SLOW_TESTS ":" slow)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${slow}" TEST_LIST ${target}_quick
                       PROPERTIES TIMEOUT ${timeout})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${slow}" TEST_LIST ${target}_slow
                       PROPERTIES TIMEOUT ${timeout} LABELS slow)
endfunction()
