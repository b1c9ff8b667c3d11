# SPDX-License-Identifier: MIT
# Read by ctest after the lists of discovered GoogleTest cases: labels the
# cases that take long as slow, so that `ctest -LE slow` is quick.
set(slow_tests Conversion.InputsOf4GiBAndMoreAreWrittenWhole/Unnamed
               Conversion.InputsOf4GiBAndMoreAreWrittenWhole/Named)
foreach(test IN LISTS slow_tests)
  list(FIND vorcask_e2e_tests_TESTS "${test}" at)
  if(at EQUAL -1)
    message(WARNING "cmake/slow-tests.cmake names ${test}, which is not a test")
  else()
    set_tests_properties("${test}" PROPERTIES LABELS slow)
  endif()
endforeach()
