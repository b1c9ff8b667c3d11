# SPDX-License-Identifier: MIT
# Read by cpack before it makes each package.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  # Without dpkg-shlibdeps cpack leaves out Depends without a word, and the
  # package installs where its libraries are missing.
  find_program(VORCASK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT VORCASK_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found (Debian: dpkg-dev): "
                        "the package would have no Depends")
  endif()
  # cpack says next that CPACK_DEBIAN_PACKAGE_DEPENDS is not set: for a
  # static program that is as it should be, and this says why.
  if(CPACK_VORCASK_LINK MATCHES "^static")
    message(STATUS "vorcask is linked statically and needs no library: its package depends on "
                   "nothing, as the next line says")
  endif()
endif()

# The source package (only it copies whole directories): every build folder
# in the tree, one or two levels down, stays out, whatever its name.
if(CPACK_INSTALLED_DIRECTORIES)
  list(GET CPACK_INSTALLED_DIRECTORIES 0 source_dir)
  file(GLOB caches "${source_dir}/*/CMakeCache.txt" "${source_dir}/*/*/CMakeCache.txt")
  foreach(cache IN LISTS caches)
    get_filename_component(build_dir "${cache}" DIRECTORY)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" build_dir "${build_dir}")
    list(APPEND CPACK_IGNORE_FILES "^${build_dir}/")
  endforeach()
endif()

# The binary packages. cpack installs the project's default component; the
# Debian package adds the component debian (the lintian override), and the
# release tarball is the component release alone (cmake/install.cmake).
if(NOT CPACK_INSTALLED_DIRECTORIES AND CPACK_INSTALL_CMAKE_PROJECTS)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
  if(CPACK_GENERATOR STREQUAL "DEB")
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${build_dir}" vorcask debian /)
  elseif(CPACK_GENERATOR STREQUAL "TGZ")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${build_dir}" vorcask release /)
  endif()
endif()
