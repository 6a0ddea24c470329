# Cross-compiles for 64-bit Windows 10 and 11 with the Zig toolchain's clang and its MinGW-w64
# headers and C runtime (scripts/build-windows.sh). NETCHECK_CROSS_PREFIX may list several
# folders (the third-party builds kept outside the clone): libraries are found only there.
cmake_minimum_required(VERSION 3.20)

set(CMAKE_SYSTEM_NAME Windows)
include(${CMAKE_CURRENT_LIST_DIR}/../lib/zig-toolchain.cmake)
# Zig 0.11 has no resource compiler; binutils' windres preprocesses with Zig's clang, which knows
# the Windows headers.
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres CACHE FILEPATH "")
set(CMAKE_RC_FLAGS
    "--preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED"
    CACHE STRING "")
