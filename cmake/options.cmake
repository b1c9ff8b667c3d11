# SPDX-License-Identifier: MIT
# The build options that depend on the compiler, the linker and the target:
# hardening, and how the program is linked. Each is tried here, and taken
# only where it works; configure says what it chose and why, a line each.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
set(CMAKE_REQUIRED_QUIET ON)  # the choices are said below, a line each

# Sanitizers asked for in the usual way, in the flags, count as much as
# VORCASK_SANITIZE: their runtimes are shared libraries.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} ${CMAKE_EXE_LINKER_FLAGS}")
if(VORCASK_SANITIZE)
  set(sanitizer "VORCASK_SANITIZE=ON")
elseif(flags MATCHES "-fsanitize=")
  set(sanitizer "the flags ask for a sanitizer")
else()
  set(sanitizer "")
endif()

# --- hardening --------------------------------------------------------------
# Hardening whose cost bench/run cannot see, as far as this compiler and
# linker take it for this target. (A static binary has no symbols left to
# bind lazily, so -z now only matters to a dynamic one.)
if(NOT WIN32)
  set(taken)
  set(refused)
  # A flag that the compiler takes and ignores for this target (clang's
  # "argument unused" for -fstack-clash-protection on macOS) is refused as
  # well: that warning would fail a build with warnings as errors.
  set(CMAKE_REQUIRED_FLAGS -Werror)
  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "VORCASK_CXX_TAKES${flag}" result)
    check_cxx_compiler_flag(${flag} ${result})
    if(${result})
      add_compile_options(${flag})
      list(APPEND taken ${flag})
    else()
      list(APPEND refused ${flag})
    endif()
  endforeach()
  unset(CMAKE_REQUIRED_FLAGS)
  # Fortification is a macro: it does something with glibc, and nothing
  # (harmlessly) with other C libraries. Debug builds are unoptimised,
  # where it warns.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  list(APPEND taken -D_FORTIFY_SOURCE=2)
  # Read-only relocations are ELF's (zig's linker for Mach-O takes the
  # option, and ignores it).
  if(NOT APPLE)
    check_linker_flag(CXX "LINKER:-z,relro,-z,now" VORCASK_LINKER_TAKES_RELRO_NOW)
  endif()
  if(VORCASK_LINKER_TAKES_RELRO_NOW)
    add_link_options(LINKER:-z,relro,-z,now)
    list(APPEND taken -Wl,-z,relro,-z,now)
  else()
    list(APPEND refused -Wl,-z,relro,-z,now)
  endif()
  list(JOIN taken " " taken)
  message(STATUS "Hardening: ${taken}")
  if(refused)
    list(JOIN refused " " refused)
    message(STATUS "Hardening left out, not taken for ${CMAKE_SYSTEM_PROCESSOR} ${CMAKE_SYSTEM_NAME}: ${refused}")
  endif()
endif()

# --- the link -------------------------------------------------------------
# A conversion takes far less time than loading the C and C++ runtimes
# does, so they are linked in; a static PIE keeps address randomisation.
# bench/README.md gives what each costs.
# VORCASK_LINK says how the program is linked: static-pie, static or
# dynamic; the packages follow it.
#
# A link "works" when a C++ program that uses the runtime's strings, streams
# and dynamic_cast links with the flags and the result is what was asked
# for: no program interpreter, and a position-independent file for a PIE
# (some drivers take -static-pie and quietly make something else).
function(vorcask_try_link result kind)
  set(dir ${PROJECT_BINARY_DIR}/CMakeFiles/vorcask-link-${kind})
  file(WRITE ${dir}/probe.cpp [[
#include <iostream>
#include <string>
struct Base { virtual ~Base() = default; };
struct Derived : Base {};
int main(int argc, char** argv) {
  Base* base = argc > 5 ? new Base : new Derived;
  std::string name(argv[0]);
  std::cout << name.size() << (dynamic_cast<Derived*>(base) != nullptr) << '\n';
  delete base;
}
]])
  set(file ${dir}/probe${CMAKE_EXECUTABLE_SUFFIX})
  file(REMOVE ${file})
  try_compile(linked ${dir}/build ${dir}/probe.cpp
              CMAKE_FLAGS -DCMAKE_POSITION_INDEPENDENT_CODE=ON
              LINK_OPTIONS ${ARGN}
              OUTPUT_VARIABLE log
              COPY_FILE ${file} COPY_FILE_ERROR copy_error)
  set(${result} NO PARENT_SCOPE)
  if(NOT linked OR copy_error)
    return()
  endif()
  # ELF: no PT_INTERP (its section .interp names the dynamic loader), and
  # for a PIE the header's type ET_DYN (3), the 2 bytes at offset 16.
  file(READ ${file} magic LIMIT 4 HEX)
  file(READ ${file} type OFFSET 16 LIMIT 2 HEX)
  file(STRINGS ${file} interp REGEX "^\\.interp$" LIMIT_COUNT 1)
  if(NOT magic STREQUAL "7f454c46" OR interp)
    return()
  endif()
  if(kind STREQUAL "static-pie" AND NOT type MATCHES "^(0300|0003)$")
    return()
  endif()
  set(${result} YES PARENT_SCOPE)
endfunction()

if(WIN32)
  set(VORCASK_LINK static)
  set(why "Windows: as the toolchain file says, with Windows' own DLLs only")
elseif(NOT VORCASK_STATIC)
  set(VORCASK_LINK dynamic)
  set(why "VORCASK_STATIC=OFF")
elseif(APPLE)
  set(VORCASK_LINK dynamic)
  set(why "macOS links every program to its system library")
elseif(sanitizer)
  set(VORCASK_LINK dynamic)
  set(why "${sanitizer}, and the sanitizers' runtimes are shared libraries")
else()
  # -static-pie for gcc and clang; zig's driver makes a static PIE of
  # -static -pie instead. Without a static PIE, a static program.
  set(VORCASK_LINK dynamic)
  set(why "no static link works here (static C and C++ runtimes missing?)")
  foreach(candidate static-pie:-static-pie static-pie:-static,-pie static:-static)
    string(REGEX REPLACE ":.*" "" kind "${candidate}")
    string(REGEX REPLACE "^[^:]*:" "" options "${candidate}")
    string(REPLACE "," ";" options "${options}")
    string(MAKE_C_IDENTIFIER "VORCASK_LINKS${options}" result)
    if(NOT DEFINED ${result})
      vorcask_try_link(works ${kind} ${options})
      set(${result} ${works} CACHE INTERNAL "whether a static link with ${options} works")
    endif()
    if(${result})
      set(VORCASK_LINK ${kind})
      set(VORCASK_LINK_OPTIONS ${options})
      list(JOIN options " " options)
      if(kind STREQUAL "static-pie")
        set(why "${options}: starts fastest, and keeps address randomisation")
      else()
        set(why "${options}: starts fastest; no static PIE here, so the program's own addresses are fixed")
      endif()
      break()
    endif()
  endforeach()
endif()
message(STATUS "Link: ${VORCASK_LINK}, ${why}")
