# SPDX-License-Identifier: MIT
# Packages: `cpack -G DEB` on Linux, `cpack -G ZIP` for Windows; the
# version is the project's.
set(VORCASK_MAINTAINER "vorcask developers <vorcask@example.org>" CACHE STRING
    "Maintainer of the Debian package: a name and a mail address")

# The values reach cpack as written here, regular expressions included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME vorcask)
set(CPACK_PACKAGE_VENDOR "the vorcask authors")
set(CPACK_PACKAGE_CONTACT "${VORCASK_MAINTAINER}")
# Debian's synopsis: a noun phrase, under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "binary file to .c10 cassette image converter for the CoCo and MC-10")
set(CPACK_PACKAGE_DESCRIPTION
    "vorcask writes a raw binary file, as a rule a cross-assembled machine-language
program, as a .c10 cassette image for the TRS-80 Color Computer and the
MC-10: one machine-language file on tape, with the load and exec addresses
given on the command line. Emulators load the image as a tape, and MAME's
castool turns it into audio for a real machine.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
# Checks and settings that only cpack, as it runs, can make.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-project.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# For cpack-project.cmake: a static program depends on no library.
set(CPACK_VORCASK_LINK "${VORCASK_LINK}")
if(WIN32)
  set(CPACK_PACKAGE_FILE_NAME "vorcask-${PROJECT_VERSION}-win32")
  set(CPACK_GENERATOR ZIP)
else()
  # cpack -G TGZ makes the release tarball, named for the system and the
  # processor: vorcask-1.0.0-linux-x86_64.tar.gz. (The .deb is named as
  # Debian names it.)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
  set(CPACK_PACKAGE_FILE_NAME "vorcask-${PROJECT_VERSION}-${system}-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_GENERATOR DEB)
endif()

# `cpack --config CPackSourceConfig.cmake` (the package_source target):
# the sources alone, as a tarball with the tree at its top. What the tree
# leaves out is said once, in .gitignore, for git, for .ci/run's copies of
# the tree and for cpack, whose patterns are made of its lines here: a
# leading / anchors a line at the top of the tree, a trailing / names a
# folder, and * stands for any part of one name. cpack matches them
# against absolute paths, so each starts at the top of the tree: the tree
# itself may sit in a folder named build-... (Build folders stay out of a
# binary package too: see cmake/cpack-project.cmake.)
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" tree "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "vorcask-${PROJECT_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES "^${tree}/\\.git(/|$)")
file(STRINGS ${PROJECT_SOURCE_DIR}/.gitignore ignored REGEX "^[^#]")
foreach(pattern IN LISTS ignored)
  set(folder "")
  if(pattern MATCHES "/$")
    set(folder "(/|$)")
  endif()
  set(anywhere "(.*/)?")
  if(pattern MATCHES "^/")
    set(anywhere "")
  endif()
  string(REGEX REPLACE "^/|/$" "" pattern "${pattern}")
  string(REGEX REPLACE "([][+.()^$?|\\])" "\\\\\\1" pattern "${pattern}")
  string(REPLACE "*" "[^/]*" pattern "${pattern}")
  if(folder STREQUAL "")
    set(folder "$")
  endif()
  list(APPEND CPACK_SOURCE_IGNORE_FILES "^${tree}/${anywhere}${pattern}${folder}")
endforeach()
include(CPack)
