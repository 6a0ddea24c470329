# The part of the cross toolchain files (scripts/macos/toolchain.cmake,
# scripts/linux/toolchain.cmake) that is the same for every system: Zig's clang through the
# compiler wrappers that scripts/lib/cross.sh writes, one per architecture, each pinning Zig's
# target and its cache folders to the build tree. The build script passes in:
#   NETCHECK_CROSS_ARCH      aarch64 or x86_64
#   NETCHECK_CROSS_WRAPPERS  folder holding cc-<arch> and c++-<arch>
#   NETCHECK_CROSS_PREFIX    where the libraries built for this architecture are installed
set(CMAKE_SYSTEM_PROCESSOR ${NETCHECK_CROSS_ARCH})
# Try-compiles run in their own projects: hand them the settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NETCHECK_CROSS_ARCH NETCHECK_CROSS_WRAPPERS
     NETCHECK_CROSS_PREFIX)

set(CMAKE_C_COMPILER ${NETCHECK_CROSS_WRAPPERS}/cc-${NETCHECK_CROSS_ARCH})
set(CMAKE_CXX_COMPILER ${NETCHECK_CROSS_WRAPPERS}/c++-${NETCHECK_CROSS_ARCH})
set(CMAKE_AR /usr/bin/llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-14 CACHE FILEPATH "")

# Libraries and headers come only from the prefix built for this architecture, never from the
# build machine.
set(CMAKE_FIND_ROOT_PATH ${NETCHECK_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Zig builds compiler_rt (and, for Linux, libunwind) once per target and optimisation mode, which
# it reads from the -O flag of each link (libc++ comes from scripts/lib/cross.sh, see its compiler
# wrappers). Every link here (the compiler checks as well as the Release build) carries -O3, so
# that it is built once.
set(CMAKE_C_FLAGS_INIT -O3)
set(CMAKE_CXX_FLAGS_INIT -O3)
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)
