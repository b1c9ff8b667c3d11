# SPDX-License-Identifier: MIT
# Packages: `cpack -G DEB` on Linux, `cpack -G ZIP` for Windows.
set(CPACK_PACKAGE_NAME vorcask)
set(CPACK_PACKAGE_VENDOR "vorcask")
set(CPACK_PACKAGE_CONTACT "vorcask developers <vorcask@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "turn a binary file into a .c10 cassette image for the TRS-80 Color Computer and MC-10")
set(CPACK_PACKAGE_DESCRIPTION
    "vorcask writes a raw binary file, as a rule a cross-assembled machine-language\n program, as a .c10 cassette image that emulators load as a tape.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(WIN32)
  set(CPACK_PACKAGE_FILE_NAME "vorcask-${PROJECT_VERSION}-win32")
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_GENERATOR DEB)
endif()
include(CPack)
