#!/bin/sh
# Peak memory of pkgpeek-scan at several thread counts, on packages whose lines are long.
#
#   bench/scan_memory.sh BUILD_DIR BENCH_BUILD_DIR [COUNT [NAME_BYTES]]
#
# BUILD_DIR holds pkgpeek-scan (release preset); BENCH_BUILD_DIR holds bench/scan_packages
# (bench preset). COUNT packages (default 40) are written whose names are NAME_BYTES bytes of
# 0x01 (default 830,000: the name is written three times, as name, source package and URL,
# six bytes for each 0x01, so a line of about 15 MB each, from a header of 2.5 MB). The scan
# reads them at -j 1, 2, 4, 8 and 64, best of three, and prints the peak RSS (/usr/bin/time's
# "Maximum resident set size") and its ratio to -j 1's. Target: -j 8 at most 1.5 x -j 1.
set -eu

build=${1:?usage: scan_memory.sh BUILD_DIR BENCH_BUILD_DIR [COUNT [NAME_BYTES]]}
bench=${2:?usage: scan_memory.sh BUILD_DIR BENCH_BUILD_DIR [COUNT [NAME_BYTES]]}
count=${3:-40}
name_bytes=${4:-830000}
[ -x /usr/bin/time ] || { echo "scan_memory.sh needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d /tmp/pkgpeek-scan-memory.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bench/bench/scan_packages" "$work" "$count" "$name_bytes"

# Lowest peak RSS in KiB of three runs.
peak_kib() {
  best=
  for _ in 1 2 3; do
    kib=$(/usr/bin/time -f %M "$build/pkgpeek-scan" --no-progress -j "$1" "$work" 2>&1 >/dev/null |
      tail -n 1)
    if [ -z "$best" ] || [ "$kib" -lt "$best" ]; then best=$kib; fi
  done
  echo "$best"
}

bytes=$("$build/pkgpeek-scan" --no-progress -j 2 "$work" | wc -c)
echo "$count packages, $bytes bytes of output"
printf '%4s %10s %8s\n' jobs rss_MiB ratio
one=$(peak_kib 1)
for jobs in 1 2 4 8 64; do
  kib=$([ "$jobs" = 1 ] && echo "$one" || peak_kib "$jobs")
  awk -v j="$jobs" -v k="$kib" -v o="$one" 'BEGIN { printf "%4d %10.1f %8.2f\n", j, k / 1024, k / o }'
done
