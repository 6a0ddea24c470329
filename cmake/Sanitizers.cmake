# NETCHECK_SANITIZE builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, and
# makes any finding fatal so that CTest reports it as a failed test.
# NETCHECK_TSAN builds everything with ThreadSanitizer instead (the collector's threads); it cannot
# be combined with AddressSanitizer.
option(NETCHECK_TSAN "Build with ThreadSanitizer" OFF)

if(NETCHECK_SANITIZE AND NETCHECK_TSAN)
  message(FATAL_ERROR "NETCHECK_SANITIZE and NETCHECK_TSAN cannot be on together")
endif()
if(NETCHECK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(NETCHECK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
