"""Hostile packages and long runs: only the documented errors, no crash, no leak."""

from __future__ import annotations

import os
import pathlib
import random

import pytest

import pkgpeek
from conftest import ROOT

SAMPLE = ROOT / "samples" / "pkgpeek-sample-1.0-1.noarch.rpm"
REGRESSIONS = ROOT / "fuzz" / "regressions" / "package_reader"


def walk_everything(source: object) -> None:
    """Opens source (a path or bytes) and touches every value; only PackageError may come out."""
    try:
        if isinstance(source, pathlib.Path):
            package = pkgpeek.open(source)
        else:
            package = pkgpeek.from_bytes(source)  # type: ignore[arg-type]
    except pkgpeek.PackageError as error:
        assert error.kind in {"truncated", "malformed", "limit_exceeded"}, error
        return
    for section in (package.header, package.signature):
        for entry in section:
            assert entry.count >= 0
    package.metadata
    package.epoch, package.installed_size


def hostile_files(fixture_dir: pathlib.Path) -> list[pathlib.Path]:
    return sorted(REGRESSIONS.glob("*")) + sorted(fixture_dir.glob("*.rpm"))


def test_hostile_files(fixture_dir: pathlib.Path) -> None:
    files = hostile_files(fixture_dir)
    assert len(files) > 10
    for path in files:
        walk_everything(path)
        walk_everything(path.read_bytes())
    for path, result in pkgpeek.scan(files, jobs=2):
        assert isinstance(result, (dict, pkgpeek.PackageError)), path


def test_every_truncation_and_random_damage() -> None:
    image = SAMPLE.read_bytes()
    header_end = min(len(image), 4096)
    for length in range(header_end):
        walk_everything(image[:length])
    damage = random.Random(20)
    for _ in range(3000):
        damaged = bytearray(image)
        for _ in range(damage.randint(1, 4)):
            damaged[damage.randrange(header_end)] = damage.randrange(256)
        walk_everything(damaged)


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_repeated_reads_keep_memory_flat(fixture_dir: pathlib.Path) -> None:
    path = str(fixture_dir / "not-utf8.rpm")
    broken = str(fixture_dir / "truncated.rpm")

    def work(reads: int) -> None:
        for _ in range(reads):
            pkgpeek.read(path)
        # The other paths less often: a leak there shows in fewer rounds.
        for _ in range(reads // 50):
            list(pkgpeek.open(path).header)
            with pytest.raises(pkgpeek.PackageError):
                pkgpeek.read(broken)
            with pytest.raises(FileNotFoundError):
                pkgpeek.read(path + ".missing")
        for _ in pkgpeek.scan([path] * (reads // 50), jobs=2):
            pass

    work(5_000)  # settles the allocator's pools
    before = resident_bytes()
    work(100_000)
    grown = resident_bytes() - before
    assert grown < 2 << 20, f"resident memory grew by {grown} bytes"


def test_many_zones_keep_memory_flat(
    fixture_dir: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    path = str(fixture_dir / "odd-entries.rpm")
    values = [f"/no/such/zone/{i}" for i in range(20_000)]
    monkeypatch.setenv("TZ", "")
    # The C library keeps every value that TZ had: give it all of them before measuring.
    for value in values:
        os.environ["TZ"] = value
    pkgpeek.read(path)
    before = resident_bytes()
    for value in values:
        os.environ["TZ"] = value
        assert pkgpeek.read(path)["build_date"] == "2023-11-14T22:13:20Z"
    grown = resident_bytes() - before
    assert grown < 1 << 20, f"resident memory grew by {grown} bytes"
