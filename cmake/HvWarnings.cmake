# Warnings are errors everywhere in our own code.
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  -Wno-unused-parameter)
# GCC 12 reports false -Wrestrict errors inside std::string at -O2 and above.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
