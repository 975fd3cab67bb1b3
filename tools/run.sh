#!/usr/bin/env bash
# Builds the release binary and runs it on the package given, or on the bundled sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
if [ $# -eq 0 ]; then
  set -- "$root/samples/pkgpeek-sample-1.0-1.noarch.rpm"
fi
exec "$root/build/release/pkgpeek" "$@"
