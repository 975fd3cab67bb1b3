#!/usr/bin/env bash
# pkgpeek-scan over HTTP: bytes transferred and requests per package (from nginx's access
# log), and packages per second over loopback with 50 ms added to every round trip (a
# delaying proxy, tests/remote/delay_proxy.py), one connection against many.
#
#   bench/remote.sh [PKGPEEK_SCAN]      (default build/bench/pkgpeek-scan)
#
# The packages are built once with rpmbuild from trees of this machine (payload gzip -1) and
# kept in $PKGPEEK_BENCH_DIR (default /tmp/pkgpeek-remote-bench) for later runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scan=$(realpath "${1:-build/bench/pkgpeek-scan}")
work=${PKGPEEK_BENCH_DIR:-/tmp/pkgpeek-remote-bench}
python=/usr/bin/python3
mkdir -p "$work/root/built"
ln -sfn "$(realpath tests/data/packages)" "$work/root/corpus"

# Trees of this machine (rpmbuild's time goes with the files and the dependencies it scans
# for): libraries, drivers, interpreters' modules, data; 9 packages of about 0.5 to 140 MB.
trees=(/usr/lib/llvm-14/lib /usr/lib/python3.11 /usr/lib/x86_64-linux-gnu/dri /usr/share/vim
       /usr/lib/x86_64-linux-gnu/perl /usr/share/i18n /usr/sbin /usr/lib/x86_64-linux-gnu/gconv
       /usr/share/zoneinfo)
for tree in "${trees[@]}"; do
  name=tree$(echo "$tree" | tr '/.' '--')
  [ -d "$tree" ] || continue
  ls "$work/root/built/$name-"*.rpm >/dev/null 2>&1 && continue
  echo "building $name from $tree" >&2
  PAYLOAD=w1.gzdio nice -n 10 tests/remote/make_package.sh "$work/root/built" "$name" "$tree" \
    >/dev/null || echo "  (failed, left out)" >&2
done

. bench/web_server.sh

echo "== bytes and requests: rpmbuild-made packages from trees of this machine"
(cd "$work/root" && find built -name '*.rpm' | sort) > "$work/built.list"
: > "$work/access.log"
sed "s|^|http://127.0.0.1:$nginxPort/|" "$work/built.list" |
  "$scan" --no-progress -T - > "$work/built.out" || true
sleep 0.2
(cd "$work/root" && xargs stat -c '/%n %s' < "$work/built.list") > "$work/built.sizes"
awk 'NR==FNR { size[$1]=$2; next }
     { requests[$1]++; bytes[$1]+=$3 }
     END {
       for (p in size) { n++; total+=size[p]; sent+=bytes[p]; if (requests[p] <= 2) two++
         printf "  %-60s %9.1f MB  %7d bytes in %d requests (%.2f %%)\n", p, size[p]/1e6,
                bytes[p], requests[p], 100*bytes[p]/size[p] }
       printf "packages: %d, %.1f MB; transferred %.2f MB = %.2f %% of the package bytes;" \
              " at most 2 requests: %d of %d\n", n, total/1e6, sent/1e6, 100*sent/total, two, n
     }' "$work/built.sizes" "$work/access.log"
grep -c '"error":null' "$work/built.out" | sed 's/^/  lines without error: /'

echo "== requests per package: the corpus (tests/data/packages)"
(cd "$work/root" && find -L corpus -name '*.rpm' | sort) > "$work/corpus.list"
: > "$work/access.log"
sed "s|^|http://127.0.0.1:$nginxPort/|" "$work/corpus.list" |
  "$scan" --no-progress -T - > /dev/null || true
sleep 0.2
awk '{ requests[$1]++ } END { for (p in requests) { n++; count[requests[p]]++ }
       for (r in count) printf "  %d request(s): %d packages (%.1f %%)\n", r, count[r], 100*count[r]/n }' \
  "$work/access.log" | sort

echo "== 50 ms round trips: packages per second"
# 1,000 URLs: the corpus, then its first packages again under another query.
{ cat "$work/corpus.list"; head -n $((1000 - $(wc -l < "$work/corpus.list"))) "$work/corpus.list" |
    sed 's/$/?again/'; } | sed "s|^|http://127.0.0.1:$proxyPort/|" > "$work/latency.urls"
run() {  # run CONNECTIONS COUNT
  local start end
  start=$(date +%s.%N)
  head -n "$2" "$work/latency.urls" | "$scan" --no-progress --connections="$1" -T - > "$work/latency.out" || true
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v n="$2" -v c="$1" -v f="$(grep -c . "$work/latency.out")" \
    'BEGIN { printf "  --connections=%-3d %4d packages in %6.2f s: %7.1f packages/s (%d lines)\n", c, n, e-s, n/(e-s), f }'
}
run 1 100
for connections in 8 16 32 64; do run "$connections" 1000; done
