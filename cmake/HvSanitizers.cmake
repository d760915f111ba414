if(HV_SANITIZE)
  # Line tables only (after the build type's -g): the sanitizers' reports name every frame's file and line,
  # and a tenth of the compile time goes.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
# Fuzz builds: every library is instrumented for coverage and sanitized; the fuzz programs link libFuzzer.
if(HV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
