# Warning and sanitizer flags are attached to targets through this interface
# library instead of being set globally.
add_library(korvela_flags INTERFACE)
target_compile_options(korvela_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2>)
if(KORVELA_WERROR)
  target_compile_options(korvela_flags INTERFACE -Werror)
endif()
if(KORVELA_SANITIZE)
  target_compile_options(korvela_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(korvela_flags INTERFACE -fsanitize=address,undefined)
endif()

# clang-tidy runs beside the compiler on our own targets only: korvela_flags
# is linked by each of them, and the property is set where they are made.
if(KORVELA_CLANG_TIDY)
  find_program(KORVELA_CLANG_TIDY_EXE NAMES clang-tidy-14 clang-tidy REQUIRED)
  set(KORVELA_CLANG_TIDY_COMMAND ${KORVELA_CLANG_TIDY_EXE} --quiet)
endif()
