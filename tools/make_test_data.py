#!/usr/bin/env python3
"""Makes and checks the project's own test data under tests/data/.

  tools/make_test_data.py packages [--corpus DIR]
      Rewrites tests/data/packages/ from the corpus of real packages (default
      ../shared/corpus): every package cut right after its header section, files whose
      header section does not end inside them kept whole, rpm-qf.tsv (what rpm printed for
      each file) copied as it is, and provenance.tsv (where each file comes from).

  tools/make_test_data.py zones [--zoneinfo DIR]
      Copies the zone files listed in ZONES from the system's zone directory (default
      /usr/share/zoneinfo) to tests/data/zoneinfo/, under the same names, links resolved.

  tools/make_test_data.py verify --pkgpeek BINARY [--corpus DIR]
      Checks the committed data: each kept file is the start of its original (or all of it)
      with the recorded sizes and digest, and the tool prints the same bytes, error texts
      included, for the kept file as for the original; every row of
      tests/data/zoneinfo/instants.tsv agrees with Python's zoneinfo and with the C library
      reading the checked-in file, and its text with the offset. Exit status 1 on any
      difference.

The tool reads a package's 96-byte lead and two header structures, nothing after them: per
structure a 16-byte record (index count and store length, big-endian, at bytes 8 and 12),
the index (16 bytes per entry), the store, and after a store whose length is not a multiple
of 8 the padding up to the next multiple. A package cut after the second structure's padding
therefore gives the tool the same bytes it would read from the whole file.

Tests use only tests/data/; the corpus is needed only to regenerate or verify it.
"""

import argparse
import calendar
import datetime
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import time
import zoneinfo

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PACKAGES = os.path.join(ROOT, "tests", "data", "packages")
ZONES_DIR = os.path.join(ROOT, "tests", "data", "zoneinfo")
DEFAULT_CORPUS = os.path.join(ROOT, "..", "shared", "corpus")

# The zone files the tests read, by their names under the zone directory.
ZONES = [
    "UTC",
    "Europe/Berlin",
    "America/New_York",
    "Australia/Lord_Howe",  # daylight saving time of 30 minutes
    "Asia/Kathmandu",  # +05:45
    "Asia/Kolkata",  # offsets before 1901 that only the 64-bit data block holds
    "Asia/Tokyo",
    "Pacific/Apia",  # crossed the date line at the end of 2011
    "right/Europe/Berlin",  # leap-second records
]

# The corpus records no licences. These are the source projects' licences as generally
# known, not checked against the commits the files were taken from; "unknown" where not even
# that is at hand. See tests/data/packages/README.md.
PROJECT_LICENCES = {
    "devzero2000/RPM5": "unknown",
    "koji-project/koji": "LGPL-2.1",
    "openSUSE/libzypp": "GPL-2.0-or-later",
    "pulp/pulp_rpm": "GPL-2.0-or-later",
    "rpm-rs/rpm": "MIT OR Apache-2.0",
    "rpm-software-management/createrepo_c": "GPL-2.0-or-later",
    "rpm-software-management/dnf": "GPL-2.0-or-later",
    "rpm-software-management/drpm": "LGPL-3.0-or-later",
    "rpm-software-management/libdnf": "LGPL-2.1-or-later",
    "rpm-software-management/librepo": "LGPL-2.1-or-later",
    "rpm-software-management/mock": "GPL-2.0-or-later",
    "rpm-software-management/rpm": "GPL-2.0-or-later",
    "rpm-software-management/rpmlint": "GPL-2.0-or-later",
    "spacewalkproject/spacewalk": "GPL-2.0",
    "srossross/rpmfile": "MIT",
}
LICENCE_BASIS = "not recorded in the corpus; project licence as generally known, unverified"

PROVENANCE_COLUMNS = [
    "path",
    "source_repo",
    "commit",
    "origin",
    "repo_path",
    "licence",
    "licence_basis",
    "original_bytes",
    "original_sha256",
    "kept",
    "kept_bytes",
    "rpm_readable",
    "main_header_bytes",
    "notable_features",
]


def read_table(path):
    """The rows of a tab-separated table with a line of column names, as dictionaries."""
    with open(path, encoding="utf-8", newline="\n") as f:
        lines = f.read().split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[1:] if line]


def write_table(path, columns, rows):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for fields in [columns] + [[str(row[c]) for c in columns] for row in rows]:
            if any("\t" in field or "\n" in field for field in fields):
                sys.exit(f"{path}: a field holds a tab or a line feed: {fields}")
            f.write("\t".join(fields) + "\n")


def header_section_end(data):
    """The length of the lead and both header structures with their padding, or None when
    the file ends before that."""
    at = 96
    for _ in range(2):
        if at + 16 > len(data):
            return None
        entries, store = struct.unpack(">II", data[at + 8:at + 16])
        at += 16 + 16 * entries + store + (8 - store % 8) % 8
    return at if at <= len(data) else None


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_packages(corpus):
    manifest = read_table(os.path.join(corpus, "MANIFEST.tsv"))
    if os.path.isdir(PACKAGES):
        shutil.rmtree(PACKAGES)
    os.makedirs(PACKAGES)
    rows = []
    total = 0
    for entry in manifest:
        path = entry["path"]
        with open(os.path.join(corpus, path), "rb") as f:
            data = f.read()
        if sha256(data) != entry["sha256"] or len(data) != int(entry["bytes"]):
            sys.exit(f"{path}: size or digest differs from MANIFEST.tsv")
        end = header_section_end(data)
        kept = data if end is None else data[:end]
        target = os.path.join(PACKAGES, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(kept)
        total += len(kept)
        rows.append({
            "path": path,
            "source_repo": entry["source_repo"],
            "commit": entry["commit"],
            "origin": entry["origin"],
            "repo_path": entry["repo_path"],
            "licence": PROJECT_LICENCES.get(entry["source_repo"], "unknown"),
            "licence_basis": LICENCE_BASIS,
            "original_bytes": len(data),
            "original_sha256": entry["sha256"],
            "kept": "whole" if end is None else "cut",
            "kept_bytes": len(kept),
            "rpm_readable": entry["rpm_readable"],
            "main_header_bytes": entry["main_header_bytes"],
            "notable_features": entry["notable_features"],
        })
    write_table(os.path.join(PACKAGES, "provenance.tsv"), PROVENANCE_COLUMNS, rows)
    shutil.copyfile(os.path.join(corpus, "rpm-qf.tsv"), os.path.join(PACKAGES, "rpm-qf.tsv"))
    whole = sum(1 for r in rows if r["kept"] == "whole")
    print(f"{len(rows)} files ({whole} kept whole), {total} bytes in {PACKAGES}")


def make_zones(zoneinfo_dir):
    for name in ZONES:
        target = os.path.join(ZONES_DIR, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.realpath(os.path.join(zoneinfo_dir, name)), target)
        os.chmod(target, 0o644)
    print(f"{len(ZONES)} zone files in {ZONES_DIR}")


def run_tool(pkgpeek, directory, path):
    done = subprocess.run([pkgpeek, path], cwd=directory, env={"TZ": "UTC"},
                          capture_output=True, check=False)
    return done.returncode, done.stdout, done.stderr


def verify_packages(pkgpeek, corpus):
    failures = 0
    rows = read_table(os.path.join(PACKAGES, "provenance.tsv"))
    expected = {r["path"] for r in read_table(os.path.join(PACKAGES, "rpm-qf.tsv"))}
    if expected != {r["path"] for r in rows}:
        print("rpm-qf.tsv and provenance.tsv list different files")
        failures += 1
    for row in rows:
        path = row["path"]
        with open(os.path.join(PACKAGES, path), "rb") as f:
            kept = f.read()
        with open(os.path.join(corpus, path), "rb") as f:
            original = f.read()
        problems = []
        if sha256(original) != row["original_sha256"]:
            problems.append("original's digest differs")
        if len(kept) != int(row["kept_bytes"]) or not original.startswith(kept):
            problems.append("kept file is not the recorded start of the original")
        whole = header_section_end(original) is None
        if (row["kept"] == "whole") != whole or (whole and kept != original):
            problems.append("kept file is cut where it should be whole, or the reverse")
        if run_tool(pkgpeek, PACKAGES, path) != run_tool(pkgpeek, corpus, path):
            problems.append("the tool prints differently for the kept file")
        for problem in problems:
            print(f"{path}: {problem}")
        failures += len(problems)
    print(f"packages: {len(rows)} files checked against {corpus}, {failures} differences")
    return failures


def rfc3339(instant, offset):
    """The text pkgpeek writes for a build time at a zone offset: the local clock (offset
    seconds included), then Z for offset 0, else the offset's whole minutes, truncated."""
    clock = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=instant + offset)
    text = clock.strftime("%Y-%m-%dT%H:%M:%S")
    if offset == 0:
        return text + "Z"
    minutes = abs(offset) // 60
    sign = "-" if offset < 0 and minutes > 0 else "+"
    return f"{text}{sign}{minutes // 60:02d}:{minutes % 60:02d}"


def libc_offset(path, instant):
    saved = os.environ.get("TZ")
    os.environ["TZ"] = ":" + path
    time.tzset()
    try:
        return time.localtime(instant).tm_gmtoff
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()


def verify_zones():
    failures = 0
    rows = read_table(os.path.join(ZONES_DIR, "instants.tsv"))
    for row in rows:
        path = os.path.join(ZONES_DIR, row["zone"])
        instant, offset = int(row["instant"]), int(row["offset"])
        with open(path, "rb") as f:
            zone = zoneinfo.ZoneInfo.from_file(f)
        moment = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + \
            datetime.timedelta(seconds=instant)
        answers = {
            "zoneinfo": int(zone.utcoffset(moment.astimezone(zone)).total_seconds()),
            "C library": libc_offset(path, instant),
        }
        for source, answer in answers.items():
            if answer != offset:
                print(f"{row['zone']} at {instant}: {source} gives {answer}, table {offset}")
                failures += 1
        if rfc3339(instant, offset) != row["text"]:
            print(f"{row['zone']} at {instant}: text {rfc3339(instant, offset)}, "
                  f"table {row['text']}")
            failures += 1
    print(f"zones: {len(rows)} rows checked, {failures} differences")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    packages = commands.add_parser("packages")
    packages.add_argument("--corpus", default=DEFAULT_CORPUS)
    zones = commands.add_parser("zones")
    zones.add_argument("--zoneinfo", default="/usr/share/zoneinfo")
    verify = commands.add_parser("verify")
    verify.add_argument("--pkgpeek", required=True)
    verify.add_argument("--corpus", default=DEFAULT_CORPUS)
    args = parser.parse_args()

    if args.command == "packages":
        make_packages(args.corpus)
    elif args.command == "zones":
        make_zones(args.zoneinfo)
    else:
        pkgpeek = os.path.abspath(args.pkgpeek)
        failures = verify_packages(pkgpeek, os.path.abspath(args.corpus)) + verify_zones()
        sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
