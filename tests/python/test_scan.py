"""pkgpeek.scan: pkgpeek-scan's inputs and results in input order, threads that stop, the GIL."""

from __future__ import annotations

import functools
import http.server
import json
import os
import pathlib
import signal
import subprocess
import sys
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


@pytest.mark.parametrize(
    "jobs, error",
    [
        (0, ValueError),
        (-1, ValueError),
        (1025, ValueError),
        (2**70, ValueError),
        ("2", TypeError),
        (1.5, TypeError),
        (2.0, TypeError),
        (True, TypeError),
        (False, TypeError),
    ],
)
def test_jobs_must_be_a_positive_int(jobs: object, error: type[Exception]) -> None:
    with pytest.raises(error):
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


@pytest.mark.parametrize(
    "arguments",
    [{"jobs": True}, {"connections": 0}, {"connections": 1025}, {"timeout": 0}, {"timeout": "5"}],
)
def test_url_settings_out_of_range(arguments: dict[str, object]) -> None:
    with pytest.raises((ValueError, TypeError)):
        pkgpeek.scan([], **arguments)  # type: ignore[arg-type]


def run_python(code: str, timeout: float = 30) -> subprocess.CompletedProcess[str]:
    """Runs code in a fresh interpreter with this one's module path."""
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout
    )


def test_leaving_does_not_wait_on_a_named_pipe(
    fixture_dir: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    fifo = tmp_path / "unasked.rpm"
    os.mkfifo(fifo)
    code = f"""
import pkgpeek
for path, result in pkgpeek.scan([{str(fixture_dir / 'bare.rpm')!r}, {str(fifo)!r}], jobs=2):
    break
print("left")
"""
    finished = run_python(code, timeout=20)
    assert (finished.returncode, finished.stdout) == (0, "left\n"), finished.stderr


def test_interrupting_the_wait_for_a_named_pipe(tmp_path: pathlib.Path) -> None:
    fifo = tmp_path / "interrupted.rpm"
    os.mkfifo(fifo)
    code = f"""
import pkgpeek
print("waiting", flush=True)
list(pkgpeek.scan([{str(fifo)!r}]))
"""
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout is not None and child.stdout.readline() == "waiting\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        _, errors = child.communicate(timeout=20)
    finally:
        child.kill()
    assert child.returncode != 0
    assert "KeyboardInterrupt" in errors


def test_a_daemon_thread_in_a_scan_at_exit(
    fixture_dir: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    fifo = tmp_path / "held.rpm"
    os.mkfifo(fifo)
    code = f"""
import threading, time, pkgpeek
def endless():
    while True:
        for _ in pkgpeek.scan([{str(fixture_dir)!r}] * 20, jobs=2):
            pass
def held():
    list(pkgpeek.scan([{str(fifo)!r}]))
for target in (endless, held):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.3)
"""
    for _ in range(3):
        finished = run_python(code)
        assert finished.returncode == 0, finished.stderr


def test_a_child_forked_while_a_scan_is_open(fixture_dir: pathlib.Path) -> None:
    code = f"""
import os, sys, pkgpeek
scan = pkgpeek.scan([{str(fixture_dir / 'bare.rpm')!r}] * 2000, jobs=2)
next(scan)
child = os.fork()
if child == 0:
    try:
        next(scan)
    except RuntimeError:
        pass
    sys.exit(0)
_, status = os.waitpid(child, 0)
print(os.waitstatus_to_exitcode(status), sum(1 for _ in scan))
"""
    finished = run_python(code)
    assert (finished.returncode, finished.stdout) == (0, "0 1999\n"), finished.stderr


class _PackageHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


def test_urls_as_pkgpeek_scan_reads_them(fixture_dir: pathlib.Path) -> None:
    handler = functools.partial(_PackageHandler, directory=str(fixture_dir))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        base = f"http://user:secret@127.0.0.1:{server.server_address[1]}"
        shown = f"http://127.0.0.1:{server.server_address[1]}"
        urls = [f"{base}/bare.rpm", f"{base}/missing.rpm", f"{base}/truncated.rpm"]
        results = list(pkgpeek.scan(urls, connections=2, timeout=10))
    finally:
        server.shutdown()
        server.server_close()
    (good_path, good), (missing_path, missing), (_, truncated) = results
    if isinstance(good, pkgpeek.PackageError) and "remote reading is not built in" in good.text:
        pytest.skip("remote reading is not built in")
    assert (good_path, good) == (f"{shown}/bare.rpm", pkgpeek.read(fixture_dir / "bare.rpm"))
    assert missing_path == f"{shown}/missing.rpm"
    assert (missing.kind, missing.text) == ("remote", f"fetch {shown}/missing.rpm: HTTP status 404")
    with pytest.raises(pkgpeek.PackageError) as local:
        pkgpeek.read(fixture_dir / "truncated.rpm")
    assert (truncated.kind, truncated.text) == (local.value.kind, local.value.text)


def test_the_interpreters_limits_are_left_alone(fixture_dir: pathlib.Path) -> None:
    code = f"""
import resource, pkgpeek
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
before = resource.getrlimit(resource.RLIMIT_NOFILE)
list(pkgpeek.scan([{str(fixture_dir)!r}], jobs=2))
print(before == resource.getrlimit(resource.RLIMIT_NOFILE))
"""
    finished = run_python(code)
    assert (finished.returncode, finished.stdout) == (0, "True\n"), finished.stderr


SHARED_ITERATOR = """
import json, socket, sys, threading, pkgpeek
kind, location, fifo, package = sys.argv[1:]
if kind == "scan":
    iterator = pkgpeek.scan([location])
else:
    # The index waits on a server that takes the request for repomd.xml and does not answer.
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    iterator = pkgpeek.repository_index(f"http://127.0.0.1:{port}/repository")
outcomes, refused = [], threading.Semaphore(0)
def take():
    try:
        outcomes.append(list(next(iterator)))
    except RuntimeError as error:
        outcomes.append(str(error))
        refused.release()
    except pkgpeek.PackageError as error:
        outcomes.append([error.kind, error.text])
threads = [threading.Thread(target=take) for _ in range(3)]
for thread in threads:
    thread.start()
refused.acquire()
refused.acquire()
try:
    # A scan's close(); the index has none, its __next__ stands in.
    getattr(iterator, "close", iterator.__next__)()
    meanwhile = "done"
except RuntimeError as error:
    meanwhile = str(error)
if kind == "scan":
    with open(fifo, "wb") as pipe:
        pipe.write(open(package, "rb").read())
else:
    connection, _ = listener.accept()
    connection.recv(65536)
    connection.sendall(b"HTTP/1.1 404 Not Found\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n")
    connection.close()
for thread in threads:
    thread.join()
refusals = [outcome for outcome in outcomes if isinstance(outcome, str)]
taken = [outcome for outcome in outcomes if not isinstance(outcome, str)]
print(json.dumps([refusals, meanwhile, taken]))
print(next(iterator, "end"))
"""


@pytest.mark.parametrize("kind", ["scan", "repository_index"])
def test_an_iterator_shared_by_threads_refuses_all_but_one(
    fixture_dir: pathlib.Path, tmp_path: pathlib.Path, kind: str
) -> None:
    # The first caller waits inside the iterator: a scan on a named pipe without a writer, an
    # index on a server that has not answered yet; the other two threads, and close()
    # meanwhile, are refused at once; the first gets its item once the pipe is written or the
    # server answers, and the iterator goes on for whichever thread calls it next.
    if kind == "repository_index":
        with pytest.raises(pkgpeek.PackageError) as probe:
            list(pkgpeek.repository_index("http://127.0.0.1:1/repository", timeout=5))
        if "not built in" in probe.value.text:
            pytest.skip("remote reading is not built in")
    fifo = location = tmp_path / "shared.rpm"
    package = str(fixture_dir / "bare.rpm")
    expected: list[object] = [str(fifo), pkgpeek.read(package)]
    os.mkfifo(fifo)
    finished = subprocess.run(
        [sys.executable, "-c", SHARED_ITERATOR, kind, str(location), str(fifo), package],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert finished.returncode == 0, finished.stderr
    line, end = finished.stdout.splitlines()
    refusals, meanwhile, taken = json.loads(line)
    name = "ScanIterator" if kind == "scan" else "RepositoryIndex"
    refusal = (
        f"{name} already in use by another call: one iterator cannot serve two threads at once"
    )
    assert (refusals, meanwhile) == ([refusal, refusal], refusal)
    if kind == "scan":
        assert taken == [expected]
    else:
        assert [outcome[0] for outcome in taken] == ["repository"]
    assert end == "end"
