# SPDX-License-Identifier: MIT
# The manual's check needs only man (man-db) and bash, and a program that
# prints every text it must hold.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(VORCASK_MAN man)
  if(VORCASK_MAN)
    add_executable(vorcask_messages man/messages.cpp)
    target_link_libraries(vorcask_messages PRIVATE vorcask_core vorcask_warnings)
    add_test(NAME manual_page COMMAND ${PROJECT_SOURCE_DIR}/man/check ${VORCASK_MANUAL}
                                      $<TARGET_FILE:vorcask_messages>)
  endif()
endif()

# GoogleTest: Debian's libgtest-dev natively; for a cross build, its
# sources (Debian's googletest package), built with the cross compiler.
# Without it the program is built alone, which is all a user needs.
if(CMAKE_CROSSCOMPILING)
  set(VORCASK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${VORCASK_GTEST_SOURCE}/CMakeLists.txt)
    message(STATUS "GoogleTest sources not found in ${VORCASK_GTEST_SOURCE} "
                   "(Debian: googletest): building vorcask without its tests")
    return()
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VORCASK_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(STATUS "GoogleTest not found (Debian: libgtest-dev): building vorcask without its tests")
    return()
  endif()
  # Said only here, so that a build without tests gets one line.
  if(NOT VORCASK_MAN)
    message(STATUS "man not found (Debian: man-db): the manual page is not checked")
  endif()
endif()

add_executable(vorcask_unit_tests
  src/rules/rules_test.cpp
  src/rules/text_test.cpp
  src/rules/warnings_test.cpp
  src/cassette/cassette_test.cpp
  src/cassette/disk_binary_test.cpp
  src/cassette/run_warnings_test.cpp
  src/driver/reason_test.cpp
  src/platform/temporary_name_test.cpp
  src/platform/replace_policy_test.cpp
  ${VORCASK_PLATFORM_TEST_SOURCE})
target_link_libraries(vorcask_unit_tests PRIVATE vorcask_core vorcask_warnings GTest::gtest_main)
# The helpers that tests share (tests/support/).
target_include_directories(vorcask_unit_tests PRIVATE tests)

if(CMAKE_CROSSCOMPILING)
  # A cross-built test runs through CMAKE_CROSSCOMPILING_EMULATOR (wine for
  # Windows, qemu-user for Linux on another processor), or as it is where
  # it was built for this system and processor (musl on Linux, say).
  if(CMAKE_CROSSCOMPILING_EMULATOR OR (CMAKE_SYSTEM_NAME STREQUAL CMAKE_HOST_SYSTEM_NAME AND
                                       CMAKE_SYSTEM_PROCESSOR STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR))
    add_test(NAME unit COMMAND vorcask_unit_tests)
    # A unit test that hangs (under Wine, on a name that a failed run left
    # behind, say) fails instead of stopping the suite that runs it.
    set_tests_properties(unit PROPERTIES TIMEOUT 300)
    # The end-to-end suites are programs of this machine's (they fork, exec
    # and mount): a native build's run this build's program.
    set(VORCASK_NATIVE_BUILD "" CACHE PATH
        "A native build of this tree, whose end-to-end test programs then run this build's program")
    if(VORCASK_NATIVE_BUILD)
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " runner)
      # The cases that qemu-user cannot host, from tests/e2e/skips.
      set(e2e_filter "")
      if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "qemu")
        file(STRINGS ${PROJECT_SOURCE_DIR}/tests/e2e/skips qemu_skips REGEX "^qemu ")
        list(TRANSFORM qemu_skips REPLACE "^qemu +" "")
        list(JOIN qemu_skips ":" qemu_skips)
        set(e2e_filter --gtest_filter=-${qemu_skips})
      endif()
      foreach(suite e2e warnings)
        set(suite_program ${VORCASK_NATIVE_BUILD}/vorcask_${suite}_tests)
        if(NOT EXISTS ${suite_program})
          message(FATAL_ERROR "VORCASK_NATIVE_BUILD: ${suite_program} not found; build it first")
        endif()
        add_test(NAME ${suite} COMMAND ${CMAKE_COMMAND} -E env VORCASK_PROGRAM=$<TARGET_FILE:vorcask>
                                       "VORCASK_RUNNER=${runner}" ${suite_program}
                                       $<$<STREQUAL:${suite},e2e>:${e2e_filter}>)
      endforeach()
    else()
      message(STATUS "No end-to-end tests: VORCASK_NATIVE_BUILD names no native build to run them")
    endif()
  else()
    message(STATUS "The tests are built for ${CMAKE_SYSTEM_PROCESSOR} ${CMAKE_SYSTEM_NAME}, "
                   "and cannot run here")
  endif()
else()
  include(GoogleTest)
  gtest_discover_tests(vorcask_unit_tests)

  # The end-to-end suites (tests/e2e/): the real program, run as a user
  # would, in temporary directories, against the harness there.
  set(e2e_headers tests/e2e/harness.h tests/e2e/strace.h tests/e2e/seccomp.h
                  tests/e2e/landlock.h tests/e2e/acl.h)
  add_executable(vorcask_e2e_tests tests/e2e/conversion_test.cpp tests/e2e/faults_test.cpp
                                   tests/e2e/replace_test.cpp ${e2e_headers})
  # The messages: warnings and reasons on standard error, help and version.
  add_executable(vorcask_warnings_tests tests/e2e/messages_test.cpp ${e2e_headers})
  foreach(suite vorcask_e2e_tests vorcask_warnings_tests)
    target_include_directories(${suite} PRIVATE tests)
    target_link_libraries(${suite} PRIVATE vorcask_warnings GTest::gtest_main)
    target_compile_definitions(${suite} PRIVATE
      VORCASK_PROGRAM="$<TARGET_FILE:vorcask>" VORCASK_VERSION="${PROJECT_VERSION}"
      $<$<BOOL:${VORCASK_PLAIN_POSIX}>:VORCASK_PLAIN_POSIX>)
    add_dependencies(${suite} vorcask)
    gtest_discover_tests(${suite} NO_PRETTY_VALUES)
  endforeach()

  # Each case that a runner leaves out is still a case.
  add_test(NAME e2e_skips COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/check-skips
                                  ${PROJECT_SOURCE_DIR}/tests/e2e/skips
                                  $<TARGET_FILE:vorcask_e2e_tests>
                                  $<TARGET_FILE:vorcask_warnings_tests>)

  # Where no /proc is mounted, the cases that need it skip, and say so.
  # A sanitized program cannot run there at all: its runtime reads its
  # options and the process's threads from /proc.
  if(NOT sanitizer)
    add_test(NAME e2e_without_proc COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/without-proc
                                           $<TARGET_FILE:vorcask_e2e_tests>)
    set_tests_properties(e2e_without_proc PROPERTIES SKIP_RETURN_CODE 77)
  endif()

  # castool's audio of an image decodes back into the image's blocks
  # (skipped, and says so, without castool: Debian's mame-tools).
  add_test(NAME castool_audio COMMAND ${PROJECT_SOURCE_DIR}/tests/castool/run $<TARGET_FILE:vorcask>)
  set_tests_properties(castool_audio PROPERTIES SKIP_RETURN_CODE 77)

  # The long tests get the label slow. The discovered tests exist only once
  # ctest reads their lists, so the label is set by a file read after them.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${PROJECT_SOURCE_DIR}/cmake/slow-tests.cmake)
endif()

if(WIN32)
  # Runs vorcask.exe without a console, beside a program holding its image,
  # with a named pipe for input, or under a Ctrl-C, for tests/wine/run.
  add_executable(harness tests/wine/harness.cpp)
  target_link_libraries(harness PRIVATE vorcask_warnings)
endif()
