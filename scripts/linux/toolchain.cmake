# Cross-compiles for Linux with glibc 2.28 or newer with the Zig toolchain's clang
# (scripts/build-linux.sh); the wrappers' target triple carries architecture and glibc version, and
# Zig links against stubs of that glibc's libraries, so that no newer symbol version creeps in.
cmake_minimum_required(VERSION 3.20)

set(CMAKE_SYSTEM_NAME Linux)
include(${CMAKE_CURRENT_LIST_DIR}/../lib/zig-toolchain.cmake)
