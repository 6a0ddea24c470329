# netcheck_add_fuzz_target(NAME SOURCES ... LIBS ... CORPUS dir)
# SOURCES define LLVMFuzzerTestOneInput. Every build gets NAME_replay, which feeds each file of the
# corpus folder to the target once, registered as an ordinary test. With clang and
# NETCHECK_FUZZ=ON, NAME is also built as a libFuzzer binary for real fuzzing sessions.
option(NETCHECK_FUZZ "Build libFuzzer binaries (clang only)" OFF)

function(netcheck_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NETCHECK_BUILD_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    netcheck_target_warnings(${name}_replay)
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${ARG_CORPUS})
  endif()
  if(NETCHECK_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()
