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
set -eu

release=${1:?usage: compare.sh RELEASE_DIR BENCH_DIR [CORPUS_DIR]}
bench=${2:?usage: compare.sh RELEASE_DIR BENCH_DIR [CORPUS_DIR]}
corpus=${3:-$(dirname "$0")/../tests/data/packages}
pkgpeek=$release/pkgpeek
floor=$bench/bench/floor
empty_floor=$bench/bench/empty_path_floor
for program in "$pkgpeek" "$floor" "$empty_floor"; do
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
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "load: $(cut -d ' ' -f 1-3 /proc/loadavg)"
