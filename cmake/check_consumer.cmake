# Installs the build into a scratch prefix, then builds the consumer host
# in SOURCE against it twice, once through find_package(kest) and once
# through pkg-config, and runs each (through EMULATOR when cross-built).
# cmake -DBUILD_DIR=... -DPREFIX=... -DSOURCE=... -DCC=... -DPKG_CONFIG=...
#       [-DFLAGS=...] [-DTOOLCHAIN_FILE=... -DSYSROOT=...] [-DEMULATOR=...]
#       -P check_consumer.cmake
cmake_minimum_required(VERSION 3.18)
foreach(var BUILD_DIR PREFIX SOURCE CC PKG_CONFIG)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_consumer: ${var} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "check_consumer: ${what} failed (${result}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

set(work "${PREFIX}.work")
file(REMOVE_RECURSE "${PREFIX}" "${work}")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")

# find_package: a cross build looks for packages only below its sysroots
# and the staging prefix; that the prefix is also where the library stays
# keeps it in the consumer's run path.
set(configure -S "${SOURCE}" -B "${work}/cmake" "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_C_FLAGS=${FLAGS}")
if(TOOLCHAIN_FILE)
  list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}" "-DKEST_MIPSEL_SYSROOT=${SYSROOT}"
       "-DCMAKE_STAGING_PREFIX=${PREFIX}" "-DCMAKE_INSTALL_PREFIX=${PREFIX}")
else()
  list(APPEND configure "-DCMAKE_C_COMPILER=${CC}")
endif()
run("configure by find_package" "${CMAKE_COMMAND}" ${configure})
run("build by find_package" "${CMAKE_COMMAND}" --build "${work}/cmake")
run("run by find_package" ${emulator} "${work}/cmake/consumer")
message(STATUS "check_consumer: by find_package: ${output}")

# pkg-config: only the installed kest.pc, none of the machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
run("pkg-config" "${PKG_CONFIG}" --cflags --libs kest)
separate_arguments(pkg_flags UNIX_COMMAND "${output}")
run("build by pkg-config" "${CC}" ${flags} -std=c99 -pedantic -Wall -Wextra -Werror "${SOURCE}/consumer.c"
    ${pkg_flags} "-Wl,-rpath,${PREFIX}/lib" -o "${work}/consumer")
run("run by pkg-config" ${emulator} "${work}/consumer")
message(STATUS "check_consumer: by pkg-config: ${output}")
