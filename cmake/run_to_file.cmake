# SPDX-License-Identifier: BSD-3-Clause
# cmake -DOUT=FILE -P run_to_file.cmake -- PROGRAM ARG...: the program's standard output into FILE,
# failing the build when it fails.
set(_args)
set(_seen FALSE)
math(EXPR _last "${CMAKE_ARGC} - 1")
foreach(_i RANGE 1 ${_last})
  if(_seen)
    list(APPEND _args "${CMAKE_ARGV${_i}}")
  elseif("${CMAKE_ARGV${_i}}" STREQUAL "--")
    set(_seen TRUE)
  endif()
endforeach()
execute_process(COMMAND ${_args} OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "${_args} failed: ${_rc}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
