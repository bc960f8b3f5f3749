# SPDX-License-Identifier: BSD-3-Clause
# For each layer: a header of its own folder compiles with the layer's include path, and a header of the
# layer above it does not. Arguments: COMPILER, OUT (a scratch folder), and for each checked layer
# LAYERS (the layers checked, ,-separated), and for each <LAYER>_INCLUDES (its include directories, ;-separated),
# <LAYER>_OWN and <LAYER>_ABOVE (two headers).
string(REPLACE "," ";" LAYERS "${LAYERS}")
foreach(layer IN LISTS LAYERS)
  set(flags "")
  foreach(dir IN LISTS ${layer}_INCLUDES)
    list(APPEND flags "-I${dir}")
  endforeach()
  foreach(kind OWN ABOVE)
    file(WRITE ${OUT}/${layer}_${kind}.cpp "#include \"${${layer}_${kind}}\"\n")
    execute_process(COMMAND ${COMPILER} -std=c++20 -fPIC -fsyntax-only ${flags} ${OUT}/${layer}_${kind}.cpp
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
    if(kind STREQUAL "OWN" AND NOT status EQUAL 0)
      message(FATAL_ERROR "${layer}: its own ${${layer}_OWN} does not compile with its include path")
    endif()
    # The header of the layer above must be out of reach, not merely fail for another reason.
    string(FIND "${errors}" "${${layer}_ABOVE}: No such file" unreachable)
    if(kind STREQUAL "ABOVE" AND (status EQUAL 0 OR unreachable EQUAL -1))
      message(FATAL_ERROR "${layer}: ${${layer}_ABOVE} of a layer above is reachable: the layers are not enforced")
    endif()
  endforeach()
endforeach()
