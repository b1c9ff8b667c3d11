# SPDX-License-Identifier: MIT
# Read after CMake's own settings for the compiler (cmake/zig.cmake names it
# as CMAKE_USER_MAKE_RULES_OVERRIDE). To learn about a compiler for Apple,
# CMake passes -Wl,-v, which zig's linker for Mach-O refuses: clang's own -v
# says all that CMake reads.
foreach(lang C CXX)
  if(CMAKE_${lang}_VERBOSE_FLAG)
    set(CMAKE_${lang}_VERBOSE_FLAG "-v")
  endif()
endforeach()
