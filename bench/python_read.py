#!/usr/bin/python3
"""The Python module against the distribution's python3-rpm and against pkgpeek-scan.

    PYTHONPATH=BUILD/python /usr/bin/python3 bench/python_read.py \\
        --scan BUILD/pkgpeek-scan [--copies 24] [--rounds 5] [--large DIR]

Three comparisons, timed inside this one Python process with time.perf_counter, each the
best of --rounds rounds, the two sides of a comparison alternating round by round:

1. per package, on tests/data/packages copied --copies times into a scratch directory (only
   the files that pkgpeek reads): pkgpeek.read(path) against python3-rpm, which opens the
   file, reads its header with rpm.TransactionSet().hdrFromFdno with digest and signature
   checks off, and takes the fifteen tags of pkgpeek's document from it;
2. the same on the packages in --large whose main header is 1 MiB or more
   (bench/large_header_packages.sh builds such packages from real trees), and, as the bound
   of any reader that checks every byte of a header, a third side that only reads each
   file's lead and header structures into one reused buffer (os.preadv) and looks at nothing;
3. pkgpeek.scan(paths, jobs=2), all its results taken, against a pkgpeek-scan -j 2 process
   reading the same list (-T) with its output discarded.

Prints a Markdown table with the figures and the ratios, and the targets.
"""

import argparse
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import pkgpeek
import rpm

SOURCE = pathlib.Path(__file__).resolve().parents[1]
PACKAGES = SOURCE / "tests" / "data" / "packages"
# The tags of pkgpeek's document, in its key order.
TAGS = [rpm.RPMTAG_ARCH, rpm.RPMTAG_BUILDTIME, rpm.RPMTAG_BUILDHOST, rpm.RPMTAG_DESCRIPTION,
        rpm.RPMTAG_GROUP, rpm.RPMTAG_LICENSE, rpm.RPMTAG_NAME, rpm.RPMTAG_PACKAGER,
        rpm.RPMTAG_RELEASE, rpm.RPMTAG_SIZE, rpm.RPMTAG_SOURCERPM, rpm.RPMTAG_SUMMARY,
        rpm.RPMTAG_URL, rpm.RPMTAG_VENDOR, rpm.RPMTAG_VERSION]
LARGE_HEADER = 1 << 20


def rpm_transaction_set():
    rpm.setVerbosity(rpm.RPMLOG_ERR)  # no warning for each version 3 package
    ts = rpm.TransactionSet()
    ts.setVSFlags(rpm.RPMVSF_MASK_NODIGESTS | rpm.RPMVSF_MASK_NOSIGNATURES)
    return ts


def read_with_rpm(ts, paths):
    """python3-rpm over every path; returns the number of failures."""
    failures = 0
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            header = ts.hdrFromFdno(fd)
            [header[tag] for tag in TAGS]
        except rpm.error:
            failures += 1
        finally:
            os.close(fd)
    return failures


def read_with_pkgpeek(paths):
    """pkgpeek.read over every path; returns the number of failures."""
    failures = 0
    read = pkgpeek.read
    for path in paths:
        try:
            read(path)
        except pkgpeek.PackageError:
            failures += 1
    return failures


def header_layout(path):
    """Where the main header structure starts (after the 96-byte lead and the signature
    structure, padded to 8 bytes) and its bytes: a 16-byte intro, 16 bytes per index entry,
    the store."""
    with open(path, "rb") as stream:
        stream.seek(96)
        entries, store = struct.unpack(">8xII", stream.read(16))
        start = 96 + (16 + 16 * entries + store + 7) // 8 * 8
        stream.seek(start)
        entries, store = struct.unpack(">8xII", stream.read(16))
    return start, 16 + 16 * entries + store


def main_header_bytes(path):
    """Bytes of the main header structure."""
    return header_layout(path)[1]


def header_extent(path):
    """Bytes from the start of the file to the end of its main header structure."""
    return sum(header_layout(path))


def read_bytes_only(paths, extents, buffer):
    """The copy that a reader checking every header byte cannot avoid: each file's lead and
    header structures read into one reused buffer, nothing looked at."""
    view = memoryview(buffer)
    for path, extent in zip(paths, extents):
        fd = os.open(path, os.O_RDONLY)
        try:
            os.preadv(fd, [view[:extent]], 0)
        finally:
            os.close(fd)
    return 0


def best_of(rounds, sides):
    """Runs each (name, function) once per round, alternating; best seconds and the last
    result of each."""
    best = {name: float("inf") for name, _ in sides}
    results = {}
    for _ in range(rounds):
        for name, function in sides:
            start = time.perf_counter()
            results[name] = function()
            best[name] = min(best[name], time.perf_counter() - start)
    return best, results


def corpus_copies(work, copies):
    """The files of tests/data/packages that pkgpeek reads, copied `copies` times."""
    readable = []
    for path in sorted(PACKAGES.rglob("*")):
        if path.is_file():
            try:
                pkgpeek.read(path)
                readable.append(path)
            except (pkgpeek.PackageError, OSError):
                pass
    paths = []
    for copy in range(copies):
        target = work / f"copy{copy:03}"
        target.mkdir()
        for number, path in enumerate(readable):
            name = target / f"{number:04}.rpm"
            shutil.copyfile(path, name)
            paths.append(str(name))
    return len(readable), paths


def compare_reads(label, paths, rounds, table, bytes_only=False):
    ts = rpm_transaction_set()
    sides = [("pkgpeek.read", lambda: read_with_pkgpeek(paths)),
             ("python3-rpm", lambda: read_with_rpm(ts, paths))]
    if bytes_only:
        extents = [header_extent(path) for path in paths]
        buffer = bytearray(max(extents))
        sides.append(("bytes only", lambda: read_bytes_only(paths, extents, buffer)))
    best, failures = best_of(rounds, sides)
    rates = {name: len(paths) / seconds for name, seconds in best.items()}
    table.append(f"| {label} | {len(paths):,} | {rates['pkgpeek.read']:,.0f} "
                 f"({failures['pkgpeek.read']} failed) | {rates['python3-rpm']:,.0f} "
                 f"({failures['python3-rpm']} failed) | "
                 f"{rates['pkgpeek.read'] / rates['python3-rpm']:.2f} |")
    if bytes_only:
        table.append(f"| the same, lead and headers only read (os.preadv), in place of "
                     f"pkgpeek.read | {len(paths):,} | {rates['bytes only']:,.0f} | "
                     f"{rates['python3-rpm']:,.0f} | "
                     f"{rates['bytes only'] / rates['python3-rpm']:.2f} |")


def compare_scans(scan_program, paths, work, rounds):
    listing = work / "paths"
    listing.write_text("".join(path + "\n" for path in paths), encoding="utf-8")

    def module():
        return sum(1 for _ in pkgpeek.scan(paths, jobs=2))

    def program():
        subprocess.run([scan_program, "-j", "2", "--no-progress", "-T", str(listing)],
                       stdout=subprocess.DEVNULL, check=True)
        return len(paths)

    best, _ = best_of(rounds, [("pkgpeek.scan", module), ("pkgpeek-scan", program)])
    rates = {name: len(paths) / seconds for name, seconds in best.items()}
    return (f"| {len(paths):,} | {rates['pkgpeek.scan']:,.0f} | {rates['pkgpeek-scan']:,.0f} | "
            f"{rates['pkgpeek.scan'] / rates['pkgpeek-scan']:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scan", required=True, help="the pkgpeek-scan program")
    parser.add_argument("--copies", type=int, default=24)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--large", help="a directory of packages with large headers")
    options = parser.parse_args()

    print(f"pkgpeek {pkgpeek.__version__} from {pathlib.Path(pkgpeek.__file__).parent}, "
          f"rpm {rpm.__version__}, Python {sys.version.split()[0]}, "
          f"load {os.getloadavg()[0]:.2f}")
    table = ["| packages | files | pkgpeek.read, packages/s | python3-rpm, packages/s | "
             "ratio |", "|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory(prefix="pkgpeek-bench-") as scratch:
        work = pathlib.Path(scratch)
        readable, paths = corpus_copies(work, options.copies)
        compare_reads(f"tests/data/packages ({readable} read) x {options.copies}", paths,
                      options.rounds, table)
        if options.large:
            large = [str(path) for path in sorted(pathlib.Path(options.large).glob("*.rpm"))
                     if main_header_bytes(path) >= LARGE_HEADER]
            sizes = sorted(main_header_bytes(path) for path in large)
            if large:
                compare_reads(f"headers of {sizes[0] / 2**20:.1f} to {sizes[-1] / 2**20:.1f} "
                              "MiB", large, options.rounds * 10, table, bytes_only=True)
        scan_row = compare_scans(options.scan, paths, work, options.rounds)
    print("\n".join(table))
    print()
    print("| files | pkgpeek.scan(jobs=2), packages/s | pkgpeek-scan -j 2, packages/s | ratio |")
    print("|---|---|---|---|")
    print(scan_row)
    print(f"\nload {os.getloadavg()[0]:.2f}; targets: read >= 2 x python3-rpm on "
          "tests/data/packages, >= 8 x on headers of 1 MiB or more; scan >= 0.7 x pkgpeek-scan")


if __name__ == "__main__":
    main()
