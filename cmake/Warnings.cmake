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
