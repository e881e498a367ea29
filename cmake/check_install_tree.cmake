# Installs the build into a scratch prefix and compiles every installed
# header on its own, as a host would include it: <kest/PATH>.
# cmake -DBUILD_DIR=... -DPREFIX=... -DCXX=... [-DCXX_FLAGS=...] [-DINCLUDE_DIRS=...]
#       -P check_install_tree.cmake
cmake_minimum_required(VERSION 3.18)
foreach(var BUILD_DIR PREFIX CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_install_tree: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "check_install_tree: install failed: ${errors}")
endif()

file(GLOB_RECURSE headers RELATIVE "${PREFIX}/include" "${PREFIX}/include/kest/*.h")
if(NOT headers)
  message(FATAL_ERROR "check_install_tree: no header installed below ${PREFIX}/include/kest")
endif()
set(system_includes "")
foreach(dir IN LISTS INCLUDE_DIRS)
  list(APPEND system_includes -isystem "${dir}")
endforeach()
separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")

set(failed "")
foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(source "${PREFIX}/check/${name}.cpp")
  file(WRITE "${source}" "#include <${header}>\n")
  execute_process(COMMAND "${CXX}" ${flags} -std=c++17 -Wall -Wextra -Werror -fsyntax-only
                          -I "${PREFIX}/include" ${system_includes} "${source}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    list(APPEND failed "${header}")
    message("${header} does not compile alone:\n${output}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "check_install_tree: headers that do not compile alone: ${failed}")
endif()
list(LENGTH headers count)
message(STATUS "check_install_tree: ${count} headers compile alone")
