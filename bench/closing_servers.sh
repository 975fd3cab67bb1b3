#!/usr/bin/env bash
# pkgpeek-scan against servers that answer each request after 200 ms: one that keeps its
# connections, one that closes each (Connection: close) and one that ignores Range (its
# answer is cut, which closes the connection). For each: the time for 60 URLs of the corpus,
# the most requests the server had in flight at once, and the lines that are not packages,
# at the default --connections=16, with --timeout=60 and --timeout=5.
#
#   bench/closing_servers.sh [PKGPEEK_SCAN]      (default build/bench/pkgpeek-scan)
#
# The server is tests/remote/hostile_server.py on a free loopback port.
set -euo pipefail
cd "$(dirname "$0")/.."
scan=$(realpath "${1:-build/bench/pkgpeek-scan}")
work=$(mktemp -d)
mkdir -p "$work/root"
ln -s "$(realpath tests/data/packages)" "$work/root/corpus"
/usr/bin/python3 tests/remote/hostile_server.py "$work/root" >"$work/server.log" 2>&1 &
server=$!
trap 'kill "$server"; rm -rf "$work"' EXIT
until grep -q '^port ' "$work/server.log"; do sleep 0.05; done
port=$(sed -n 's/^port //p' "$work/server.log")
(cd "$work/root" && find -L corpus -name '*.rpm' -size -60k | sort | awk 'NR <= 60') >"$work/packages"

echo "| server | --timeout | time | most in flight | lines not a package |"
echo "|---|---|---|---|---|"
for kind in slow close norange; do
  for timeout in 60 5; do
    sed "s|^|http://127.0.0.1:$port/$kind/200/|" "$work/packages" >"$work/urls"
    seen=$(wc -l <"$work/server.log")
    start=$(date +%s.%N)
    "$scan" --no-progress --timeout="$timeout" -T "$work/urls" >"$work/out" || true
    end=$(date +%s.%N)
    errors=$(grep -vc '^{"error":null,' "$work/out" || true)
    peak=$(awk -v seen="$seen" 'NR > seen && $3 > peak { peak = $3 } END { print peak + 0 }' \
           "$work/server.log")
    printf '| %s | %s | %.2f s | %s | %s |\n' "$kind" "$timeout" "$(echo "$end - $start" | bc)" \
      "$peak" "$errors"
  done
done
