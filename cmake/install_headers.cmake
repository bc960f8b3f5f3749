# SPDX-License-Identifier: BSD-3-Clause
# Run by `cmake --install` (and cpack): installs the headers of the C++ API and every header of the library
# they include, and no other, as include/quadrel/FOLDER/x.h. Inside the tree a header includes another as
# "core/x.h"; installed, that becomes <quadrel/core/x.h>, so a consumer has only include/ on its path and
# no folder with a generic name (core/, platform/) at its top.
# Set by the caller: QUADREL_SOURCE, QUADREL_STAGE (a scratch folder of the build), QUADREL_INCLUDE_DEST,
# QUADREL_API_HEADERS (relative to QUADREL_SOURCE), QUADREL_HEADER_FOLDERS.
list(JOIN QUADREL_HEADER_FOLDERS "|" _folders)
set(_todo ${QUADREL_API_HEADERS})
set(_done)
while(_todo)
  list(POP_FRONT _todo _header)
  list(FIND _done ${_header} _seen)
  if(NOT _seen EQUAL -1)
    continue()
  endif()
  if(NOT EXISTS ${QUADREL_SOURCE}/${_header})
    message(FATAL_ERROR "${_header} is part of the C++ API but does not exist")
  endif()
  list(APPEND _done ${_header})
  file(STRINGS ${QUADREL_SOURCE}/${_header} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${_folders})/")
  foreach(_line IN LISTS _includes)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${_line}")
    list(APPEND _todo ${CMAKE_MATCH_1})
  endforeach()
endwhile()

# Installs run side by side (a test's and cpack's) each stage in a folder of their own.
string(RANDOM LENGTH 8 _run)
set(QUADREL_STAGE ${QUADREL_STAGE}/${_run})
file(REMOVE_RECURSE ${QUADREL_STAGE})
foreach(_header IN LISTS _done)
  file(READ ${QUADREL_SOURCE}/${_header} _text)
  string(REGEX REPLACE "#([ \t]*)include[ \t]*\"((${_folders})/[^\"]+)\"" "#\\1include <quadrel/\\2>" _text "${_text}")
  file(WRITE ${QUADREL_STAGE}/quadrel/${_header} "${_text}")
endforeach()
if(NOT IS_ABSOLUTE ${QUADREL_INCLUDE_DEST})
  set(QUADREL_INCLUDE_DEST ${CMAKE_INSTALL_PREFIX}/${QUADREL_INCLUDE_DEST})
endif()
file(INSTALL ${QUADREL_STAGE}/quadrel DESTINATION ${QUADREL_INCLUDE_DEST})
file(REMOVE_RECURSE ${QUADREL_STAGE})
