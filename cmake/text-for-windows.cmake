# SPDX-License-Identifier: MIT
# Writes a text file for Windows, with CR LF line ends that every Notepad
# shows:
#   cmake -DIN=FILE -DOUT=FILE.txt [-DUTF8=ON] [-DGROFF=groff] -P text-for-windows.cmake
# UTF8 marks the text as UTF-8 with a byte-order mark, which Notepad needs
# to tell it from the ANSI code page. With GROFF, IN is a manual page,
# rendered first as plain ASCII text (no overstriking and no escape
# sequences); any warning of groff fails.
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -ww ${IN}
                  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR warnings)
    message(FATAL_ERROR "groff could not render ${IN} cleanly:\n${warnings}")
  endif()
else()
  file(READ ${IN} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
if(UTF8)
  string(ASCII 239 187 191 byte_order_mark)
  string(PREPEND text "${byte_order_mark}")
endif()
file(WRITE ${OUT} "${text}")
