# SPDX-License-Identifier: MIT
# Read after CMake's own settings for the compiler (cmake/zig.cmake names it
# as CMAKE_USER_MAKE_RULES_OVERRIDE). To learn about a compiler, CMake has
# the linker say what it does with -Wl,-v (for Apple, and from CMake 3.29
# for Linux too), which zig's linkers refuse: clang's own -v says all that
# CMake reads.
foreach(lang C CXX)
  if(CMAKE_${lang}_VERBOSE_FLAG)
    set(CMAKE_${lang}_VERBOSE_FLAG "-v")
  endif()
  unset(CMAKE_${lang}_VERBOSE_LINK_FLAG)
endforeach()
