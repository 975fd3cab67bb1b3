#!/usr/bin/env bash
# Builds RPM packages with large main headers from real directory trees of this machine, for
# bench/python_read.py: one package per tree, holding a copy of every regular file under it
# (so its header lists thousands of files, with their names, sizes, modes, owners, times and
# digests).
#
#   bench/large_header_packages.sh OUT_DIR [TREE]...
#
# The default trees are directories under /usr/share found on Debian. The payload is stored
# uncompressed and rpmbuild's after-install steps (stripping, compressing) are off, so that
# the build takes seconds per tree. Needs rpmbuild (Debian package rpm).
set -euo pipefail

out=${1:?usage: large_header_packages.sh OUT_DIR [TREE]...}
shift
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(/usr/share/man /usr/share/locale /usr/share/doc /usr/share/perl
                                 /usr/share/i18n /usr/share/zoneinfo)
command -v rpmbuild >/dev/null || { echo "needs rpmbuild (Debian package rpm)" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT

for tree in "${trees[@]}"; do
  [ -d "$tree" ] || { echo "skipped, not a directory: $tree" >&2; continue; }
  name=tree$(tr '/' '-' <<<"$tree")
  cat >"$top/$name.recipe" <<RECIPE
Name: $name
Version: 1.0
Release: 1
Summary: Every regular file under $tree
License: various
BuildArch: noarch
%define debug_package %{nil}
%define __os_install_post %{nil}
%define _build_id_links none
%define _binary_payload w0.ufdio
%description
A copy of the regular files under $tree, for a package with a large header.
%install
mkdir -p %{buildroot}$tree
(cd $tree && find . -type f -readable -print0 | cpio --null -pdm --quiet %{buildroot}$tree)
%files
%defattr(-,root,root,-)
$tree
RECIPE
  rpmbuild -bb --quiet --define "_topdir $top" --define "_rpmdir $out" \
           --define "_build_name_fmt %%{NAME}.rpm" "$top/$name.recipe" >/dev/null
  rm -rf "$top/BUILDROOT" "$top/BUILD"
  echo "$out/$name.rpm"
done
