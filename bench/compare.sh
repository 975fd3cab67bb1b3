#!/bin/sh
# Whole-process cost of one pkgpeek call, against rpm's query of the same fifteen fields and
# against the static C floors (bench/floor.c, bench/empty_path_floor.c).
#
#   bench/compare.sh RELEASE_DIR BENCH_DIR [CORPUS_DIR]
#
# RELEASE_DIR holds pkgpeek (release preset); BENCH_DIR holds bench/floor and
# bench/empty_path_floor (bench preset). CORPUS_DIR defaults to the project's real packages,
# tests/data/packages (each cut after its header section). Four hyperfine runs, each with its
# programs side by side and without a shell in between:
#   small   a small real package
#   large   the corpus package with the largest main header (provenance.tsv main_header_bytes)
#   corpus  every corpus file, one call per file in sequence, through the same xargs wrapper
#   empty   pkgpeek without arguments against empty_path_floor
# Each run prints the medians and their ratios, computed from hyperfine's --export-json.
# Targets: pkgpeek <= 1.15 x floor (small), <= 1.3 x floor (large), rpm >= 5 x pkgpeek
# (corpus), pkgpeek <= 1.2 x empty_path_floor (empty).
#
# Then pkgpeek-scan (RELEASE_DIR) over many packages, with BENCH_DIR's bench/scan_floor and
# bench/scan_packages: over every *.rpm file below CORPUS_DIR, and over 20,000 small packages
# that scan_packages writes. In each set, with 2 threads where there is a choice:
#   scan-dir   pkgpeek-scan -j 2 DIR                  (walks the directory itself)
#   scan-list  pkgpeek-scan -j 2 -0 --files-from=LIST (the same files, NUL-separated)
#   floor      scan_floor 2 LIST                      (pkgpeek's requests, no document)
#   fewest     scan_fewest_floor 2 LIST               (open, one 16 KiB read, close)
#   per-file   xargs -0 -n 1 pkgpeek                  (one process per package)
#   rpm        xargs -0 -x -s MAX rpm -qp ... (fifteen fields; one process for all files)
# Targets: scan-dir >= 30 x faster than per-file and >= 10 x faster than rpm, >= 50,000
# small packages per second, <= 1.5 x floor; scan-list >= 10 x faster than rpm and <= 1.3 x
# fewest.
#
# COMPARE_ONLY=tool or COMPARE_ONLY=scan runs only one of the two parts; SCAN_PACKAGES
# changes the number of small packages. COMPARE_ONLY=cold (as root) times instead the scan of
# CORPUS_DIR, as a directory and as a list, and rpm over the same list, each run after the
# page cache has been dropped.
set -eu

release=${1:?usage: compare.sh RELEASE_DIR BENCH_DIR [CORPUS_DIR]}
bench=${2:?usage: compare.sh RELEASE_DIR BENCH_DIR [CORPUS_DIR]}
corpus=${3:-$(dirname "$0")/../tests/data/packages}
only=${COMPARE_ONLY:-}
pkgpeek=$release/pkgpeek
floor=$bench/bench/floor
empty_floor=$bench/bench/empty_path_floor
scan=$release/pkgpeek-scan
scan_floor=$bench/bench/scan_floor
scan_fewest_floor=$bench/bench/scan_fewest_floor
scan_packages=$bench/bench/scan_packages
programs="$pkgpeek"
[ "$only" = scan ] || programs="$programs $floor $empty_floor"
[ "$only" = tool ] || programs="$programs $scan $scan_floor $scan_fewest_floor $scan_packages"
for program in $programs; do
  [ -x "$program" ] || { echo "compare.sh: $program is missing" >&2; exit 1; }
done
command -v hyperfine > /dev/null || { echo "compare.sh needs hyperfine" >&2; exit 1; }
command -v jq > /dev/null || { echo "compare.sh needs jq" >&2; exit 1; }
command -v rpm > /dev/null || { echo "compare.sh needs rpm" >&2; exit 1; }

work=$(mktemp -d /tmp/pkgpeek-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT

# rpm's query of the fifteen fields, one line per package; tabs between fields. The quotes
# are for hyperfine's own splitting of the command (it runs no shell).
fields='%{NAME}\t%{VERSION}\t%{RELEASE}\t%{ARCH}\t%{GROUP}\t%{SIZE}\t%{LICENSE}\t%{SOURCERPM}\t%{BUILDTIME}\t%{BUILDHOST}\t%{PACKAGER}\t%{VENDOR}\t%{URL}\t%{SUMMARY}\t%{DESCRIPTION}\n'
rpm_query="rpm -qp --nosignature --nodigest --qf '$fields'"

if [ "$only" != scan ] && [ "$only" != cold ]; then
small=$corpus/rpm/tests/data/RPMS/foo-1.0-1.noarch.rpm
large=$corpus/$(awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "main_header_bytes") c = i }
                             NR > 1 && $c + 0 > best { best = $c + 0; path = $1 }
                             END { print path }' "$corpus/provenance.tsv")
awk -F'\t' -v root="$corpus" 'NR > 1 { print root "/" $1 }' "$corpus/provenance.tsv" > "$work/list"
files=$(wc -l < "$work/list")
cat $(cat "$work/list") > /dev/null  # into the page cache

# compare NAME HYPERFINE_OPTIONS... COMMANDS...: runs hyperfine (pkgpeek's command first),
# then prints each command's median and the ratios of pkgpeek's median and that one.
compare() {
  name=$1
  shift
  echo "== $name"
  hyperfine -N --style basic --export-json "$work/$name.json" "$@" | grep -E '^Benchmark|Time'
  jq -r '.results as $r | $r[0].median as $pkgpeek | $r[] |
         "median \(.median * 1e6 | round) us  pkgpeek/this \($pkgpeek / .median * 1000 | round / 1000)  this/pkgpeek \(.median / $pkgpeek * 1000 | round / 1000)  \(.command | .[0:60])"' \
    "$work/$name.json"
  echo
}

compare small --warmup 100 --runs 1000 \
  "$pkgpeek $small" "$floor $small" "$rpm_query $small"
compare large --warmup 30 --runs 300 \
  "$pkgpeek $large" "$floor $large" "$rpm_query $large"
# rpm fails on the deliberately broken files, so xargs ends with a failure status there.
compare corpus --warmup 1 --runs 5 --ignore-failure \
  "xargs -d '\n' -n 1 -a $work/list $pkgpeek" \
  "xargs -d '\n' -n 1 -a $work/list $floor" \
  "xargs -d '\n' -n 1 -a $work/list $rpm_query"
compare empty --warmup 100 --runs 2000 "$pkgpeek" "$empty_floor"

echo "large: $large"
echo "corpus: $files files"
fi

# scan_set NAME DIR SLOW_RUNS: pkgpeek-scan against the floor, then against one pkgpeek per
# file and one rpm process (SLOW_RUNS runs each), then the ratios and the packages per second.
scan_set() {
  name=$1
  dir=$2
  slow_runs=$3
  list=$work/$name.list
  find "$dir" -name '*.rpm' -type f -print0 | LC_ALL=C sort -z > "$list"
  count=$(tr -cd '\0' < "$list" | wc -c)
  xargs -0 -a "$list" cat > /dev/null  # into the page cache
  max=$(xargs --show-limits < /dev/null 2>&1 | sed -n 's/^Maximum length of command we could actually use: //p')
  rpm_processes=$(xargs -0 -x -s "$max" -a "$list" echo | wc -l)
  echo "== scan $name: $count packages below $dir; rpm in $rpm_processes process(es)"
  # Error documents (and rpm's failures) on the corpus's broken files end with status 1.
  hyperfine -N --style basic --ignore-failure --warmup 3 --runs 20 \
    --export-json "$work/$name-fast.json" \
    "$scan -j 2 $dir" "$scan -j 2 -0 --files-from=$list" "$scan_floor 2 $list" \
    "$scan_fewest_floor 2 $list" | grep -E '^Benchmark|Time'
  hyperfine -N --style basic --ignore-failure --warmup 0 --runs "$slow_runs" \
    --export-json "$work/$name-slow.json" \
    "xargs -0 -n 1 -a $list $pkgpeek" "xargs -0 -x -s $max -a $list $rpm_query" |
    grep -E '^Benchmark|Time'
  jq -r -s --argjson count "$count" '(.[0].results + .[1].results) as $r | $r[0].median as $scan |
         $r[1].median as $list |
         ($r[] | "median \(.median * 1e3 * 10 | round / 10) ms  this/scan-dir \(.median / $scan * 100 | round / 100)  this/scan-list \(.median / $list * 100 | round / 100)  \(.command | .[0:70])"),
         "scan-dir: \($count / $scan | round) packages/s"' \
    "$work/$name-fast.json" "$work/$name-slow.json"
  echo
}

# scan_cold DIR: the scan of DIR as a directory and as a list, and rpm over the list, each run
# on an empty page cache (dropped before every run).
scan_cold() {
  dir=$1
  list=$work/cold.list
  find "$dir" -name '*.rpm' -type f -print0 | LC_ALL=C sort -z > "$list"
  max=$(xargs --show-limits < /dev/null 2>&1 | sed -n 's/^Maximum length of command we could actually use: //p')
  drop="sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches'"
  sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches' 2> /dev/null ||
    { echo "compare.sh: the page cache cannot be dropped here (needs root)" >&2; exit 1; }
  echo "== cold: $(tr -cd '\0' < "$list" | wc -c) packages below $dir, page cache dropped before each run"
  hyperfine -N --style basic --ignore-failure --warmup 0 --runs "${COLD_RUNS:-10}" \
    --prepare "$drop" --export-json "$work/cold.json" \
    "$scan -j 2 $dir" "$scan -j 2 -0 --files-from=$list" \
    "xargs -0 -x -s $max -a $list $rpm_query" | grep -E '^Benchmark|Time'
  jq -r '.results as $r | $r[1].median as $list | $r[] |
         "median \(.median * 1e3 * 10 | round / 10) ms  this/scan-list \(.median / $list * 100 | round / 100)  \(.command | .[0:70])"' \
    "$work/cold.json"
  echo
}

if [ "$only" = cold ]; then
  scan_cold "$corpus"
elif [ "$only" != tool ]; then
  scan_set corpus "$corpus" 3
  mkdir "$work/small"
  "$scan_packages" "$work/small" "${SCAN_PACKAGES:-20000}"
  scan_set small "$work/small" 2
fi
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "load: $(cut -d ' ' -f 1-3 /proc/loadavg)"
