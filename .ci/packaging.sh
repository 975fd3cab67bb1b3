#!/usr/bin/env bash
# Packaging check.
#  1. Installs a release build into a scratch prefix, moves the prefix (the installed files must
#     not depend on where they were installed), checks that only the public headers are there,
#     builds the example against it through the CMake package and through pkg-config, and runs
#     it on the sample package.
#  2. Builds the reader as a shared library, checks its SONAME and that it exports only the
#     API, and links the example to it dynamically.
#  3. Makes the .deb and the .rpm, installs the .deb, reads the .rpm with the installed tool and
#     checks its fields, checks the manual page, and removes the .deb again.
# Any mismatch stops the script with a message and a non-zero exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

[ "$(id -u)" -eq 0 ] || { echo "packaging: needs root (apt-get, dpkg -i)" >&2; exit 1; }

packages=(cmake ninja-build g++ rpm jq groff-base pkg-config man-db dpkg-dev file binutils)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

fail() {
  echo "packaging: FAILED: $*" >&2
  exit 1
}

if dpkg -s pkgpeek >/dev/null 2>&1; then
  fail "a pkgpeek package is already installed on this machine; remove it first (dpkg -r pkgpeek)"
fi

build=$root/build/ci-packaging
sharedBuild=$root/build/ci-packaging-shared
work=$(mktemp -d)
debInstalled=no
cleanUp() {
  if [ "$debInstalled" = yes ]; then
    dpkg -r pkgpeek >/dev/null || echo "packaging: could not remove the pkgpeek package" >&2
  fi
  rm -rf "$work"
}
trap cleanUp EXIT

sample=$root/samples/pkgpeek-sample-1.0-1.noarch.rpm
strict=(-Wall -Wextra -Werror)

echo "== packaging: release build"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j2 >/dev/null

echo "== packaging: install into a scratch prefix"
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
for f in bin/pkgpeek share/man/man1/pkgpeek.1 lib/libpkgpeek-rpm.a \
         lib/cmake/pkgpeek/pkgpeekConfig.cmake lib/cmake/pkgpeek/pkgpeekConfigVersion.cmake \
         lib/pkgconfig/pkgpeek-rpm.pc; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
# The public headers and nothing else.
publicHeaders=$(cd include && find . -name '*.h' | sort)
installedHeaders=$(cd "$prefix/include" && find . -type f | sort)
[ "$installedHeaders" = "$publicHeaders" ] ||
  fail "installed headers differ from include/: $(diff <(echo "$publicHeaders") <(echo "$installedHeaders") | tr '\n' ' ')"

# What the example must print first, by the distribution's rpm as a second opinion.
expectedNevra=$(rpm -qp --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}' "$sample" 2>/dev/null)

echo "== packaging: example built with find_package"
cmake -S examples -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${strict[*]}" >/dev/null
cmake --build "$work/example" >/dev/null
"$work/example/package_summary" "$sample" >"$work/example.out"
[ "$(head -n1 "$work/example.out")" = "$expectedNevra" ] ||
  fail "example printed '$(head -n1 "$work/example.out")', expected '$expectedNevra'"
grep -qx '1000 STRING 1' "$work/example.out" || fail "example did not list the NAME tag (1000)"

echo "== packaging: example built with pkg-config"
read -r -a pcFlags <<<"$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig \
                          pkg-config --cflags --libs pkgpeek-rpm)"
g++ -std=c++20 "${strict[@]}" -O2 examples/package_summary.cpp "${pcFlags[@]}" \
    -o "$work/package_summary_pc"
"$work/package_summary_pc" "$sample" | cmp - "$work/example.out" ||
  fail "the pkg-config build of the example printed something else"

echo "== packaging: shared library, example linked to it"
cmake --preset release -B "$sharedBuild" -DBUILD_SHARED_LIBS=ON >/dev/null
cmake --build "$sharedBuild" -j2 --target pkgpeek_rpm >/dev/null
cmake --install "$sharedBuild" --prefix "$work/shared" --component development >/dev/null
library=$work/shared/lib/libpkgpeek-rpm.so.0
[ -f "$(readlink -f "$library")" ] || fail "not installed: lib/libpkgpeek-rpm.so.0"
[ -e "$work/shared/lib/libpkgpeek-rpm.so" ] || fail "not installed: lib/libpkgpeek-rpm.so"
readelf -d "$library" | grep -q 'SONAME.*\[libpkgpeek-rpm\.so\.0\]' ||
  fail "libpkgpeek-rpm.so.0 has no SONAME libpkgpeek-rpm.so.0"
# Every exported symbol is of the API: pkgpeek::rpm, none of its private parts.
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | c++filt)
[ -n "$exported" ] || fail "the shared library exports nothing"
strays=$(grep -v '^pkgpeek::rpm::' <<<"$exported" |
         grep -v -e '^_init$' -e '^_fini$' -e '^typeinfo' -e '^vtable' -e '^VTT' || true)
private=$(grep -E 'ByteBuffer|ByteSource|readPackage|systemErrorText|reasonText|PackageReader|NulCounter' \
          <<<"$exported" || true)
[ -z "$strays$private" ] || fail "the shared library exports more than the API: $strays $private"
cmake -S examples -B "$work/example-shared" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$work/shared" -DCMAKE_CXX_FLAGS="${strict[*]}" >/dev/null
cmake --build "$work/example-shared" >/dev/null
readelf -d "$work/example-shared/package_summary" | grep -q 'NEEDED.*\[libpkgpeek-rpm\.so\.0\]' ||
  fail "the example is not linked to libpkgpeek-rpm.so.0"
ldd "$work/example-shared/package_summary" | grep -q "libpkgpeek-rpm.so.0 => $work/shared/lib/" ||
  fail "the example does not load the installed shared library: $(ldd "$work/example-shared/package_summary")"
"$work/example-shared/package_summary" "$sample" | cmp - "$work/example.out" ||
  fail "the example linked to the shared library printed something else"

echo "== packaging: .deb and .rpm"
(cd "$build" && cpack -G "DEB;RPM" -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(find "$work/packages" -maxdepth 1 -name 'pkgpeek_*.deb')
rpmFile=$(find "$work/packages" -maxdepth 1 -name 'pkgpeek-*.rpm')
[ -n "$deb" ] && [ -n "$rpmFile" ] || fail "cpack made no .deb or no .rpm"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
summary=$(sed -n 's/^CMAKE_PROJECT_DESCRIPTION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(uname -m)
[ -n "$version" ] && [ -n "$summary" ] || fail "project version or description not found"

echo "== packaging: install the .deb"
# Re-include the manual page, which minimal images exclude from installation.
dpkg -i --path-include='/usr/share/man/man1/pkgpeek.1*' "$deb" >/dev/null
debInstalled=yes
[ -x /usr/bin/pkgpeek ] || fail "/usr/bin/pkgpeek not installed"

echo "== packaging: the installed tool reads the .rpm"
document=$(TZ=UTC /usr/bin/pkgpeek "$rpmFile")
echo "$document"
# jq -e passes on empty input, so the line must be there first.
[ "$(wc -l <<<"$document")" -eq 1 ] && [ -n "$document" ] || fail "expected one line of output"
jq -e --arg version "$version" --arg summary "$summary" --arg arch "$arch" '
  .error == null and .result.name == "pkgpeek" and .result.version == $version
  and .result.architecture == $arch and .result.summary == $summary' \
  <<<"$document" >/dev/null || fail "wrong fields in the document above"
# More fields, as the distribution's rpm reads them.
fields='.name, .version, .release, .architecture, .summary, .license, .url, .vendor, .packager,
        .group[0], .source_rpm, (.size | tostring), (.build_date | fromdateiso8601 | tostring)'
[ "$(jq -r ".result | [$fields] | join(\"|\")" <<<"$document")" \
  = "$(rpm -qp --qf '%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}|%{SUMMARY}|%{LICENSE}|%{URL}|%{VENDOR}|%{PACKAGER}|%{GROUP}|%{SOURCERPM}|%{SIZE}|%{BUILDTIME}' \
      "$rpmFile" 2>/dev/null)" ] || fail "the document disagrees with rpm -qp"
cmp <(/usr/bin/pkgpeek "$sample") <("$build/pkgpeek" "$sample") ||
  fail "the installed tool and the build's tool print different documents"

echo "== packaging: example built against the installed .deb"
cmake -S examples -B "$work/example-deb" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS="${strict[*]}" >/dev/null
cmake --build "$work/example-deb" >/dev/null
"$work/example-deb/package_summary" "$sample" | cmp - "$work/example.out" ||
  fail "the example built against /usr printed something else"

echo "== packaging: manual page"
page=$(man -w pkgpeek) || fail "man -w pkgpeek finds no page"
[ "$page" = /usr/share/man/man1/pkgpeek.1 ] || fail "man -w pkgpeek gave $page"
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warnings: $warnings"

echo "== packaging: remove the .deb"
dpkg -r pkgpeek >/dev/null
debInstalled=no
[ ! -e /usr/bin/pkgpeek ] || fail "/usr/bin/pkgpeek is still there after dpkg -r"

echo "== packaging: OK"
