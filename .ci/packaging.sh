#!/usr/bin/env bash
# Packaging check, run by .ci/run; needs root (apt-get, dpkg -i). It builds with the package
# preset (and -Werror), then:
#  1. installs into a scratch prefix, moves the prefix (installed files must not depend on
#     where they were installed), checks that only the public headers are there, and builds
#     the example against it through the CMake package and through pkg-config; builds the
#     reader as a shared library, checks its SONAME, that it exports only the API and that its
#     ABI is the baseline's (packaging/abi/), and links the example to it dynamically;
#  2. makes the two .deb and the two .rpm packages and checks what each one holds;
#  3. builds them again from the same commit in another build directory, with the same
#     SOURCE_DATE_EPOCH, and requires byte-identical packages;
#  4. runs lintian on each .deb and rpmlint on each .rpm; only the findings listed below, each
#     with its reason, are allowed;
#  5. installs the .debs, uses the tool, the manual page, the completion, the library (the
#     example built against /usr) and the Python module (with the system's Python: the sample
#     and every test package read as the installed tool reads them; the module's whole suite
#     runs in ctest), removes them and checks that none of their files is left.
# The Python module's packages (python3-pkgpeek) are the third of each kind; the package
# preset builds the module, for which this script installs pybind11 and Python's development
# files.
# Any mismatch stops the script with a message and a non-zero exit status. Whatever it
# installed is removed again on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# ---- Names. The reader library's file, directories and package names are kept here so that a
# rename of the library means editing these lines only.
libraryFile=libpkgpeek-rpm.a                        # under the library directory
sharedLibrary=libpkgpeek-rpm.so.0                   # its SONAME, with BUILD_SHARED_LIBS=ON
sharedDatabaseLibrary=libpkgpeek-rpmdb.so.0         # the database library's SONAME
libraryHeader=pkgpeek/rpm.h                         # under the include directory
cmakePackage=pkgpeek                                # find_package(NAME), lib/cmake/NAME/
pkgconfigModule=pkgpeek-rpm                         # lib/pkgconfig/NAME.pc
toolDeb=pkgpeek
developmentDeb=libpkgpeek-rpm-dev
toolRpm=pkgpeek
developmentRpm=pkgpeek-devel
pythonPackage=python3-pkgpeek                       # .deb and .rpm
python=/usr/bin/python3                             # the interpreter the module is built for
programs=(pkgpeek pkgpeek-scan)                     # those that are built are checked

# ---- Findings allowed, with the reason for each. Anything else fails the check.
# lintian: overrides that the package ships must be used, and nothing else may show at
# warning level or above.
allowedLintianOverrides=(
  # The programs are linked statically on purpose (they start in half the time). A
  # static-pie program has no DT_NEEDED entries, which lintian takes for a shared library
  # without prerequisites; a plain static one is reported as a statically linked binary.
  shared-library-lacks-prerequisites
  statically-linked-binary
  # pkgpeek-scan carries the archives of zlib, bzip2 and expat (and liblzma, libzstd, nettle),
  # so that it needs the C library alone, for the same start-up time.
  embedded-library
)
# rpmlint (with packaging/rpmlint.toml, the settings of the distributions the packages are for):
allowedRpmlint=(
  # Packages are signed by the distribution that publishes them, with its own keys; cpack
  # does not sign.
  "E: no-signature"
  # The deliberate static link, as above.
  "E: statically-linked-binary"
  # rpmbuild, which the RPM generator runs, strips every static archive in its
  # brp-strip-static-archive step after the install; debug information built in is removed.
  "E: static-library-without-debuginfo"
  # rpmlint 2.4 collects the sections of the manual pages instead of their names, so it
  # reports every program; the page (usr/share/man/man1/pkgpeek.1.gz) is checked below.
  "W: no-manual-page-for-binary"
)

[ "$(id -u)" -eq 0 ] || { echo "packaging: needs root (apt-get, dpkg -i)" >&2; exit 1; }

needed=(cmake ninja-build g++ rpm jq groff-base pkg-config man-db dpkg-dev file lintian rpmlint
        git binutils abigail-tools python3-dev pybind11-dev python3-pytest)
missing=()
for p in "${needed[@]}"; do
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

for p in "$toolDeb" "$developmentDeb" "$pythonPackage"; do
  if dpkg -s "$p" >/dev/null 2>&1; then
    fail "the package $p is already installed on this machine; remove it first (dpkg -r $p)"
  fi
done

build=$root/build/ci-packaging
rebuild=$root/build/ci-packaging-again
sharedBuild=$root/build/ci-packaging-shared
work=$(mktemp -d)
installed=()
cleanUp() {
  if [ ${#installed[@]} -gt 0 ]; then
    dpkg -r "${installed[@]}" >/dev/null || echo "packaging: could not remove ${installed[*]}" >&2
  fi
  rm -rf "$work" "$rebuild" "$sharedBuild"
}
trap cleanUp EXIT

# Both builds take their dates from here, so that they can be compared.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(pkgpeek VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
sample=$root/samples/pkgpeek-sample-1.0-1.noarch.rpm
strict=(-Wall -Wextra -Werror)

# buildPackages BUILD_DIR OUT_DIR: configure with the package preset, build, make the packages.
buildPackages() {
  cmake --preset package -B "$1" -DPKGPEEK_WERROR=ON >/dev/null
  cmake --build "$1" -j2 >/dev/null
  (cd "$1" && cpack -G "DEB;RPM" -B "$2" >"$2.log" 2>&1) || { cat "$2.log"; fail "cpack failed"; }
  rm -rf "$2/_CPack_Packages"
}

echo "== packaging: build (package preset, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
mkdir "$work/packages"
buildPackages "$build" "$work/packages"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
builtPrograms=()
for program in "${programs[@]}"; do
  [ -x "$build/$program" ] && builtPrograms+=("$program")
done

echo "== packaging: install into a scratch prefix"
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
for f in "${builtPrograms[@]/#/bin/}" share/man/man1/pkgpeek.1.gz "include/$libraryHeader" \
         "$libdir/$libraryFile" "$libdir/cmake/$cmakePackage/${cmakePackage}Config.cmake" \
         "$libdir/pkgconfig/$pkgconfigModule.pc" share/doc/pkgpeek/copyright \
         share/bash-completion/completions/pkgpeek; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done

# The public headers and nothing else.
publicHeaders=$( (cd include && find . -name '*.h'; echo ./pkgpeek/version.h) | sort)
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
[ "$(head -n1 "$work/example.out")" = "pkgpeek $version" ] ||
  fail "example printed '$(head -n1 "$work/example.out")', expected 'pkgpeek $version'"
[ "$(sed -n 2p "$work/example.out")" = "$expectedNevra" ] ||
  fail "example printed '$(sed -n 2p "$work/example.out")', expected '$expectedNevra'"
grep -qx '1000 STRING 1' "$work/example.out" || fail "example did not list the NAME tag (1000)"

echo "== packaging: example built with pkg-config"
read -r -a pcFlags <<<"$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig \
                          pkg-config --cflags --libs "$pkgconfigModule")"
g++ -std=c++20 "${strict[@]}" -O2 examples/package_summary.cpp "${pcFlags[@]}" \
    -o "$work/package_summary_pc"
"$work/package_summary_pc" "$sample" | cmp - "$work/example.out" ||
  fail "the pkg-config build of the example printed something else"

echo "== packaging: shared library, example linked to it"
# Builds the remote reader too, when libcurl was found; it goes with the development
# component.
bash packaging/abi/abi.sh build "$sharedBuild"
cmake --install "$sharedBuild" --prefix "$work/shared" --component development >/dev/null
sharedLibdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$sharedBuild/CMakeCache.txt")
library=$work/shared/$sharedLibdir/$sharedLibrary
[ -f "$(readlink -f "$library")" ] || fail "not installed: $sharedLibdir/$sharedLibrary"
[ -e "$work/shared/$sharedLibdir/${sharedLibrary%.0}" ] || fail "not installed: ${sharedLibrary%.0}"
readelf -d "$library" | grep -q "SONAME.*\[${sharedLibrary//./\\.}\]" ||
  fail "$sharedLibrary has no SONAME $sharedLibrary"
# Every exported symbol is of the API, and the ABI is the recorded one (packaging/abi/).
bash packaging/abi/abi.sh exports "$library"
bash packaging/abi/abi.sh check "$library"
# The database library likewise, beside it.
databaseLibrary=$work/shared/$sharedLibdir/$sharedDatabaseLibrary
readelf -d "$databaseLibrary" | grep -q "SONAME.*\[${sharedDatabaseLibrary//./\\.}\]" ||
  fail "$sharedDatabaseLibrary has no SONAME $sharedDatabaseLibrary"
bash packaging/abi/abi.sh exports "$databaseLibrary"
bash packaging/abi/abi.sh check "$databaseLibrary"
# grep reads the whole list (grep -q would leave the build tool to die of SIGPIPE).
if cmake --build "$sharedBuild" --target help | grep '^pkgpeek_remote:' >/dev/null; then
  remoteLibrary=$work/shared/$sharedLibdir/libpkgpeek-remote.so.0
  [ -f "$(readlink -f "$remoteLibrary")" ] || fail "not installed: $sharedLibdir/libpkgpeek-remote.so.0"
  bash packaging/abi/abi.sh exports "$remoteLibrary"
  bash packaging/abi/abi.sh check "$remoteLibrary"
fi
cmake -S examples -B "$work/example-shared" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$work/shared" -DCMAKE_CXX_FLAGS="${strict[*]}" >/dev/null
cmake --build "$work/example-shared" >/dev/null
readelf -d "$work/example-shared/package_summary" | grep -q "NEEDED.*\[${sharedLibrary//./\\.}\]" ||
  fail "the example is not linked to $sharedLibrary"
# Read whole before grep -q, which stops early and would leave ldd to die of SIGPIPE.
loaded=$(ldd "$work/example-shared/package_summary")
grep -q "$sharedLibrary => $work/shared/" <<<"$loaded" ||
  fail "the example does not load the installed shared library: $loaded"
"$work/example-shared/package_summary" "$sample" | cmp - "$work/example.out" ||
  fail "the example linked to the shared library printed something else"

echo "== packaging: what each package holds"
arch=$(dpkg --print-architecture)
rpmArch=$(uname -m)
toolDebFile=$work/packages/${toolDeb}_${version}_$arch.deb
developmentDebFile=$work/packages/${developmentDeb}_${version}_$arch.deb
toolRpmFile=$work/packages/$toolRpm-$version-1.$rpmArch.rpm
developmentRpmFile=$work/packages/$developmentRpm-$version-1.$rpmArch.rpm
pythonDebFile=$work/packages/${pythonPackage}_${version}_$arch.deb
pythonRpmFile=$work/packages/$pythonPackage-$version-1.$rpmArch.rpm
for f in "$toolDebFile" "$developmentDebFile" "$pythonDebFile" "$toolRpmFile" \
         "$developmentRpmFile" "$pythonRpmFile"; do
  [ -f "$f" ] || fail "cpack did not make $(basename "$f"); it made: $(ls "$work/packages")"
done
[ "$(find "$work/packages" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.rpm' \) | wc -l)" \
  -eq 6 ] || fail "expected six packages, found: $(ls "$work/packages")"
debFiles() { dpkg-deb -c "$1" | awk '{ print substr($6, 2) }' | grep -v '/$'; }
rpmFiles() { rpm -qpl "$1" 2>/dev/null; }
# holds LIST_FILE PATTERN WHAT: the list has a line matching the extended regular expression.
holds() { grep -Eq "$2" "$1" || fail "$3"; }
lacks() { ! grep -Eq "$2" "$1" || fail "$3"; }
debFiles "$toolDebFile" >"$work/tool-deb.list"
debFiles "$developmentDebFile" >"$work/development-deb.list"
rpmFiles "$toolRpmFile" >"$work/tool-rpm.list"
rpmFiles "$developmentRpmFile" >"$work/development-rpm.list"
debFiles "$pythonDebFile" >"$work/python-deb.list"
rpmFiles "$pythonRpmFile" >"$work/python-rpm.list"
for kind in deb rpm; do
  tool=$work/tool-$kind.list
  development=$work/development-$kind.list
  for program in "${builtPrograms[@]}"; do
    holds "$tool" "^/usr/bin/$program\$" "the $kind of the programs lacks $program"
    holds "$tool" "^/usr/share/man/man1/$program\\.1\\.gz\$" "the $kind lacks $program.1.gz"
    holds "$tool" "^/usr/share/bash-completion/completions/$program\$" \
          "the $kind lacks the bash completion of $program"
  done
  holds "$tool" "^/usr/share/zsh/vendor-completions/_pkgpeek\$" "the $kind lacks zsh completion"
  holds "$tool" '^/usr/share/doc/pkgpeek/copyright$' "the $kind of the programs lacks copyright"
  holds "$tool" '^/usr/share/doc/pkgpeek/changelog\.gz$' "the $kind lacks changelog.gz"
  lacks "$tool" '^/usr/(include|lib)/.*\.(h|a|pc|cmake)$' \
        "the $kind of the programs holds files for developers"
  holds "$development" "^/usr/include/$libraryHeader\$" "the development $kind lacks the headers"
  holds "$development" "^/usr/$libdir/$libraryFile\$" \
        "the development $kind lacks $libraryFile in $libdir"
  holds "$development" "^/usr/$libdir/pkgconfig/$pkgconfigModule\\.pc\$" \
        "the development $kind lacks the .pc file in $libdir/pkgconfig"
  holds "$development" "^/usr/$libdir/cmake/$cmakePackage/" \
        "the development $kind lacks the CMake package"
  lacks "$development" '^/usr/(bin|share/man)/' \
        "the development $kind holds programs or manual pages"
done
holds "$work/development-deb.list" "^/usr/share/doc/$developmentDeb/copyright\$" \
      "$developmentDeb lacks its copyright file"
# The Python package: the module where each kind of distribution's Python finds it (Debian's
# directory for all Python 3 versions; the RPM distributions' for this minor version's
# extension modules), the stub, py.typed, licence, and nothing of the other packages; it
# depends on exactly the Python minor version that it was built for.
pythonAbi=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
pythonNext=$("$python" -c 'import sys; print("%d.%d" % (sys.version_info[0], sys.version_info[1] + 1))')
rpmPythonDir=/usr/lib64/python$pythonAbi/site-packages
[ "$(getconf LONG_BIT)" = 64 ] || rpmPythonDir=/usr/lib/python$pythonAbi/site-packages
for kind in deb rpm; do
  list=$work/python-$kind.list
  dir=/usr/lib/python3/dist-packages
  [ $kind = deb ] || dir=$rpmPythonDir
  for f in __init__.py __init__.pyi py.typed "_pkgpeek\\.cpython-[0-9]+[^/]*\\.so"; do
    holds "$list" "^$dir/pkgpeek/$f\$" "the $kind of the Python module lacks $dir/pkgpeek/$f"
  done
  holds "$list" "^/usr/share/doc/$pythonPackage/copyright\$" "the Python $kind lacks copyright"
  lacks "$list" '^/usr/(bin|include|share/man)/|\.(a|pc|cmake)$' \
        "the Python $kind holds files of the other packages"
done
[ "$(grep -c . "$work/python-deb.list")" -eq 6 ] ||
  fail "the Python .deb holds more than the module and its doc files: $(cat "$work/python-deb.list")"
dpkg-deb -f "$pythonDebFile" Depends |
  grep -Fq "python3 (>= $pythonAbi~), python3 (<< $pythonNext)" ||
  fail "the Python .deb does not depend on Python $pythonAbi: $(dpkg-deb -f "$pythonDebFile" Depends)"
rpm -qpR "$pythonRpmFile" 2>/dev/null | grep -Fxq "python(abi) = $pythonAbi" ||
  fail "the Python .rpm does not require python(abi) = $pythonAbi"
# Maintainer with an address; manual pages and change log compressed without name or time
# stamp (gzip -n), and the manual page with this version and date.
dpkg-deb -f "$toolDebFile" Maintainer | grep -Eq '^[^<]+ <[^@>]+@[^>]+>$' ||
  fail "the maintainer has no e-mail address: $(dpkg-deb -f "$toolDebFile" Maintainer)"
dpkg-deb -x "$toolDebFile" "$work/tool-deb"
for gz in "$work"/tool-deb/usr/share/man/man1/*.gz \
          "$work/tool-deb/usr/share/doc/pkgpeek/changelog.gz"; do
  # Byte 3 holds the flags (0x08: a file name follows); bytes 4 to 7 the time stamp.
  [ "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' \n')" = 0000000000 ] ||
    fail "$(basename "$gz") carries a name or a time stamp (not gzip -n)"
done
zcat "$work/tool-deb/usr/share/man/man1/pkgpeek.1.gz" | head -n1 |
  grep -Fqx ".TH PKGPEEK 1 $date \"pkgpeek $version\" \"User Commands\"" ||
  fail "pkgpeek.1 does not carry version $version and date $date"
# Static and position-independent.
description=$(file -b "$work/tool-deb/usr/bin/pkgpeek")
case $description in
  *"static-pie linked"*) ;;
  *) fail "usr/bin/pkgpeek is not a static-pie executable: $description" ;;
esac
readelf -h "$work/tool-deb/usr/bin/pkgpeek" | grep -Eq 'Type: +DYN' ||
  fail "usr/bin/pkgpeek is not position-independent"
# pkgpeek-scan with URLs built in links the C library alone (without them it is static, with
# no NEEDED entry) and opens libcurl at run time, which the packages declare: the .deb
# recommends it, the .rpm requires its soname.
scan=$work/tool-deb/usr/bin/pkgpeek-scan
needed=
[ ! -f "$scan" ] || needed=$(readelf -d "$scan" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
if [ -n "$needed" ]; then
  # The C library, and its dynamic loader for the unwinder of the static libgcc.
  [[ $needed =~ ^libc\.so\.6\ (ld-linux[^ ]*\.so\.[0-9]+\ )?$ ]] ||
    fail "usr/bin/pkgpeek-scan needs more than the C library: $needed"
  dpkg-deb -f "$toolDebFile" Recommends | grep -Eq '(^|, )libcurl4( |,|$)' ||
    fail "the tool .deb does not recommend libcurl4: $(dpkg-deb -f "$toolDebFile" Recommends)"
  rpm -qpR "$toolRpmFile" 2>/dev/null | grep -Eq '^libcurl\.so\.4(\(\)\(64bit\))?$' ||
    fail "the tool .rpm does not require libcurl.so.4"
fi

echo "== packaging: the same packages from a second build"
mkdir "$work/again"
buildPackages "$rebuild" "$work/again"
(cd "$work/packages" && sha256sum -- *.deb *.rpm) >"$work/first.sha256"
(cd "$work/again" && sha256sum -c --quiet "$work/first.sha256") ||
  fail "two builds of the same commit gave different packages"

echo "== packaging: lintian"
for deb in "$toolDebFile" "$developmentDebFile" "$pythonDebFile"; do
  # lintian fails for overridden errors too: what may show is settled line by line below, and
  # a line of any other kind (lintian itself failing) fails.
  lintian --allow-root --display-level '>=warning' --show-overrides "$deb" \
    >"$work/lintian.out" 2>&1 || true
  while IFS= read -r line; do
    case $line in
      O:*)
        tag=$(awk '{ print $3 }' <<<"$line")
        [[ " ${allowedLintianOverrides[*]} " == *" $tag "* ]] ||
          fail "lintian override not allowed: $line"
        echo "   allowed: $line"
        ;;
      E:* | W:*) fail "lintian: $line" ;;
      N:* | "") ;;
      *) fail "lintian: $line" ;;
    esac
  done <"$work/lintian.out"
done

echo "== packaging: rpmlint"
for rpmFile in "$toolRpmFile" "$developmentRpmFile" "$pythonRpmFile"; do
  rpmlint -c packaging/rpmlint.toml "$rpmFile" >"$work/rpmlint.out" 2>&1 || true
  grep -Eq '^ *1 packages and ' "$work/rpmlint.out" ||
    { cat "$work/rpmlint.out"; fail "rpmlint did not check $(basename "$rpmFile")"; }
  while IFS= read -r line; do
    finding=$(sed -E 's/^[^ ]+: ([EW]: [^ ]+).*/\1/' <<<"$line")
    allowed=no
    for a in "${allowedRpmlint[@]}"; do
      [ "$finding" = "$a" ] && allowed=yes
    done
    [ $allowed = yes ] || fail "rpmlint: $line"
    echo "   allowed: $line"
  done < <(grep -E '^[^ ]+: [EW]: ' "$work/rpmlint.out")
done

echo "== packaging: install the three .debs"
# Re-include manual pages and documentation, which minimal images exclude from installation.
dpkg -i --path-include='/usr/share/man/man1/pkgpeek*' --path-include='/usr/share/doc/*' \
     "$toolDebFile" "$developmentDebFile" "$pythonDebFile" >/dev/null
installed=("$toolDeb" "$developmentDeb" "$pythonPackage")
dpkg -L "${installed[@]}" | sort -u >"$work/installed.list"
for program in "${builtPrograms[@]}"; do
  [ -x "/usr/bin/$program" ] || fail "/usr/bin/$program not installed"
done

echo "== packaging: the installed tool reads the .rpm"
document=$(TZ=UTC /usr/bin/pkgpeek "$toolRpmFile")
echo "$document"
# jq -e passes on empty input, so the line must be there first.
if [ -z "$document" ] || [ "$(wc -l <<<"$document")" -ne 1 ]; then
  fail "expected one line of output"
fi
jq -e --arg version "$version" --arg arch "$rpmArch" '
  .error == null and .result.name == "pkgpeek" and .result.version == $version
  and .result.architecture == $arch and (.result.summary | length > 0)' \
  <<<"$document" >/dev/null || fail "wrong fields in the document above"
# More fields, as the distribution's rpm reads them.
fields='.name, .version, .release, .architecture, .summary, .license, .url, .vendor, .packager,
        .group[0], .source_rpm, (.size | tostring), (.build_date | fromdateiso8601 | tostring)'
rpmFormat='%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}|%{SUMMARY}|%{LICENSE}|%{URL}|%{VENDOR}|'
rpmFormat+='%{PACKAGER}|%{GROUP}|%{SOURCERPM}|%{SIZE}|%{BUILDTIME}'
[ "$(jq -r ".result | [$fields] | join(\"|\")" <<<"$document")" \
  = "$(rpm -qp --qf "$rpmFormat" "$toolRpmFile" 2>/dev/null)" ] ||
  fail "the document disagrees with rpm -qp"
[ "$(jq -r .result.build_date <<<"$document")" \
  = "$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)" ] ||
  fail "the .rpm's build time is not SOURCE_DATE_EPOCH"
cmp <(/usr/bin/pkgpeek "$sample") <("$build/pkgpeek" "$sample") ||
  fail "the installed tool and the build's tool print different documents"
if [ -x /usr/bin/pkgpeek-scan ]; then
  /usr/bin/pkgpeek-scan --version | grep -Fq "$version" ||
    fail "pkgpeek-scan --version does not show $version"
fi

echo "== packaging: manual pages and completion"
for program in "${builtPrograms[@]}"; do
  page=$(man -w "$program") || fail "man -w $program finds no page"
  [ "$page" = "/usr/share/man/man1/$program.1.gz" ] || fail "man -w $program gave $page"
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "groff warnings in $program.1: $warnings"
  bash -c "source /usr/share/bash-completion/completions/$program && complete -p $program" \
    >/dev/null || fail "the bash completion of $program does not load"
done

echo "== packaging: example built against the installed library"
cmake -S examples -B "$work/example-deb" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS="${strict[*]}" >/dev/null
cmake --build "$work/example-deb" >/dev/null
"$work/example-deb/package_summary" "$sample" | cmp - "$work/example.out" ||
  fail "the example built against /usr printed something else"
read -r -a pcFlags <<<"$(pkg-config --cflags --libs "$pkgconfigModule")"
g++ -std=c++20 "${strict[@]}" -O2 examples/package_summary.cpp "${pcFlags[@]}" \
    -o "$work/package_summary_usr"
"$work/package_summary_usr" "$sample" | cmp - "$work/example.out" ||
  fail "the example built with the installed pkg-config file printed something else"
# What a cross-compiling pkg-config sees: only the multiarch directory.
PKG_CONFIG_LIBDIR=/usr/$libdir/pkgconfig pkg-config --exists "$pkgconfigModule" ||
  fail "$pkgconfigModule.pc is not in /usr/$libdir/pkgconfig"

echo "== packaging: the Python module with the system's Python"
# From a directory where nothing else is importable, and without PYTHONPATH.
module=$(cd "$work" && env -u PYTHONPATH "$python" -c 'import pkgpeek; print(pkgpeek.__file__)')
[ "$module" = /usr/lib/python3/dist-packages/pkgpeek/__init__.py ] ||
  fail "$python imports pkgpeek from $module"
(cd "$work" && env -u PYTHONPATH "$python" -c 'import pkgpeek, sys; print(pkgpeek.__version__)') |
  grep -Fxq "$version" || fail "pkgpeek.__version__ is not $version"
(cd "$work" && TZ=UTC env -u PYTHONPATH "$python" -c '
import json, subprocess, sys, pkgpeek
line = subprocess.run(["/usr/bin/pkgpeek", sys.argv[1]], stdout=subprocess.PIPE, check=True)
sys.exit(json.loads(line.stdout)["result"] != pkgpeek.read(sys.argv[1]))' "$sample") ||
  fail "pkgpeek.read and the installed tool disagree on the sample"
# Every test package, in two zones, as the installed tool reads it: the module built as the
# package builds it, on the whole corpus, with the files that the package put under /usr.
(cd "$work" && env -u PYTHONPATH PKGPEEK_BINARY=/usr/bin/pkgpeek PYTHONDONTWRITEBYTECODE=1 \
   "$python" -m pytest -q -rs -p no:cacheprovider \
   "$root/tests/python/test_read.py::test_every_test_package_reads_as_the_tool_prints_it") ||
  fail "the installed module reads the test packages otherwise than the installed tool"

echo "== packaging: remove the .debs"
dpkg -r "${installed[@]}" >/dev/null
installed=()
while IFS= read -r path; do
  [ -d "$path" ] && continue  # directories shared with other packages stay
  [ ! -e "$path" ] || fail "$path is still there after dpkg -r"
done <"$work/installed.list"

echo "== packaging: OK"
