#!/usr/bin/env bash
# The ABI of the shared libraries, libpkgpeek-rpm.so (the reader), libpkgpeek-rpmdb.so
# (installed-package databases) and libpkgpeek-remote.so (the remote reader), against the
# baselines recorded beside this script (<library>.abi, abidw's XML). See README.md here.
#
#   abi.sh build BUILD_DIR         configure BUILD_DIR with the abi preset (shared, with debug
#                                  information, reproducible paths) and build the libraries
#                                  (the remote reader when libcurl is found)
#   abi.sh exports LIBRARY         fails when LIBRARY exports anything but its public API, the
#                                  namespace its name tells (libpkgpeek-rpm: pkgpeek::v0::rpm)
#   abi.sh check LIBRARY           fails when LIBRARY's ABI differs from its baseline under
#                                  the same SONAME (additions are allowed and reported)
#   abi.sh update [--incompatible] [rpm|rpmdb|remote]
#                                  builds in build/abi and records the ABI of every library, or
#                                  of the one named, as the baseline; an incompatible change
#                                  under the same SONAME is recorded only with --incompatible
# Needs abigail-tools (abidw, abidiff) and binutils.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# libpkgpeek-<name>.so...: the library's short name, its baseline and its API's namespace.
shortName() {
  local file
  file=$(basename "$1")
  file=${file#libpkgpeek-}
  echo "${file%%.so*}"
}
baselineOf() { echo "$here/libpkgpeek-$(shortName "$1").abi"; }

fail() {
  echo "abi: FAILED: $*" >&2
  exit 1
}

# The option that leaves a library's private types out of its dump (<library>.suppr beside
# its baseline: the types defined outside the public headers, those behind a pointer left as
# declarations). The baselines and the dumps compared with them hold no private type, so
# abidiff needs no suppression; it could not read one that goes by source locations, which the
# dumps leave out.
suppressions() {
  local file=${1%.abi}.suppr
  [ ! -f "$file" ] || echo "--suppressions $file"
}

# dump LIBRARY OUT: the ABI as XML, without paths, source locations or private types, so that
# the same library gives the same file wherever it was built: only what its exported
# functions reach, not the types of its hidden ones. Type ids are hashes of the types, so that
# an added function or type does not renumber the rest of the file.
dump() {
  # shellcheck disable=SC2046 # no option, or an option and its file
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --exported-interfaces-only \
    --type-id-style hash $(suppressions "$(baselineOf "$1")") "$1" >"$2"
}

soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
recordedSoname() { sed -n "1s/.* soname='\([^']*\)'.*/\1/p" "$1"; }

build() {
  (cd "$root" && cmake --preset abi -B "$1" >/dev/null && cmake --build "$1" -j2 --target pkgpeek_rpm pkgpeek_rpmdb >/dev/null)
  # grep reads the whole list: grep -q would stop at the match and leave the build tool to die
  # of SIGPIPE, which pipefail takes for no match.
  if cmake --build "$1" --target help | grep '^pkgpeek_remote:' >/dev/null; then
    cmake --build "$1" -j2 --target pkgpeek_remote >/dev/null
  fi
}

# The exported symbols: all in the API's namespace (with the type information of its classes),
# none in detail, and none that the headers declare private (abidw knows each member
# function's access).
exports() {
  local library=$1 symbols strays xml private api
  api="pkgpeek::v0::$(shortName "$library")::"
  symbols=$(nm -D --defined-only "$library" | awk '{ print $3 }' | c++filt)
  [ -n "$symbols" ] || fail "$library exports nothing"
  strays=$(grep -v -e "^$api" -e "^typeinfo for $api" -e "^typeinfo name for $api" \
                   -e "^vtable for $api" -e '^_init$' -e '^_fini$' <<<"$symbols" || true)
  strays+=$(grep -e '::detail::' <<<"$symbols" || true)
  [ -z "$strays" ] || fail "$library exports symbols outside the API: $strays"
  xml=$(mktemp)
  dump "$library" "$xml"
  private=$(awk "/<member-function access='private'/ { inPrivate = 1; next }
                 inPrivate && /<function-decl/ {
                   if (\$0 ~ /elf-symbol-id=/) { match(\$0, /mangled-name='[^']*'/); print substr(\$0, RSTART + 14, RLENGTH - 15) }
                   inPrivate = 0 }" "$xml" | c++filt)
  # A std::function's layout is the standard library's to change: the API takes callback
  # interfaces instead.
  if grep -q "std::function<" "$xml"; then
    rm -f "$xml"
    fail "$library has std::function in its ABI"
  fi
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
  abidiff --no-added-syms "$baseline" "$current" >"$current.diff" ||
    status=$?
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

# record LIBRARY INCOMPATIBLE: LIBRARY's ABI as its baseline.
record() {
  local library=$1 incompatible=$2 current status=0 baseline
  baseline=$(baselineOf "$library")
  exports "$library"
  current=$(mktemp)
  dump "$library" "$current"
  if [ -f "$baseline" ] && [ "$(recordedSoname "$baseline")" = "$(soname "$library")" ]; then
    abidiff --no-added-syms "$baseline" "$current" || status=$?
    if [ "$status" -ne 0 ] && [ "$incompatible" = no ]; then
      rm -f "$current"
      fail "the change above is incompatible under the same SONAME; move the SONAME, or" \
           "record it anyway with $0 update --incompatible"
    fi
  fi
  mv "$current" "$baseline"
  chmod 644 "$baseline"
  echo "abi: recorded $(soname "$library") in $baseline"
}

update() {
  local incompatible=no dir=$root/build/abi name
  [ "${1:-}" = --incompatible ] && incompatible=yes && shift
  build "$dir"
  for name in ${1:-rpm rpmdb remote}; do
    record "$(ls "$dir/src/$name/libpkgpeek-$name.so".[0-9]* | head -n1)" "$incompatible"
  done
}

command=${1:-}
shift || true
case $command in
  build) build "$@" ;;
  exports) exports "$@" ;;
  check) check "$@" ;;
  update) update "$@" ;;
  *) sed -n '2,17p' "$0" >&2; exit 2 ;;
esac
