# Compile settings and warnings, linked only by our own targets.
add_library(vell_settings INTERFACE)
target_compile_features(vell_settings INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_definitions(vell_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
if(VELL_SANITIZE)
  target_compile_options(vell_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vell_settings INTERFACE -fsanitize=address,undefined)
endif()
if(VELL_TSAN)
  target_compile_options(vell_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vell_settings INTERFACE -fsanitize=thread)
endif()
if(VELL_FUZZ)
  # Coverage for libFuzzer on all our code; only the fuzz executables link
  # libFuzzer itself (tests/fuzz). The library assertions turn an index out of
  # range into a finding even in this optimised build.
  target_compile_options(vell_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vell_settings INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(vell_settings INTERFACE _GLIBCXX_ASSERTIONS)
endif()

add_library(vell_warnings INTERFACE)
target_compile_options(vell_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wold-style-cast -Wnon-virtual-dtor)
# Warnings are errors where CMAKE_COMPILE_WARNING_AS_ERROR is on: the ci*
# presets set it, the others leave it off.

# vell_precompile(TARGET HEADER...): the large library headers most files of
# TARGET include, parsed once for the target instead of once per file (CLI11
# alone takes seconds). The files still include what they use: clang-tidy
# reads them without the precompiled header (scripts/check).
function(vell_precompile target)
  if(VELL_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# embed_file(OUTPUT_CPP INPUT SYMBOL): OUTPUT_CPP defines `const std::string_view
# SYMBOL` with the exact bytes of INPUT, regenerated whenever INPUT changes. vell
# and native_vell embed plugin/qrd/psyche.md through this one step.
function(embed_file output_cpp input symbol)
  add_custom_command(
    OUTPUT ${output_cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output_cpp}
            -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    COMMENT "Embedding ${input}")
endfunction()

# gzip_file(INPUT OUTPUT): OUTPUT is INPUT compressed by gzip -9n, as Debian
# ships manual pages and changelogs; -n leaves out the name and time stamp,
# so the same INPUT gives the same bytes in every build.
function(gzip_file input output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND gzip -9n -c ${input} > ${output}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${output}.tmp ${output}
    DEPENDS ${input}
    COMMENT "Compressing ${output}"
    VERBATIM)
endfunction()
