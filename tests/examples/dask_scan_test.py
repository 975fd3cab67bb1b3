"""examples/dask_scan.py on a real Dask cluster: a LocalCluster of two worker processes on the
loopback interface, started and stopped here. Its lines must be those of one process's
pkgpeek.scan over the same paths, in the same order.

Run by ctest with PYTHONPATH naming the build's module; the workers inherit it."""

import json
import os
import pathlib
import runpy
import subprocess
import sys

import pytest

distributed = pytest.importorskip(
    "dask.distributed", reason="Dask is not installed (Debian python3-distributed)")
import pkgpeek  # noqa: E402  (after the skip: without Dask nothing here runs)

SOURCE = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = SOURCE / "examples" / "dask_scan.py"
PACKAGES = SOURCE / "tests" / "data" / "packages"


def example_record():
    """The example's record function, from its file (run under its own name: main stays idle)."""
    return runpy.run_path(str(EXAMPLE), run_name="dask_scan")["record"]


@pytest.fixture(scope="module")
def scheduler():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        yield cluster.scheduler_address


def run_example(*arguments):
    return subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True,
                          text=True, errors="surrogateescape", timeout=240, check=False)


def test_cluster_reads_what_one_process_reads(scheduler, tmp_path):
    # Every file of the corpus (packages, damaged packages and files that are none), a path
    # that does not exist and a directory, which is one task of its own.
    files = sorted(str(path) for path in PACKAGES.rglob("*") if path.is_file())
    paths = files + [str(tmp_path / "missing.rpm"), str(PACKAGES / "koji")]
    listing = tmp_path / "paths"
    listing.write_text("".join(path + "\n" for path in paths[1:]), encoding="utf-8")

    # Parts of 64 paths: more parts than workers, so that both take several.
    finished = run_example("--scheduler", scheduler, "--part", "64", "--jobs", "2",
                           "--files-from", str(listing), paths[0])
    assert "Traceback" not in finished.stderr, finished.stderr
    lines = [json.loads(line) for line in finished.stdout.splitlines()]

    record = example_record()
    expected = [record(path, outcome) for path, outcome in pkgpeek.scan(paths)]
    assert len(lines) == len(expected)
    assert lines == expected
    assert any(line["error"] for line in lines) and any(line["result"] for line in lines)
    assert finished.returncode == 1  # some inputs are not packages


def test_all_read_exits_zero_and_bad_part_is_refused(scheduler):
    sample = str(SOURCE / "samples" / "pkgpeek-sample-1.0-1.noarch.rpm")
    finished = run_example("--scheduler", scheduler, sample, sample)
    assert finished.returncode == 0, finished.stderr
    assert [json.loads(line)["result"] for line in finished.stdout.splitlines()] == \
        [pkgpeek.read(sample)] * 2

    refused = run_example("--scheduler", scheduler, "--part", "0", sample)
    assert refused.returncode == 2 and "--part" in refused.stderr


def test_cluster_reads_a_repository_as_one_process_does(scheduler, tmp_path):
    # The repository tests' packages, index and nginx, when their tools are at hand.
    sys.path.insert(0, str(SOURCE / "tests" / "repo"))
    try:
        import repository_test
    except pytest.skip.Exception as skipped:
        pytest.skip(str(skipped))
    finally:
        sys.path.pop(0)
    packages, root, servers = repository_test.build_world(tmp_path)
    try:
        repository_test.make_repository((packages, root, servers), "cluster")
        url = servers.url("cluster")
        finished = run_example("--scheduler", scheduler, "--part", "1", "--repo", url)
        assert finished.returncode == 0, finished.stderr
        lines = [json.loads(line) for line in finished.stdout.splitlines()]
        record = example_record()
        assert lines == [record(path, outcome) for path, outcome in pkgpeek.repository(url)]
        # The workers asked for each package once, with the header's range.
        requests = [r for r in servers.requests("/cluster/") if r[0].endswith(".rpm")]
        assert len(requests) == 2 * len(lines)  # the cluster's and the one process's
    finally:
        servers.stop()
