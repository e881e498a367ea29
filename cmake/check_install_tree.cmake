# Installs the build into a scratch prefix and compiles every installed
# header on its own, as a host would include it: <kest/PATH>. The headers
# in SELF_CONTAINED compile without INCLUDE_DIRS too (nothing but the
# install tree and the standard library), and those in C_HEADERS also as
# pedantic C99 with CC.
# cmake -DBUILD_DIR=... -DPREFIX=... -DCXX=... [-DCXX_FLAGS=...] [-DINCLUDE_DIRS=...]
#       [-DSELF_CONTAINED=kest/a.h;...] [-DCC=... -DC_HEADERS=kest/b.h;...]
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
# compile(header, what, compiler, suffix, flags...)
function(compile header what compiler suffix)
  string(MAKE_C_IDENTIFIER "${header}_${what}" name)
  set(source "${PREFIX}/check/${name}.${suffix}")
  file(WRITE "${source}" "#include <${header}>\n")
  execute_process(COMMAND "${compiler}" ${ARGN} -Wall -Wextra -Werror -fsyntax-only -I "${PREFIX}/include" "${source}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    set(failed ${failed} "${header} (${what})" PARENT_SCOPE)
    message("${header} does not compile ${what}:\n${output}")
  endif()
endfunction()
foreach(header IN LISTS headers)
  compile("${header}" alone "${CXX}" cpp ${flags} -std=c++17 ${system_includes})
endforeach()
foreach(header IN LISTS SELF_CONTAINED C_HEADERS)
  if(NOT header IN_LIST headers)
    list(APPEND failed "${header} (not installed)")
  endif()
endforeach()
foreach(header IN LISTS SELF_CONTAINED)
  compile("${header}" "without other libraries" "${CXX}" cpp ${flags} -std=c++17)
endforeach()
foreach(header IN LISTS C_HEADERS)
  compile("${header}" "as C99" "${CC}" c -std=c99 -pedantic)
endforeach()
if(failed)
  message(FATAL_ERROR "check_install_tree: headers that do not compile: ${failed}")
endif()
list(LENGTH headers count)
message(STATUS "check_install_tree: ${count} headers compile alone")
