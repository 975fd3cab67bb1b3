"""pkgpeek.scan: pkgpeek-scan's inputs and results in input order, threads that stop, the GIL."""

from __future__ import annotations

import os
import pathlib
import threading
import time

import pytest

import pkgpeek
from conftest import PACKAGES


def scan_threads() -> int:
    """The threads of this process, as the system counts them."""
    return len(os.listdir("/proc/self/task"))


def read_or_error(path: str) -> object:
    try:
        return pkgpeek.read(path)
    except pkgpeek.PackageError as error:
        return (error.kind, error.text)
    except OSError as error:
        return ("system", error.errno)


def as_comparable(result: object) -> object:
    if isinstance(result, pkgpeek.PackageError):
        return (result.kind, result.text)
    if isinstance(result, OSError):
        return ("system", result.errno)
    return result


@pytest.mark.parametrize("jobs", [1, 3])
def test_results_in_input_order_equal_reads(fixture_dir: pathlib.Path, jobs: int) -> None:
    # Files and directories, failures among them, each file more than once.
    inputs = [str(fixture_dir), str(PACKAGES / "dnf"), str(fixture_dir / "missing.rpm")]
    inputs += sorted(str(p) for p in fixture_dir.glob("*.rpm"))
    results = list(pkgpeek.scan(inputs, jobs=jobs))
    walked = sorted(str(p) for p in fixture_dir.glob("*.rpm"))
    dnf = sorted(str(p) for p in (PACKAGES / "dnf").rglob("*.rpm"))
    expected_paths = walked + dnf + [inputs[2]] + walked
    assert [path for path, _ in results] == expected_paths
    for path, result in results:
        assert as_comparable(result) == read_or_error(path), path


def test_a_single_path_and_path_forms(fixture_dir: pathlib.Path) -> None:
    path = fixture_dir / "bare.rpm"
    expected = [(str(path), pkgpeek.read(path))]
    assert list(pkgpeek.scan(path)) == expected
    assert list(pkgpeek.scan([os.fsencode(path)])) == expected
    assert list(pkgpeek.scan(str(path))) == expected
    assert list(pkgpeek.scan([])) == []


def test_failures_are_what_read_raises(fixture_dir: pathlib.Path) -> None:
    missing_path = str(fixture_dir / "missing.rpm")
    (_, missing), (_, empty), (_, truncated) = pkgpeek.scan(
        [missing_path, "", fixture_dir / "truncated.rpm"]
    )
    for path, result in ((missing_path, missing), ("", empty)):
        assert type(result) is FileNotFoundError
        with pytest.raises(FileNotFoundError) as raised:
            pkgpeek.read(path)
        assert (result.errno, result.strerror, result.filename) == (
            raised.value.errno,
            raised.value.strerror,
            raised.value.filename,
        )
    assert (truncated.kind, truncated.errno) == ("truncated", None)


def test_an_unreadable_directory_is_a_permission_error(tmp_path: pathlib.Path) -> None:
    if os.geteuid() == 0:
        pytest.skip("root reads every directory")
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0)
    try:
        [(path, result)] = list(pkgpeek.scan([tmp_path]))
    finally:
        locked.chmod(0o700)
    assert path == str(locked)
    assert type(result) is PermissionError
    assert (result.errno, result.filename) == (13, str(locked))


def test_breaking_out_stops_the_threads(fixture_dir: pathlib.Path) -> None:
    before = scan_threads()
    many = [str(fixture_dir / "bare.rpm")] * 50000
    for _ in pkgpeek.scan(many, jobs=4):
        assert scan_threads() >= before + 4
        break
    assert scan_threads() == before
    with pkgpeek.scan(many, jobs=2) as results:
        next(results)
    assert scan_threads() == before
    assert list(results) == []


@pytest.mark.parametrize("jobs", [0, -1, 1025, "2"])
def test_jobs_out_of_range(jobs: object) -> None:
    with pytest.raises((ValueError, TypeError)):
        pkgpeek.scan([], jobs=jobs)  # type: ignore[arg-type]


def test_other_python_threads_run_while_scan_waits(fixture_dir: pathlib.Path) -> None:
    # A FIFO given as a package path blocks its worker in open() until a writer comes; the
    # writer is a Python thread, which can only run while the scan's wait lets go of the GIL.
    fifo = fixture_dir / "slow.rpm"
    os.mkfifo(fifo)
    data = (fixture_dir / "bare.rpm").read_bytes()
    ticks = []

    def writer() -> None:
        for _ in range(5):
            ticks.append(time.monotonic())
            time.sleep(0.02)
        with open(fifo, "wb") as pipe:
            pipe.write(data)

    thread = threading.Thread(target=writer)
    thread.start()
    [(path, result)] = list(pkgpeek.scan([fifo], jobs=1))
    thread.join()
    assert len(ticks) == 5
    assert result == pkgpeek.read(fixture_dir / "bare.rpm")
