# Warnings are errors everywhere in our own code.
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  -Wno-unused-parameter)
