# Cross build for 32-bit MIPS little-endian; tests run under qemu-user.
# KEST_MIPSEL_SYSROOT points at the unpacked mipsel Boost and GoogleTest
# packages (.ci/mipsel-sysroot.sh makes it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT KEST_MIPSEL_SYSROOT)
  set(KEST_MIPSEL_SYSROOT "$ENV{KEST_MIPSEL_SYSROOT}")
endif()
set(KEST_MIPSEL_SYSROOT "${KEST_MIPSEL_SYSROOT}" CACHE PATH "Unpacked mipsel packages")
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu ${KEST_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L /usr/mipsel-linux-gnu)
