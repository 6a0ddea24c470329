# Cross-compiles for macOS 11+ with the Zig toolchain's clang (scripts/build-macos.sh); the
# wrappers' target triple carries architecture and minimum version.
cmake_minimum_required(VERSION 3.20)

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)
include(${CMAKE_CURRENT_LIST_DIR}/../lib/zig-toolchain.cmake)
set(CMAKE_INSTALL_NAME_TOOL /usr/bin/llvm-install-name-tool-14 CACHE FILEPATH "")

# No Apple SDK here: Zig brings the macOS libc headers and the libc++ headers.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
