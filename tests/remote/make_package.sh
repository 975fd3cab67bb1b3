#!/usr/bin/env bash
# Builds one package with rpmbuild from a directory tree, for the remote tests and benchmark.
#
#   make_package.sh OUTDIR NAME TREE [RANDOM_MIB]
#
# The files of TREE go under /opt/NAME; RANDOM_MIB (default 0) adds a file of that many MiB
# of random bytes, a payload that no compression shrinks. The payload is compressed as
# $PAYLOAD says (default w0.ufdio, none, which builds fastest). Prints the package's path.
set -euo pipefail
out=$1 name=$2 tree=$3 random=${4:-0}
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
mkdir -p "$top"/{SPECS,BUILD,BUILDROOT,RPMS,SOURCES,SRPMS} "$out"
cat > "$top/SPECS/$name.spec" <<SPEC
Name:      $name
Version:   1.0
Release:   1
Summary:   $name, built for pkgpeek's remote tests
License:   MIT
BuildArch: noarch
%description
Files of $tree.
%install
mkdir -p %{buildroot}/opt/$name
cp -R "$tree"/. %{buildroot}/opt/$name/
if [ "$random" -gt 0 ]; then
  head -c ${random}M /dev/urandom > %{buildroot}/opt/$name/random.bin
fi
%files
/opt/$name
SPEC
rpmbuild --quiet --define "_topdir $top" --define "_binary_payload ${PAYLOAD:-w0.ufdio}" \
  --define "__os_install_post %{nil}" --define "_build_id_links none" \
  --define "_binaries_in_noarch_packages_terminate_build 0" \
  -bb "$top/SPECS/$name.spec" >/dev/null 2>&1 || {
  echo "rpmbuild failed for $name" >&2
  exit 1
}
find "$top/RPMS" -name '*.rpm' -exec mv {} "$out/" \; -exec basename {} \; | sed "s|^|$out/|"
