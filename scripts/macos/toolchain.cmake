# Cross-compiles for macOS 11+ with the Zig toolchain's clang. build-macos.sh writes the compiler
# wrappers (one per architecture, each pinning `-target <arch>-macos.11.0` and Zig's cache folders
# to the build tree) and passes their folder and the architecture in.
#   NETCHECK_MACOS_ARCH      aarch64 or x86_64
#   NETCHECK_MACOS_WRAPPERS  folder holding cc-<arch> and c++-<arch>
#   NETCHECK_MACOS_PREFIX    where the libraries built for this architecture are installed
cmake_minimum_required(VERSION 3.20)

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)
set(CMAKE_SYSTEM_PROCESSOR ${NETCHECK_MACOS_ARCH})
# Try-compiles run in their own projects: hand them the two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NETCHECK_MACOS_ARCH NETCHECK_MACOS_WRAPPERS
     NETCHECK_MACOS_PREFIX)

set(CMAKE_C_COMPILER ${NETCHECK_MACOS_WRAPPERS}/cc-${NETCHECK_MACOS_ARCH})
set(CMAKE_CXX_COMPILER ${NETCHECK_MACOS_WRAPPERS}/c++-${NETCHECK_MACOS_ARCH})
set(CMAKE_AR /usr/bin/llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-14 CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL /usr/bin/llvm-install-name-tool-14 CACHE FILEPATH "")

# No Apple SDK here: the target triple in the wrappers carries architecture and minimum version,
# and Zig brings the macOS libc headers and the libc++ headers.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

# Libraries and headers come only from the prefix built for this architecture, never from Linux.
set(CMAKE_FIND_ROOT_PATH ${NETCHECK_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Zig builds compiler_rt once per target and optimisation mode, which it reads from the -O flag of
# each link (libc++ comes from build-macos.sh, see its compiler wrappers). Every link here (the
# compiler checks as well as the Release build) carries -O3, so that it is built once.
set(CMAKE_C_FLAGS_INIT -O3)
set(CMAKE_CXX_FLAGS_INIT -O3)
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)
