#!/usr/bin/python3
"""pkgpeek.installed() against python3-rpm's dbMatch() over the same database.

    PYTHONPATH=BUILD/python /usr/bin/python3 bench/python_installed.py DBPATH \\
        [--backend sqlite|bdb] [--rounds 11] [--jobs 2]

DBPATH is a database directory (rpmdb.sqlite, or with --backend bdb a Berkeley DB Packages
file), as bench/rpmdb.sh makes them. Each round takes every record's fifteen fields of
pkgpeek's document once per side, the two sides alternating round by round and timed inside
this one process with time.perf_counter:

- pkgpeek: every (path, dict) of pkgpeek.installed(DBPATH, jobs=N);
- python3-rpm: rpm.TransactionSet() with _dbpath set to DBPATH (and _db_backend bdb_ro for
  Berkeley DB), setVSFlags(-1) so that no digest or signature is checked, and the fifteen
  tags taken from each header of dbMatch().

Prints the records each side saw, the best and the median of the rounds, and the ratio of
the medians.
"""

import argparse
import statistics
import sys
import time

import pkgpeek
import rpm

# The tags of pkgpeek's document, in its key order.
TAGS = [rpm.RPMTAG_ARCH, rpm.RPMTAG_BUILDTIME, rpm.RPMTAG_BUILDHOST, rpm.RPMTAG_DESCRIPTION,
        rpm.RPMTAG_GROUP, rpm.RPMTAG_LICENSE, rpm.RPMTAG_NAME, rpm.RPMTAG_PACKAGER,
        rpm.RPMTAG_RELEASE, rpm.RPMTAG_SIZE, rpm.RPMTAG_SOURCERPM, rpm.RPMTAG_SUMMARY,
        rpm.RPMTAG_URL, rpm.RPMTAG_VENDOR, rpm.RPMTAG_VERSION]


def with_pkgpeek(dbpath: str, jobs: int) -> int:
    records = 0
    for _path, result in pkgpeek.installed(dbpath, jobs=jobs):
        if isinstance(result, dict):
            records += 1
    return records


def with_rpm(dbpath: str) -> int:
    ts = rpm.TransactionSet()
    ts.setVSFlags(-1)
    records = 0
    for header in ts.dbMatch():
        [header[tag] for tag in TAGS]
        records += 1
    ts.closeDB()
    return records


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("dbpath")
    parser.add_argument("--backend", choices=["sqlite", "bdb"], default="sqlite")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--jobs", type=int, default=2)
    options = parser.parse_args()
    rpm.setVerbosity(rpm.RPMLOG_CRIT)  # no "skipping h#" line per header it cannot verify
    rpm.addMacro("_dbpath", options.dbpath)
    if options.backend == "bdb":
        rpm.addMacro("_db_backend", "bdb_ro")

    sides = {
        "pkgpeek.installed": lambda: with_pkgpeek(options.dbpath, options.jobs),
        "python3-rpm dbMatch": lambda: with_rpm(options.dbpath),
    }
    times = {name: [] for name in sides}
    records = {}
    for _ in range(options.rounds):
        for name, side in sides.items():
            start = time.perf_counter()
            records[name] = side()
            times[name].append(time.perf_counter() - start)

    print(f"| {options.backend} | side | records | best ms | median ms |")
    print("|---|---|---|---|---|")
    for name in sides:
        print(f"| {options.backend} | {name} | {records[name]} | {min(times[name]) * 1000:.1f} |"
              f" {statistics.median(times[name]) * 1000:.1f} |")
    ratio = statistics.median(times["python3-rpm dbMatch"]) / statistics.median(
        times["pkgpeek.installed"])
    print(f"\npython3-rpm / pkgpeek.installed (medians): {ratio:.1f} (target >= 3)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
