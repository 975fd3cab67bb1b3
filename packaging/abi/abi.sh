#!/usr/bin/env bash
# The ABI of the shared libraries, libpkgpeek-rpm.so (the reader) and libpkgpeek-rpmdb.so
# (installed-package databases), each against the baseline recorded beside this script
# (libpkgpeek-rpm.abi, libpkgpeek-rpmdb.abi, abidw's XML). See README.md here. A library's
# API is its namespace: pkgpeek::v0::rpm for libpkgpeek-rpm, pkgpeek::v0::rpmdb for
# libpkgpeek-rpmdb.
#
#   abi.sh build BUILD_DIR         configure BUILD_DIR with the abi preset (shared, with debug
#                                  information, reproducible paths) and build the libraries
#   abi.sh exports LIBRARY         fails when LIBRARY exports anything but its public API
#   abi.sh check LIBRARY           fails when LIBRARY's ABI differs from its baseline under
#                                  the same SONAME (additions are allowed and reported)
#   abi.sh update [--incompatible] builds in build/abi and records the ABI of each library as
#                                  its baseline; an incompatible change under the same SONAME
#                                  is recorded only with --incompatible
# Needs abigail-tools (abidw, abidiff) and binutils.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
libraries=(rpm rpmdb)

# The short name of a library file (rpm for .../libpkgpeek-rpm.so.0.1.0), its baseline and
# its namespace.
shortName() { basename "$1" | sed 's/^libpkgpeek-\([a-z]*\)\.so.*/\1/'; }
baselineOf() { echo "$here/libpkgpeek-$(shortName "$1").abi"; }

fail() {
  echo "abi: FAILED: $*" >&2
  exit 1
}

# dump LIBRARY OUT: the ABI as XML, without paths or source locations, so that the same
# library gives the same file wherever it was built.
dump() {
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs "$1" >"$2"
}

soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
recordedSoname() { sed -n "1s/.* soname='\([^']*\)'.*/\1/p" "$1"; }

build() {
  (cd "$root" && cmake --preset abi -B "$1" >/dev/null && cmake --build "$1" -j2 --target pkgpeek_rpm pkgpeek_rpmdb >/dev/null)
}

# The exported symbols: all in pkgpeek::v0::rpm (the API's namespace), none in detail, and
# none that the headers declare private (abidw knows each member function's access).
exports() {
  local library=$1 symbols strays xml private namespace
  namespace="pkgpeek::v0::$(shortName "$library")::"
  symbols=$(nm -D --defined-only "$library" | awk '{ print $3 }' | c++filt)
  [ -n "$symbols" ] || fail "$library exports nothing"
  strays=$(grep -v -e "^$namespace" -e '^_init$' -e '^_fini$' <<<"$symbols" || true)
  strays+=$(grep -e '::detail::' <<<"$symbols" || true)
  [ -z "$strays" ] || fail "$library exports symbols outside the API: $strays"
  xml=$(mktemp)
  dump "$library" "$xml"
  private=$(awk "/<member-function access='private'/ { inPrivate = 1; next }
                 inPrivate && /<function-decl/ {
                   if (\$0 ~ /elf-symbol-id=/) { match(\$0, /mangled-name='[^']*'/); print substr(\$0, RSTART + 14, RLENGTH - 15) }
                   inPrivate = 0 }" "$xml" | c++filt)
  rm -f "$xml"
  [ -z "$private" ] || fail "$library exports private members: $private"
}

check() {
  local library=$1 current status=0 baseline
  baseline=$(baselineOf "$library")
  [ -f "$baseline" ] || fail "no baseline $baseline; record one with $0 update"
  local built recorded
  built=$(soname "$library")
  recorded=$(recordedSoname "$baseline")
  if [ "$built" != "$recorded" ]; then
    echo "abi: the SONAME moved from $recorded to $built: the old ABI does not bind it;" \
         "record the new baseline with $0 update"
    return 0
  fi
  current=$(mktemp)
  dump "$library" "$current"
  abidiff --no-added-syms "$baseline" "$current" >"$current.diff" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$current.diff" >&2
    rm -f "$current" "$current.diff"
    fail "the ABI of $built differs from $baseline (abidiff status $status). Keep it, or move" \
         "the SONAME (the project's major version) and record a new baseline; see $here/README.md"
  fi
  abidiff "$baseline" "$current" >"$current.diff" || {
    echo "abi: compatible additions to $built, not yet in the baseline:"
    cat "$current.diff"
  }
  rm -f "$current" "$current.diff"
  echo "abi: $built matches $baseline"
}

update() {
  local incompatible=no
  [ "${1:-}" = --incompatible ] && incompatible=yes
  local dir=$root/build/abi library current status baseline name
  build "$dir"
  for name in "${libraries[@]}"; do
    library=$(ls "$dir"/src/"$name"/libpkgpeek-"$name".so.[0-9]* | head -n1)
    baseline=$(baselineOf "$library")
    exports "$library"
    current=$(mktemp)
    dump "$library" "$current"
    status=0
    if [ -f "$baseline" ] && [ "$(recordedSoname "$baseline")" = "$(soname "$library")" ]; then
      abidiff --no-added-syms "$baseline" "$current" || status=$?
      if [ "$status" -ne 0 ] && [ $incompatible = no ]; then
        rm -f "$current"
        fail "the change above is incompatible under the same SONAME; move the SONAME, or" \
             "record it anyway with $0 update --incompatible"
      fi
    fi
    mv "$current" "$baseline"
    chmod 644 "$baseline"
    echo "abi: recorded $(soname "$library") in $baseline"
  done
}

command=${1:-}
shift || true
case $command in
  build) build "$@" ;;
  exports) exports "$@" ;;
  check) check "$@" ;;
  update) update "$@" ;;
  *) sed -n '2,15p' "$0" >&2; exit 2 ;;
esac
