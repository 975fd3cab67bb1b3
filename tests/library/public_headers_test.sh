#!/usr/bin/env bash
# The public headers as a user of the installed library meets them: each one compiles on its
# own in C++20, and in C++17 each one stops with the #error that names the standard needed
# (rather than with errors about spans or namespaces). pkgpeek/version.h holds only macros and
# is meant for any standard.
#
#   public_headers_test.sh COMPILER INCLUDE_DIR... -- HEADER...
set -uo pipefail
compiler=$1
shift
includes=()
while [ "$1" != -- ]; do
  includes+=(-I "$1")
  shift
done
shift

expected="pkgpeek's headers need C++20"
failures=0
for header in "$@"; do
  if ! output=$("$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Werror "${includes[@]}" \
                -x c++ -include "$header" /dev/null 2>&1); then
    echo "FAIL: $header does not compile on its own in C++20:"
    echo "$output"
    failures=$((failures + 1))
  fi
  [ "$header" = pkgpeek/version.h ] && continue
  if output=$("$compiler" -std=c++17 -fsyntax-only "${includes[@]}" -x c++ -include "$header" \
              /dev/null 2>&1); then
    echo "FAIL: $header compiles in C++17"
    failures=$((failures + 1))
  elif ! grep -Fq "$expected" <<<"$output"; then
    echo "FAIL: $header fails in C++17 without saying that C++20 is needed:"
    echo "$output"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "$# headers checked" || exit 1
