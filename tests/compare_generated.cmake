# SPDX-License-Identifier: BSD-3-Clause
# Runs GENERATOR OUT and fails when OUT differs from the COMMITTED file.
execute_process(COMMAND ${GENERATOR} ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed (${status})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${COMMITTED} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} is not what the catalogue makes: run `cmake --build build --target feature-docs` "
                      "and commit the page")
endif()
