# NETCHECK_SANITIZE builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, and
# makes any finding fatal so that CTest reports it as a failed test.
if(NETCHECK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
