# SPDX-License-Identifier: MIT
# What is installed beside the program, laid out as each system expects it:
# on Linux the manual and the documents under share/, compressed as Debian
# asks; for Windows one folder with vorcask.exe and plain-text documents.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG)

# The licence's own copyright line, for the version resource and the
# Debian copyright file, so that it is written in one place.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE VORCASK_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT VORCASK_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no line starting with \"Copyright \"")
endif()

# The changelog goes into the packages as the history of this version, so
# its latest entry must be this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG latest_entry LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
if(NOT latest_entry MATCHES "^vorcask \\(${version_pattern}\\) ")
  message(FATAL_ERROR "CHANGELOG begins with \"${latest_entry}\": "
                      "add an entry for ${PROJECT_VERSION} above it")
endif()

# The manual is dated as the release it describes: the date of the
# changelog's latest entry, in the form man-pages(7) asks for.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG latest_trailer REGEX "^ -- " LIMIT_COUNT 1)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(NOT latest_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "CHANGELOG's latest entry ends in \"${latest_trailer}\", without the "
                      "date of a Debian changelog")
endif()
list(FIND months "${CMAKE_MATCH_2}" month)
math(EXPR month "${month} + 1")
if(month EQUAL 0)
  message(FATAL_ERROR "CHANGELOG's latest entry has no month: \"${latest_trailer}\"")
endif()
if(month LESS 10)
  set(month 0${month})
endif()
set(day ${CMAKE_MATCH_1})
if(day LESS 10)
  set(day 0${day})
endif()
set(VORCASK_RELEASE_DATE "${CMAKE_MATCH_3}-${month}-${day}")
configure_file(man/vorcask.1.in vorcask.1 @ONLY)
set(VORCASK_MANUAL ${PROJECT_BINARY_DIR}/vorcask.1)

if(NOT WIN32)
  install(TARGETS vorcask RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (cpack's) strips as Debian's dh_strip does: the
  # compilers' .comment notes go too.
  if(CMAKE_STRIP)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vorcask\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()")
  endif()

  # Debian wants the manual and the changelog compressed with gzip -9n (-n:
  # no name or time stamp, so that the package is reproducible).
  find_program(VORCASK_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT vorcask.1.gz
    COMMAND ${VORCASK_GZIP} -9nkf vorcask.1
    DEPENDS ${VORCASK_MANUAL} VERBATIM)
  add_custom_command(OUTPUT changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/CHANGELOG changelog
    COMMAND ${VORCASK_GZIP} -9nf changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG VERBATIM)
  add_custom_target(documents ALL DEPENDS vorcask.1.gz changelog.gz)

  # The licence in Debian's machine-readable copyright format: its text
  # after the copyright line, each line indented, a blank line as " .".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(FIND "${license}" "${VORCASK_COPYRIGHT}" at)
  string(LENGTH "${VORCASK_COPYRIGHT}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${license}" ${at} -1 license)
  string(STRIP "${license}" license)
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " VORCASK_LICENSE_TEXT " ${license}")
  string(REGEX REPLACE "^Copyright \\([cC]\\) " "" VORCASK_COPYRIGHT_HOLDERS "${VORCASK_COPYRIGHT}")
  configure_file(packaging/copyright.in copyright @ONLY)

  install(FILES ${PROJECT_BINARY_DIR}/vorcask.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # lintian mistakes a static PIE for a shared library; the override says why
  # it is not one. It means something only in the Debian package: its
  # component is left out of a plain install, and only cpack -G DEB adds it
  # (cmake/cpack-project.cmake).
  if(VORCASK_LINK STREQUAL "static-pie")
    install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME vorcask COMPONENT debian EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The release tarball (cpack -G TGZ, cmake/cpack-project.cmake): one
  # folder, as command-line tools publish a Linux binary that runs on any
  # distribution, with the program, its manual, the licence and a README of
  # its own, which says how to run and install what is in the folder.
  if(VORCASK_LINK MATCHES "^static")
    set(VORCASK_PROGRAM_KIND "on any distribution: it is static")
  else()
    set(VORCASK_PROGRAM_KIND "where the C and C++ libraries it was linked against are installed")
  endif()
  configure_file(packaging/README-linux.in README @ONLY)
  install(FILES ${VORCASK_MANUAL} LICENSE ${PROJECT_BINARY_DIR}/README DESTINATION .
          COMPONENT release EXCLUDE_FROM_ALL)
  # Copied as it is, and stripped below: a release must not ship unstripped
  # because the strip program could not read the target's programs (the
  # host's binutils strip and a program for another processor), which cpack
  # itself only reports and goes on.
  install(PROGRAMS $<TARGET_FILE:vorcask> DESTINATION . COMPONENT release EXCLUDE_FROM_ALL)
  install(CODE "set(vorcask_strip \"${CMAKE_STRIP}\")" COMPONENT release EXCLUDE_FROM_ALL)
  install(CODE [=[
if(CMAKE_INSTALL_DO_STRIP)
  set(program "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/vorcask")
  if(NOT vorcask_strip)
    set(error "no strip program was found\n")
  else()
    execute_process(COMMAND "${vorcask_strip}" --remove-section=.comment --remove-section=.note
                            "${program}" RESULT_VARIABLE failed ERROR_VARIABLE error)
  endif()
  if(NOT vorcask_strip OR failed)
    message(FATAL_ERROR "cannot strip ${program}: ${error}"
                        "llvm-strip strips the programs of every processor (Debian: llvm): "
                        "install it, then configure this build folder again")
  endif()
endif()
]=] COMPONENT release EXCLUDE_FROM_ALL)
else()
  # The zip's folder: vorcask.exe at its top, beside the licence, the README
  # and the manual as text that Notepad shows (CR LF, ASCII).
  install(TARGETS vorcask RUNTIME DESTINATION .)
  set(text_for_windows ${PROJECT_SOURCE_DIR}/cmake/text-for-windows.cmake)
  add_custom_command(OUTPUT LICENSE.txt
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/LICENSE -DOUT=LICENSE.txt
            -P ${text_for_windows}
    DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${text_for_windows} VERBATIM)
  # The README written for Windows users.
  set(windows_readme ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt)
  add_custom_command(OUTPUT README.txt
    COMMAND ${CMAKE_COMMAND} -DIN=${windows_readme} -DOUT=README.txt -DUTF8=ON
            -P ${text_for_windows}
    DEPENDS ${windows_readme} ${text_for_windows} VERBATIM)
  set(documents LICENSE.txt README.txt)
  # The manual is rendered by groff (Debian's groff-base).
  find_program(VORCASK_GROFF groff)
  if(VORCASK_GROFF)
    add_custom_command(OUTPUT vorcask.txt
      COMMAND ${CMAKE_COMMAND} -DIN=${VORCASK_MANUAL} -DOUT=vorcask.txt
              -DGROFF=${VORCASK_GROFF} -P ${text_for_windows}
      DEPENDS ${VORCASK_MANUAL} ${text_for_windows} VERBATIM)
    list(APPEND documents vorcask.txt)
  else()
    message(STATUS "groff not found (Debian: groff-base): the zip will have no manual")
  endif()
  add_custom_target(documents ALL DEPENDS ${documents})
  list(TRANSFORM documents PREPEND ${PROJECT_BINARY_DIR}/)
  install(FILES ${documents} DESTINATION .)
endif()
