# netcheck_add_fuzz_target(NAME SOURCES ... LIBS ... CORPUS dir)
# SOURCES define LLVMFuzzerTestOneInput. A build without NETCHECK_FUZZ gets NAME_replay, which feeds
# each file of the corpus folder to the target once, registered as an ordinary test. A fuzz build
# has no replay: each fuzz run begins by running every file of the corpus, in the same build.
#
# NETCHECK_FUZZ=ON (clang, with NETCHECK_SANITIZE) compiles every target of the tree with
# -fsanitize=fuzzer-no-link, so that libFuzzer sees the edges of the code under test and not only
# those of the harness: the same tree is then both the ASan/UBSan test build and the fuzz build.
# NAME is linked as a libFuzzer binary and registered as the test NAME_run (label "fuzz"), which
# fuzzes for NETCHECK_FUZZ_SECONDS from the corpus; a crash fails it and leaves its input in
# <build>/fuzz-runs/NAME/.
option(NETCHECK_FUZZ "Build and run libFuzzer binaries (clang, with NETCHECK_SANITIZE)" OFF)
set(NETCHECK_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs in the tests")

if(NETCHECK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NETCHECK_FUZZ needs clang (libFuzzer); the compiler is ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(NOT NETCHECK_SANITIZE)
    # The coverage hooks come from the sanitizer runtime; fuzzing without ASan finds less anyway.
    message(FATAL_ERROR "NETCHECK_FUZZ needs NETCHECK_SANITIZE=ON")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(netcheck_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NETCHECK_BUILD_TESTS AND NOT NETCHECK_FUZZ)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    netcheck_test_code(${name}_replay)
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${ARG_CORPUS})
  endif()
  if(NETCHECK_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    netcheck_target_warnings(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name}_run
             COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run_fuzzer.sh $<TARGET_FILE:${name}> ${ARG_CORPUS}
                     ${PROJECT_BINARY_DIR}/fuzz-runs/${name} ${NETCHECK_FUZZ_SECONDS})
    math(EXPR timeout "${NETCHECK_FUZZ_SECONDS} * 3 + 60")
    set_tests_properties(${name}_run PROPERTIES LABELS fuzz TIMEOUT ${timeout} COST 200)
  endif()
endfunction()
