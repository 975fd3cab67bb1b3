#!/usr/bin/env bash
# pkgpeek-scan --repo: requests and bytes per package (nginx's access log), packages per second
# over loopback with 50 ms added to every round trip (tests/remote/delay_proxy.py, 25 ms each
# way), and the memory of a scan over a synthetic primary file of about 230 MB.
#
#   bench/repo.sh [PKGPEEK_SCAN]      (default build/bench/pkgpeek-scan)
#
# The repository: 1,000 copies of four rpmbuild-made packages (one with a header over
# 64 KiB), each under a name of its own, indexed by createrepo_c. Kept in $PKGPEEK_BENCH_DIR
# (default /tmp/pkgpeek-repo-bench) for later runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scan=$(realpath "${1:-build/bench/pkgpeek-scan}")
work=${PKGPEEK_BENCH_DIR:-/tmp/pkgpeek-repo-bench}
python=/usr/bin/python3
mkdir -p "$work/root/repo" "$work/packages"

if [ ! -d "$work/root/repo/repodata" ]; then
  mkdir -p "$work/tree" "$work/many"
  echo a > "$work/tree/a.txt"
  for i in $(seq 1200); do echo "$i" > "$work/many/a-file-with-a-long-name-for-a-large-header-$i.txt"; done
  for name in alpha beta gamma; do
    tests/remote/make_package.sh "$work/packages" "$name" "$work/tree" >/dev/null
  done
  tests/remote/make_package.sh "$work/packages" many-files "$work/many" >/dev/null
  mapfile -t built < <(ls "$work/packages"/*.rpm)
  for i in $(seq -w 0 999); do
    cp "${built[$((10#$i % ${#built[@]}))]}" "$work/root/repo/p$i.rpm"
  done
  createrepo_c -q "$work/root/repo"
fi

. bench/web_server.sh

echo "== requests and bytes per package (no added delay)"
: > "$work/access.log"
"$scan" --no-progress --repo="http://127.0.0.1:$nginxPort/repo" > "$work/lines"
"$python" - "$work" <<'PY'
import collections, pathlib, re, struct, sys
work = pathlib.Path(sys.argv[1])
requests = collections.Counter()
sent = collections.Counter()
for line in (work / "access.log").read_text().splitlines():
    uri, status, size = line.split()
    if uri.endswith(".rpm"):
        requests[uri] += 1
        sent[uri] += int(size)
def header_end(path):
    data = path.read_bytes()
    offset = 96
    for structure in range(2):
        count, store = struct.unpack(">II", data[offset + 8:offset + 16])
        end = offset + 16 + 16 * count + store
        offset = end + (-end % 8) if structure == 0 else end
    return offset
over = [sent[u] - header_end(work / "root" / u.lstrip("/")) for u in requests]
print(f"packages {len(requests)}, requests {sum(requests.values())}, "
      f"most requests for one package {max(requests.values())}")
print(f"body bytes {sum(sent.values())}, header ends {sum(sent.values()) - sum(over)}, "
      f"bytes past the header's end: at most {max(over)}, on average {sum(over) / len(over):.2f}")
PY
echo "lines: $(wc -l < "$work/lines"), errors: $(grep -vc '"error":null' "$work/lines" || true)"

echo "== 1,000 packages, 50 ms round trips, --connections=64 (three runs)"
for run in 1 2 3; do
  start=$(date +%s.%N)
  "$scan" --no-progress --connections=64 --repo="http://127.0.0.1:$proxyPort/repo" > /dev/null
  end=$(date +%s.%N)
  "$python" -c "t=$end-$start; print(f'run $run: {t:.2f} s, {1000/t:.0f} packages/s')"
done

echo "== a synthetic primary of about 230 MB (zstd), local, the scan's peak memory"
big=$work/big
if [ ! -f "$big/repodata/repomd.xml" ]; then
  mkdir -p "$big/repodata"
  "$python" - "$big" <<'PY'
import hashlib, pathlib, sys
big = pathlib.Path(sys.argv[1])
words = " ".join(f"word{i}" for i in range(300))
with open(big / "repodata" / "primary.xml", "w") as out:
    out.write('<?xml version="1.0" encoding="UTF-8"?>\n<metadata xmlns="http://linux.duke.edu/metadata/common" xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="100000">\n')
    for i in range(100000):
        out.write(f'<package type="rpm"><name>p{i}</name><arch>noarch</arch><version epoch="0" ver="1.0" rel="1"/>'
                  f'<summary>s</summary><description>{words}</description><time file="1" build="1"/>'
                  f'<size package="6405" installed="3" archive="380"/><location href="Packages/p{i}.rpm"/>'
                  f'<format><rpm:license>MIT</rpm:license>' + "".join(f'<rpm:entry name="/usr/lib/p{i}/file-with-a-long-name-{j}"/>' for j in range(6)) +
                  f'<rpm:header-range start="4504" end="6025"/></format></package>\n')
    out.write("</metadata>\n")
PY
  zstd -q --rm -f "$big/repodata/primary.xml"
  sum=$(sha256sum "$big/repodata/primary.xml.zst" | cut -d' ' -f1)
  cat > "$big/repodata/repomd.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<repomd xmlns="http://linux.duke.edu/metadata/repo"><data type="primary"><checksum type="sha256">$sum</checksum><location href="repodata/primary.xml.zst"/></data></repomd>
XML
fi
echo "primary: $(stat -c %s "$big/repodata/primary.xml.zst") bytes compressed, $(zstd -dc "$big/repodata/primary.xml.zst" | wc -c) decompressed"
/usr/bin/time -f "lines %C -> max RSS %M KiB, %e s" "$scan" --no-progress -j2 --repo="$big" 2> "$work/time.out" | wc -l
cat "$work/time.out"
