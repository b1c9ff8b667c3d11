# SPDX-License-Identifier: MIT
# The web page's build: the conversion core compiled to WebAssembly by
# clang for wasm32-wasi, with wasi-libc and libc++, into a module that
# imports nothing:
#
#   cmake -S . -B build-web -DCMAKE_TOOLCHAIN_FILE=cmake/wasm.cmake && cmake --build build-web
#
# Debian: clang, lld (wasm-ld), wasi-libc, libc++-dev-wasm32 (which brings
# libc++abi's too) and libclang-rt-dev-wasm32. The build makes
# build-web/vorcask.html, the page with the module inside, and the module
# alone as build-web/vorcask.wasm; web/CMakeLists.txt says more.
set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
# CMake before 3.26 knows no WASI: the little it needs is in cmake/wasm/.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/wasm)

find_program(VORCASK_WASM_CXX NAMES clang++ clang++-19 clang++-16 clang++-14
             DOC "clang++, which compiles for wasm32-wasi")
if(NOT VORCASK_WASM_CXX)
  message(FATAL_ERROR "clang++ not found (Debian: clang)")
endif()
set(CMAKE_CXX_COMPILER ${VORCASK_WASM_CXX})
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
# The first version of WebAssembly, which every browser that has it runs:
# no later feature (bulk memory, sign extension, SIMD) goes into the code.
# Exceptions are such a feature; the core needs none.
set(CMAKE_CXX_FLAGS_INIT "-mcpu=mvp -fno-exceptions")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
