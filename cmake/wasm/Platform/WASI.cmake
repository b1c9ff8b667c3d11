# SPDX-License-Identifier: MIT
# WASI, as cmake/wasm.cmake builds for it: a program is one .wasm module,
# linked statically.
set(CMAKE_EXECUTABLE_SUFFIX .wasm)
set_property(GLOBAL PROPERTY TARGET_SUPPORTS_SHARED_LIBS FALSE)
