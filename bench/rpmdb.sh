#!/usr/bin/env bash
# Reading every record of a large installed-package database: rpmdb_read (the database
# library, bench/rpmdb_read.cpp) and `pkgpeek-scan --installed` (its JSON lines, -j 1 and the
# default) against `rpm -qa --qf` with the fifteen fields, on a sqlite database and on a
# Berkeley DB hash file of the same headers; then, when the build has the Python module and
# python3-rpm is there, pkgpeek.installed() against python3-rpm's dbMatch()
# (bench/python_installed.py).
#
#   bench/rpmdb.sh BENCH_BUILD_DIR [runs, default 10]
#
# The database: the corpus packages that rpm installs (--justdb), their headers then copied
# under new record numbers until there are 3,680. Prints the median wall time of each
# program over the runs and its peak resident memory (GNU time). Needs rpm, python3 (sqlite3)
# and, for the Berkeley DB figures, python3-bsddb3.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
runs=${2:-10}
reader=$build/bench/rpmdb_read
scanner=$build/pkgpeek-scan
work=$(mktemp -d /tmp/pkgpeek-rpmdb-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

corpus=tests/data/packages
mapfile -t packages < <(awk -F'\t' 'NR > 1 && $12 == "yes" { print $1 }' $corpus/provenance.tsv |
                        grep -v -e drpm -e '\.src\.rpm$' -e '\.nosrc\.rpm$' | sed "s|^|$corpus/|")
rpm --dbpath "$work/base" --initdb
rpm --dbpath "$work/base" -i --justdb --nodeps --noscripts --nosignature --nodigest \
    --ignorearch --ignoreos --replacepkgs --force "${packages[@]}" 2>/dev/null
mkdir -p "$work/sqlite" "$work/bdb"
/usr/bin/python3 - "$work/base/rpmdb.sqlite" "$work/sqlite/rpmdb.sqlite" <<'PY'
import shutil, sqlite3, sys
shutil.copy(sys.argv[1], sys.argv[2])
c = sqlite3.connect(sys.argv[2])
blobs = [b for (b,) in c.execute("SELECT blob FROM Packages ORDER BY hnum")]
for i in range(3680 - len(blobs)):
    c.execute("INSERT INTO Packages (blob) VALUES (?)", (blobs[i % len(blobs)],))
c.commit()
c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
c.close()
PY
databases=(sqlite)
if /usr/bin/python3 tests/rpmdb/make_berkeley_db.py "$work/sqlite/rpmdb.sqlite" \
     "$work/bdb/Packages" little 4096 2>/dev/null; then
  databases+=(bdb)
fi
records=$(/usr/bin/python3 -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM Packages").fetchone()[0])' \
          "$work/sqlite/rpmdb.sqlite")
echo "records: $records; sqlite file: $(stat -c %s "$work/sqlite/rpmdb.sqlite") bytes"

qf='%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}|%{GROUP}|%{SIZE}|%{LICENSE}|%{SOURCERPM}|%{BUILDTIME}|%{BUILDHOST}|%{PACKAGER}|%{VENDOR}|%{URL}|%{SUMMARY}|%{DESCRIPTION}\n'

# The median wall time in ms of running the command `runs` times, its output to /dev/null;
# bash's own clock (EPOCHREALTIME), so that no process is started around the command.
median() {
  local times=() start end
  for ((i = 0; i < runs; i++)); do
    start=${EPOCHREALTIME/./}
    "$@" >/dev/null 2>&1 || true
    end=${EPOCHREALTIME/./}
    times+=($((end - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] / 1000 }'
}
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

printf '| database | program | median ms | peak RSS KiB |\n|---|---|---|---|\n'
for db in "${databases[@]}"; do
  rpmOptions=(--dbpath "$work/$db")
  [ "$db" = bdb ] && rpmOptions+=(--define '_db_backend bdb_ro')
  rpmCommand=(rpm "${rpmOptions[@]}" -qa --qf "$qf")
  printf '| %s | rpmdb_read | %s | %s |\n' "$db" "$(median "$reader" "$work/$db")" \
         "$(peak "$reader" "$work/$db")"
  for jobs in 1 2; do
    scanCommand=("$scanner" -j "$jobs" --no-progress --installed="$work/$db")
    printf '| %s | pkgpeek-scan -j %s --installed | %s | %s |\n' "$db" "$jobs" \
           "$(median "${scanCommand[@]}")" "$(peak "${scanCommand[@]}")"
  done
  printf '| %s | rpm -qa --qf | %s | %s |\n' "$db" "$(median "${rpmCommand[@]}")" \
         "$(peak "${rpmCommand[@]}")"
done

if [ -d "$build/python/pkgpeek" ] && /usr/bin/python3 -c 'import rpm' 2>/dev/null; then
  for db in "${databases[@]}"; do
    echo
    backend=sqlite
    [ "$db" = bdb ] && backend=bdb
    PYTHONPATH=$build/python /usr/bin/python3 bench/python_installed.py "$work/$db" \
      --backend "$backend" --rounds "$runs"
  done
fi
