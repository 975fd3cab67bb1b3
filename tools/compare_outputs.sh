#!/bin/sh
# Whether two builds print the same bytes: digests of stdout, stderr and exit status of
# pkgpeek on every file under the given directories (under three values of TZ), and of
# pkgpeek-scan over each directory and over a list of its files.
#
#   tools/compare_outputs.sh BEFORE_BUILD AFTER_BUILD DIR...
#
# Each BUILD holds pkgpeek and pkgpeek-scan (e.g. build/release). Prints one line per run that
# differs and exits 1 when any does; otherwise prints how many runs agree.
set -eu
before=${1:?usage: compare_outputs.sh BEFORE_BUILD AFTER_BUILD DIR...}
after=${2:?usage: compare_outputs.sh BEFORE_BUILD AFTER_BUILD DIR...}
shift 2
work=$(mktemp -d /tmp/pkgpeek-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT

# digest BUILD COMMAND...: one line, the digests of the run's stdout and stderr and its status.
digest() {
  status=0
  "$@" > "$work/out" 2> "$work/err" < /dev/null || status=$?
  echo "$(sha256sum < "$work/out" | cut -c1-16) $(sha256sum < "$work/err" | cut -c1-16) $status"
}

runs=0
differ=0
compare() {  # LABEL ARGS... (the program's name is the first argument, resolved per build)
  label=$1
  program=$2
  shift 2
  runs=$((runs + 1))
  a=$(digest "$before/$program" "$@")
  b=$(digest "$after/$program" "$@")
  if [ "$a" != "$b" ]; then
    differ=$((differ + 1))
    echo "differs: $label: $a | $b"
  fi
}

for dir in "$@"; do
  find "$dir" -type f | LC_ALL=C sort > "$work/list"
  while IFS= read -r file; do
    for zone in UTC Asia/Kolkata America/New_York; do
      TZ=$zone compare "TZ=$zone pkgpeek $file" pkgpeek "$file"
    done
  done < "$work/list"
  for zone in UTC Asia/Kolkata America/New_York; do
    TZ=$zone compare "TZ=$zone pkgpeek-scan $dir" pkgpeek-scan "$dir"
    TZ=$zone compare "TZ=$zone pkgpeek-scan --list of $dir" pkgpeek-scan --files-from="$work/list"
  done
done
echo "$runs runs, $differ differ"
[ "$differ" -eq 0 ]
