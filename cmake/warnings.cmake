# Warning flags, as an INTERFACE target that each of the project's own targets links
# privately: nothing leaks into the flags of projects that embed or install the library.
# Only pkgpeek_rpm is installed, and it links neither warning target, so no link to them
# needs $<BUILD_INTERFACE:...>.
add_library(pkgpeek_warnings INTERFACE)
target_compile_options(pkgpeek_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
  $<$<BOOL:${PKGPEEK_WERROR}>:-Werror>)

# The basic set, for tests, benchmarks and fuzzers, whose frameworks' macros do not build
# clean under the stricter flags.
add_library(pkgpeek_test_warnings INTERFACE)
target_compile_options(pkgpeek_test_warnings INTERFACE
  -Wall -Wextra $<$<BOOL:${PKGPEEK_WERROR}>:-Werror>)
