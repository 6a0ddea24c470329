# Cross-compiles for Windows 10 and 11 on x86_64 with the Zig toolchain's clang and its MinGW-w64
# runtime (scripts/build-windows.sh).
cmake_minimum_required(VERSION 3.20)

set(CMAKE_SYSTEM_NAME Windows)
include(${CMAKE_CURRENT_LIST_DIR}/../lib/zig-toolchain.cmake)
