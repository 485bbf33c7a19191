# The Windows test suites: cross-built with MinGW-w64 and run by CTest under Wine, which
# scripts/wine_run.sh starts in the session of scripts/wine_session.sh (scripts/test_windows.sh
# does both). Included by the top-level CMakeLists.txt for Windows builds with tests.
#
# The tests start the native qvsim of a Linux build of this tree, named by QV_NATIVE_BUILD_DIR;
# Wine runs it beside the Windows test processes. The USB stand-in instrument is a thread of each
# test process (tests/windows/pipe_instrument.h) carrying reports to qvsim's USB instrument
# model, built here from the same targets as on Linux.

set(QV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
  "GoogleTest sources, built here for the target (Debian package googletest)")
set(QV_NATIVE_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/linux CACHE PATH
  "A Linux build of this tree whose qvsim and test helpers the Windows tests start")
if(NOT EXISTS ${QV_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "QV_GOOGLETEST_SOURCE=${QV_GOOGLETEST_SOURCE} holds no GoogleTest sources")
endif()

# Every test executable runs through Wine, test discovery included. Discovery happens when CTest
# starts (inside the Wine session), not at build time, so building needs no Wine. The library's
# DLL is found through WINEPATH.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(qv_dll_dir ${PROJECT_BINARY_DIR}/src)
  if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set(qv_dll_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${PROJECT_SOURCE_DIR}/scripts/wine_run.sh --dll-dir ${qv_dll_dir})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# GoogleTest for the target, from source, as static libraries.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${QV_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(library gtest gtest_main gmock gmock_main)
  # GoogleTest's own sources are not held to this project's warning options.
  target_compile_options(${library} PRIVATE -w)
  if(NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()

enable_testing()
find_package(Threads REQUIRED)
include(GoogleTest)

# The test programs carry their C++ runtime, so that under Wine they need no DLL but the
# library's own.
add_link_options(-static)

add_subdirectory(tests/support)
add_subdirectory(tests/ethernet)
add_subdirectory(tests/operations)
# These suites run qvctl.exe.
if(QV_BUILD_TOOLS)
  add_subdirectory(tests/qvctl)
  add_subdirectory(tests/windows)
  # The trace's environment variable and its standard error sink under Wine.
  add_executable(windows_trace_stderr_host tests/windows/trace_stderr_host.cpp)
  target_link_libraries(windows_trace_stderr_host PRIVATE qvconnector Threads::Threads)
  add_executable(windows_trace_tests tests/windows/trace_environment_test.cpp)
  target_link_libraries(windows_trace_tests PRIVATE qvconnector GTest::gtest_main)
  target_compile_definitions(windows_trace_tests PRIVATE
    QVTEST_TRACE_STDERR_HOST="$<TARGET_FILE:windows_trace_stderr_host>")
  add_dependencies(windows_trace_tests windows_trace_stderr_host)
  gtest_discover_tests(windows_trace_tests TEST_PREFIX "windows.trace." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endif()
