#!/usr/bin/env bash
# Peak memory of pkgpeek-scan over URLs of packages with large headers, behind one slow URL:
# 100 URLs of an 8 MiB header and 32 URLs of a 62 MiB header from nginx (range requests), and
# the 100 URLs from Python's http.server too (which ignores Range: whole files, cut once the
# header is in), each list behind a URL answered after 3 s (tests/remote/hostile_server.py);
# then the 32 URLs from nginx under `ulimit -v 300000`, as normal documents or not, against
# the same 32 local files.
#
#   bench/remote_memory.sh PKGPEEK_SCAN BIG_HEADER_PACKAGE
#
# BIG_HEADER_PACKAGE is bench/big_header_package (bench preset). Peak memory is /usr/bin/time's
# "Maximum resident set size".
set -euo pipefail
cd "$(dirname "$0")/.."
scan=$(realpath "${1:?usage: remote_memory.sh PKGPEEK_SCAN BIG_HEADER_PACKAGE}")
maker=$(realpath "${2:?usage: remote_memory.sh PKGPEEK_SCAN BIG_HEADER_PACKAGE}")
python=/usr/bin/python3
work=$(mktemp -d /tmp/pkgpeek-remote-memory.XXXXXX)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/root"
"$maker" "$work/root/big8.rpm" 8
"$maker" "$work/root/big62.rpm" 62
cp tests/data/packages/RPM5-history/197aca488486/tests/edos-test-1-0.src.rpm "$work/root/small.rpm"

port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginxPort=$(port)
cat >"$work/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root root;")
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi; uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$nginxPort; root $work/root; }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
"$python" tests/remote/hostile_server.py "$work/root" >"$work/slow.out" 2>/dev/null &
pids+=($!)
"$python" tests/remote/test_server.py "$work/root" >"$work/plain.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do
  grep -q port "$work/slow.out" && grep -q port "$work/plain.out" && break
  sleep 0.1
done
slow="http://127.0.0.1:$(awk '/^port/ {print $2}' "$work/slow.out")/slow/3000/small.rpm"
nginx=http://127.0.0.1:$nginxPort
plain=http://127.0.0.1:$(awk '/^port/ {print $2}' "$work/plain.out")
sleep 0.3

# list SERVER_BASE PACKAGE COUNT: the slow URL, then COUNT URLs of the package.
list() {
  echo "$slow"
  for i in $(seq "$3"); do echo "$1/$2?$i"; done
}

printf '%-12s %-34s %10s %8s\n' server urls peak_MiB read
for what in "nginx $nginx big8.rpm 100" "nginx $nginx big62.rpm 32" \
            "http.server $plain big8.rpm 100"; do
  read -r name base package count <<<"$what"
  list "$base" "$package" "$count" >"$work/list"
  kib=$(/usr/bin/time -f %M "$scan" --no-progress -T "$work/list" 2>&1 >"$work/out" | tail -n 1)
  good=$(grep -c '"error":null' "$work/out" || true)
  printf '%-12s %-34s %10.1f %8s\n' "$name" "$count x $package behind a slow URL" \
    "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" "$good/$((count + 1))"
done

echo "== under ulimit -v 300000: lines that are the normal document"
list "$nginx" big62.rpm 32 >"$work/list"
for connections in 16 1; do
  (ulimit -v 300000 && exec "$scan" --no-progress --connections=$connections -T "$work/list") \
    >"$work/out" 2>/dev/null || true
  echo "nginx, --connections=$connections: $(grep -c '"error":null' "$work/out" || true) of 33"
done
(ulimit -v 300000 && for _ in $(seq 32); do echo "$work/root/big62.rpm"; done |
  exec "$scan" --no-progress -T -) >"$work/out" 2>/dev/null || true
echo "local files: $(grep -c '"error":null' "$work/out" || true) of 32"
