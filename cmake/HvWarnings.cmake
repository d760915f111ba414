# Warnings are errors everywhere in our own code.
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  -Wno-unused-parameter)
# GCC 12 reports false -Wrestrict errors inside std::string at -O2 and above.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  # Through the precompiled header it also sees the lengths of inlined string assignments and concatenations
  # as unbounded, and reports false -Wstringop-overflow, -Wstringop-overread and -Warray-bounds errors ("bound
  # between 2^63 and 2^64", a moved std::string "reading 34 bytes from a region of size 16") at -O2 and above;
  # the same units build clean without the header.
  if(HV_PCH)
    add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-stringop-overflow>
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-stringop-overread>
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds>)
  endif()
endif()
