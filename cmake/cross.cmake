# Cross-builds with one of Debian's cross toolchains (g++-TRIPLET), named by
# its GNU triplet:
#
#   cmake -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake \
#       -DVORKELIN_TRIPLET=aarch64-linux-gnu -DVORKELIN_TESTS=OFF
#
# Debian's cross compilers find the target's C library in /usr/TRIPLET by
# themselves; only CMake's own searches are kept there.  Where
# qemu-user-static has an emulator for the target, ctest and the test
# discovery run the target's binaries through it, with /usr/TRIPLET as the
# root of their loader and libraries; an i686 build runs natively.

if(NOT VORKELIN_TRIPLET)
    set(VORKELIN_TRIPLET "$ENV{VORKELIN_TRIPLET}")
endif()
if(NOT VORKELIN_TRIPLET)
    message(FATAL_ERROR "cross.cmake: set VORKELIN_TRIPLET to a GNU triplet, e.g. aarch64-linux-gnu")
endif()
# The checks CMake compiles while it configures read this file again.
set(ENV{VORKELIN_TRIPLET} "${VORKELIN_TRIPLET}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORKELIN_TRIPLET)

string(REGEX MATCH "^[^-]+" cpu "${VORKELIN_TRIPLET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cpu})
set(CMAKE_CXX_COMPILER ${VORKELIN_TRIPLET}-g++)
set(CMAKE_C_COMPILER ${VORKELIN_TRIPLET}-gcc)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VORKELIN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu names the 32-bit ARM ABIs alike, PowerPC by its short name, and the
# CPUs otherwise as the triplet does.
set(qemu_cpu ${cpu})
if(cpu MATCHES "^arm")
    set(qemu_cpu arm)
elseif(cpu MATCHES "^powerpc")
    string(REPLACE "powerpc" "ppc" qemu_cpu ${cpu})
endif()
if(NOT cpu MATCHES "^i[3-6]86$")
    find_program(VORKELIN_QEMU NAMES qemu-${qemu_cpu}-static qemu-${qemu_cpu})
    if(VORKELIN_QEMU)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${VORKELIN_QEMU} -L /usr/${VORKELIN_TRIPLET})
    endif()
endif()
