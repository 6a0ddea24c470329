# Test code: the test binaries, their peers and helpers. It runs a handful of times per test run,
# while the code under test is what the sanitizers and the fuzzers are for.
# NETCHECK_TEST_CODE_FLAGS are compile options for test code alone; the test command gives -O0 in
# its sanitizer builds, which halves their compile time with every sanitizer check still in place
# (the code under test keeps the build type's optimisation). The fuzzers' coverage hooks are left
# out of test code: no fuzz target reaches it.
set(NETCHECK_TEST_CODE_FLAGS "" CACHE STRING "Compile options for test code only (such as -O0)")

# netcheck_test_code(TARGET): the warnings of every target, and the options of test code.
function(netcheck_test_code target)
  netcheck_target_warnings(${target})
  target_compile_options(${target} PRIVATE ${NETCHECK_TEST_CODE_FLAGS})
  if(NETCHECK_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()
