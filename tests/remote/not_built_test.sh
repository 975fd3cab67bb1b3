#!/usr/bin/env bash
# Without libcurl, pkgpeek-scan answers a URL with an error line (its user and password
# removed), and the remote tests report themselves skipped.
set -euo pipefail
scan=$1
line=$("$scan" --no-progress http://user:pw@127.0.0.1:9/x.rpm || true)
expected='{"error":"Could not open package file: fetch http://127.0.0.1:9/x.rpm: remote reading is not built in","path":"http://127.0.0.1:9/x.rpm","result":null}'
if [ "$line" != "$expected" ]; then
  echo "unexpected line: $line" >&2
  exit 1
fi
echo "skipped: remote reading is not built (libcurl 7.85 or later not found)"
exit 77
