#!/bin/sh
# Time and peak memory of whole runs on packages at the reader's limits, against cat.
#
#   bench/hostile.sh BUILD_DIR [PROGRAM]
#
# BUILD_DIR holds bench/hostile_packages (configure with PKGPEEK_BUILD_BENCH=ON, e.g. the
# bench preset). PROGRAM is run as "PROGRAM FILE"; it defaults to BUILD_DIR/pkgpeek. Each run
# is timed best of three; peak RSS is /usr/bin/time's "Maximum resident set size". Targets:
# peak RSS <= 1.25 x the header bytes read + 16 MiB + the output buffer (the output's length,
# at most 16 MiB), and time <= 3 x cat's. A file listed as output-bound (its document is
# many times its size) is held to the memory target only; its time is shown as the output's
# rate in MB/s.
set -eu

build=${1:?usage: hostile.sh BUILD_DIR [PROGRAM]}
program=${2:-$build/pkgpeek}
[ -x /usr/bin/time ] || { echo "hostile.sh needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d /tmp/pkgpeek-hostile.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/bench/hostile_packages" "$work" > "$work/sizes"

# Best wall-clock seconds of three runs of "$@" with its output discarded.
best_seconds() {
  best=
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" > /dev/null 2>&1 || true
    end=$(date +%s%N)
    took=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
  echo "$best"
}

peak_kib() {
  /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -n 1
}

printf '%-26s %9s %9s %9s %6s %10s %10s %s\n' file MiB cat_ms run_ms ratio rss_MiB limit_MiB verdict
status=0
while read -r name bytes kind; do
  file=$work/$name
  cat "$file" > /dev/null  # into the page cache
  cat_us=$(best_seconds cat "$file")
  run_us=$(best_seconds "$program" "$file")
  rss_kib=$(peak_kib "$program" "$file")
  output_bytes=$("$program" "$file" | wc -c)
  buffer_bytes=$(( output_bytes < 16777216 ? output_bytes : 16777216 ))
  limit_kib=$(( bytes * 125 / 100 / 1024 + 16384 + buffer_bytes / 1024 ))
  verdict=ok
  if [ "$rss_kib" -gt "$limit_kib" ]; then verdict=MISSED; fi
  if [ "$kind" != output ] && [ "$run_us" -gt $(( cat_us * 3 )) ]; then verdict=MISSED; fi
  [ "$verdict" = ok ] || status=1
  awk -v n="$name" -v b="$bytes" -v c="$cat_us" -v r="$run_us" -v m="$rss_kib" -v l="$limit_kib" \
      -v v="$verdict" -v k="$kind" -v o="$output_bytes" 'BEGIN {
        ratio = sprintf("%6.2f", r / c)
        if (k == "output") { ratio = "-"; v = v sprintf(" (output %.0f MB at %.0f MB/s)", o / 1e6, o / r) }
        printf "%-26s %9.1f %9.1f %9.1f %6s %10.1f %10.1f %s\n",
               n, b / 1048576, c / 1000, r / 1000, ratio, m / 1024, l / 1024, v }'
done < "$work/sizes"
printf 'program: %s\n' "$program"
"$program" "$work/both-max.rpm" | cut -c1-200
exit $status
