"""pkgpeek.read: pkgpeek's result, its failures, and paths in every form."""

from __future__ import annotations

import errno
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time
import typing

import pytest

import pkgpeek
from conftest import PACKAGES, tool_documents, tool_error_text

KINDS = {"truncated", "malformed", "limit_exceeded", "out_of_memory"}


def outcome(path: str) -> object:
    """read()'s dict, or the failure it raised as (kind, text)."""
    try:
        return pkgpeek.read(path)
    except pkgpeek.PackageError as error:
        return (error.kind, error.text)


def test_every_test_package_reads_as_the_tool_prints_it(zone: str) -> None:
    paths = sorted(str(p) for p in PACKAGES.rglob("*") if p.is_file())
    assert len(paths) > 800
    documents = tool_documents(paths, zone)
    mismatches = []
    for path in paths:
        document = documents[path]
        got = outcome(path)
        if document["error"] is None:
            expected: object = document["result"]
        else:
            assert isinstance(got, tuple), path
            assert got[0] in KINDS, path
            expected = (got[0], tool_error_text(document))
        if got != expected:
            mismatches.append(path)
    assert mismatches == []


def test_fixtures_read_as_the_tool_prints_them(fixture_dir: pathlib.Path, zone: str) -> None:
    paths = sorted(str(p) for p in fixture_dir.glob("*.rpm"))
    documents = tool_documents(paths, zone)
    for path in paths:
        document = documents[path]
        got = outcome(path)
        if document["error"] is None:
            assert got == document["result"], path
            assert list(got) == list(document["result"]), "keys in the line's order"
        else:
            assert got == (got[0], tool_error_text(document)), path


@pytest.mark.parametrize(
    "name, kind, text",
    [
        ("truncated.rpm", "truncated", "index section is incorrect length (v3.0)"),
        ("malformed.rpm", "malformed", "invalid RPM header descriptor (v3.0)"),
        ("limit-exceeded.rpm", "limit_exceeded", None),
        ("values-past-store.rpm", "malformed", None),
        ("claims-many-entries.rpm", "truncated", None),
    ],
)
def test_unreadable_packages_raise_package_error(
    fixture_dir: pathlib.Path, name: str, kind: str, text: str
) -> None:
    with pytest.raises(pkgpeek.PackageError) as raised:
        pkgpeek.read(fixture_dir / name)
    assert raised.value.kind == kind
    if text is not None:
        assert raised.value.text == text
    assert str(raised.value) == raised.value.text
    assert raised.value.errno is None


def test_texts_that_are_not_utf8_are_replaced_as_the_tool_does(fixture_dir: pathlib.Path) -> None:
    metadata = pkgpeek.read(fixture_dir / "not-utf8.rpm")
    assert metadata["name"] == "caf\ufffd"
    assert metadata["version"] == "1\ufffd\ufffd"
    assert metadata["release"] == "\ufffd\ufffd\ufffd"
    assert metadata["summary"] == "en \ufffd\nde \ufffd\ufffd\ufffd"
    assert metadata["group"] == ["A\ufffd", "\u00e9"]
    assert metadata["license"] == 'ok \u2028 line separator, <&> and "quotes"\t'


def test_a_build_date_the_tool_cannot_write(
    fixture_dir: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    tz = str(fixture_dir / "far-ahead.tzif")
    monkeypatch.setenv("TZ", tz)
    path = str(fixture_dir / "bare.rpm")
    assert pkgpeek.read(path)["build_date"] == "0001-01-01T00:00:00Z"  # no build time
    path = str(fixture_dir / "odd-entries.rpm")
    document = tool_documents([path], tz)[path]
    with pytest.raises(pkgpeek.PackageError) as raised:
        pkgpeek.read(path)
    assert raised.value.kind == "unconvertible"
    assert raised.value.text == tool_error_text(document)
    assert raised.value.text.endswith("timezone hour outside of range [0,23]")


def test_tz_is_read_at_each_call(fixture_dir: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    path = fixture_dir / "odd-entries.rpm"
    monkeypatch.setenv("TZ", "")
    assert pkgpeek.read(path)["build_date"] == "2023-11-14T22:13:20Z"
    monkeypatch.setenv("TZ", str(PACKAGES.parent / "zoneinfo" / "Asia" / "Tokyo"))
    assert pkgpeek.read(path)["build_date"] == "2023-11-15T07:13:20+09:00"
    monkeypatch.delenv("TZ")
    pkgpeek.read(path)  # /etc/localtime, or UTC without one


@pytest.mark.parametrize(
    "make_path",
    [str, os.fsencode, pathlib.Path],
    ids=["str", "bytes", "PathLike"],
)
def test_a_path_in_any_form(fixture_dir: pathlib.Path, make_path) -> None:
    expected = pkgpeek.read(str(fixture_dir / "odd-entries.rpm"))
    assert pkgpeek.read(make_path(str(fixture_dir / "odd-entries.rpm"))) == expected


def test_a_path_that_is_not_utf8(fixture_dir: pathlib.Path) -> None:
    name = os.fsencode(fixture_dir) + b"/\xff.rpm"
    os.link(fixture_dir / "bare.rpm", name)
    assert pkgpeek.read(name) == pkgpeek.read(os.fsdecode(name))
    with pytest.raises(FileNotFoundError) as raised:
        pkgpeek.read(name + b".missing")
    assert raised.value.filename == name + b".missing"


@pytest.mark.parametrize(
    "path, error_type, number",
    [
        ("missing.rpm", FileNotFoundError, errno.ENOENT),
        (".", IsADirectoryError, errno.EISDIR),
        ("bare.rpm/inside", NotADirectoryError, errno.ENOTDIR),
        ("unreadable.rpm", PermissionError, errno.EACCES),
        ("", FileNotFoundError, errno.ENOENT),
    ],
)
def test_failed_system_calls_raise_their_os_error(
    fixture_dir: pathlib.Path, monkeypatch: pytest.MonkeyPatch, path: str, error_type, number: int
) -> None:
    if path == "unreadable.rpm":
        if os.geteuid() == 0:
            pytest.skip("root reads files without read permission")
        (fixture_dir / path).write_bytes(b"")
        (fixture_dir / path).chmod(0)
    monkeypatch.chdir(fixture_dir)
    with pytest.raises(error_type) as raised:
        pkgpeek.read(path)
    assert raised.value.errno == number
    assert raised.value.filename == path


@pytest.mark.parametrize("argument", [None, 3, ["a.rpm"], "a\0b.rpm"])
def test_what_is_not_a_path_is_refused(argument: object) -> None:
    with pytest.raises((TypeError, ValueError)):
        pkgpeek.read(argument)  # type: ignore[arg-type]


def test_a_named_pipe_is_read_as_the_tool_reads_it(
    fixture_dir: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    # read() waits in the open for the writer, a Python thread: the wait lets go of the GIL.
    # The pipe stays out of the shared fixtures, which other tests open one by one.
    fifo = tmp_path / "pipe.rpm"
    os.mkfifo(fifo)
    data = (fixture_dir / "odd-entries.rpm").read_bytes()
    writer = threading.Thread(target=fifo.write_bytes, args=(data,))
    writer.start()
    assert pkgpeek.read(fifo) == pkgpeek.read(fixture_dir / "odd-entries.rpm")
    writer.join()


DAEMON_READERS = """
import sys, threading, time, pkgpeek
paths = sys.argv[1:]
data = open(paths[0], "rb").read()
def loop():
    while True:
        for path in paths:
            pkgpeek.read(path)
            pkgpeek.open(path).header[0]
        pkgpeek.from_bytes(data)
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.1)
"""


def test_daemon_threads_reading_at_exit_let_the_interpreter_end(fixture_dir: pathlib.Path) -> None:
    # The interpreter ends while its daemon threads are inside read(): they must neither abort
    # the process nor crash on what the exit destroys.
    paths = [str(fixture_dir / "odd-entries.rpm"), str(fixture_dir / "large-header.rpm")]
    for _ in range(5):
        ran = subprocess.run(
            [sys.executable, "-c", DAEMON_READERS, *paths], stderr=subprocess.PIPE, text=True
        )
        assert (ran.returncode, ran.stderr) == (0, "")


def test_memory_refused_is_out_of_memory(fixture_dir: pathlib.Path) -> None:
    # Under an address-space limit that leaves a few MiB, the 12 MiB header cannot be held.
    path = fixture_dir / "large-header.rpm"
    code = """
import resource, sys, pkgpeek
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
resource.setrlimit(resource.RLIMIT_AS, (used + (6 << 20), resource.RLIM_INFINITY))
try:
    pkgpeek.read(sys.argv[1])
except pkgpeek.PackageError as error:
    print(error.kind, error.errno, error.text)
"""
    ran = subprocess.run(
        [sys.executable, "-c", code, str(path)], stdout=subprocess.PIPE, text=True, check=True
    )
    assert ran.stdout == f"out_of_memory 12 read {path}: cannot allocate memory (v3.0)\n"
    assert pkgpeek.read(path)["name"] == "fixture"


def conforms(value: object, hint: object) -> bool:
    """Whether value is of the type hint (str, int, None, list[...] and unions of them)."""
    origin, arguments = typing.get_origin(hint), typing.get_args(hint)
    if origin is typing.Union:
        return any(conforms(value, argument) for argument in arguments)
    if origin is list:
        return type(value) is list and all(conforms(item, arguments[0]) for item in value)
    return type(value) is hint


def test_metadata_type_is_what_read_returns(fixture_dir: pathlib.Path) -> None:
    hints = typing.get_type_hints(pkgpeek.Metadata)
    groups = set()
    for path in sorted(fixture_dir.glob("*.rpm")):
        try:
            metadata = pkgpeek.read(path)
        except pkgpeek.PackageError:
            continue
        assert list(metadata) == list(hints), path  # the keys, in the line's order
        for key, value in metadata.items():
            assert conforms(value, hints[key]), (path, key, value)
        groups.add(type(metadata["group"]))
    assert groups == {type(None), list}


TYPED_USE = """
from typing import Optional
import pkgpeek
metadata = pkgpeek.read("a.rpm")
size: int = metadata["size"]
group: Optional[list[str]] = metadata["group"]
for path, result in pkgpeek.scan(["a.rpm"]):
    if isinstance(result, pkgpeek.PackageError):
        kind: pkgpeek.ErrorKind = result.kind
    elif isinstance(result, OSError):
        errno: Optional[int] = result.errno
    else:
        name: str = result["name"]
tag: int = pkgpeek.from_bytes(b"").header[0:2][-1].tag
metadata["nmae"]  # error
metadata["size"].upper()  # error
metadata["group"].append("x")  # error
pkgpeek.PackageError("truncatd", "EOF")  # error
list(pkgpeek.open("a.rpm"))  # error
"""


def test_a_type_checker_knows_the_keys_the_kinds_and_the_sequences(
    fixture_dir: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    pytest.importorskip("mypy", reason="the interpreter has no mypy (Debian mypy)")
    # read()'s own dicts, one with a group and one without, must be Metadata to the stub.
    examples = [pkgpeek.read(fixture_dir / name) for name in ("bare.rpm", "not-utf8.rpm")]
    assert {type(example["group"]) for example in examples} == {type(None), list}
    program = tmp_path / "typed_use.py"
    program.write_text(
        TYPED_USE
        + "".join(f"example_{i}: pkgpeek.Metadata = {e!r}\n" for i, e in enumerate(examples))
    )
    # mypy finds the module where this interpreter does (PYTHONPATH, or where it is installed).
    command = [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull]
    command += ["--python-executable", sys.executable, str(program)]
    ran = subprocess.run(command, stdout=subprocess.PIPE, text=True, cwd=tmp_path)
    errors = {int(line.split(":")[1]) for line in ran.stdout.splitlines() if ": error:" in line}
    marked = {n for n, line in enumerate(TYPED_USE.splitlines(), 1) if line.endswith("# error")}
    assert errors == marked, ran.stdout


WAITING_READ = """
import signal, sys, pkgpeek
function, path = sys.argv[1:]
signal.signal(signal.SIGUSR1, lambda number, frame: print("handled", flush=True))
print("waiting", flush=True)
try:
    getattr(pkgpeek, function)(path)
    print("read")
except KeyboardInterrupt:
    print("interrupted")
"""


def wait_for(condition: typing.Callable[[], bool], child: subprocess.Popen[str]) -> None:
    """Waits, generously, until condition() holds while the child runs."""
    for _ in range(2000):
        if condition():
            return
        assert child.poll() is None, "the child ended early"
        time.sleep(0.01)
    pytest.fail("the child never reached its wait")


def asleep(pid: int) -> bool:
    """Whether the process sleeps interruptibly: in this child, only inside the pipe's wait."""
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "S"


def holds_open(pid: int, path: pathlib.Path) -> bool:
    """Whether the process has path open."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                return True
        except OSError:
            pass
    return False


def open_writer(fifo: pathlib.Path, child: subprocess.Popen[str]) -> int:
    """The pipe's write end, opened once the child has begun its open (a blocking descriptor)."""
    def opened() -> bool:
        nonlocal fd
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            assert error.errno == errno.ENXIO  # no reader yet
            return False
        os.set_blocking(fd, True)
        return True

    fd = -1
    wait_for(opened, child)
    return fd


@pytest.mark.parametrize(
    ("function", "writer", "sent", "printed"),
    [
        ("read", "none", signal.SIGINT, "interrupted\n"),
        ("open", "silent", signal.SIGINT, "interrupted\n"),
        ("read", "late", signal.SIGUSR1, "handled\nread\n"),
    ],
    ids=["ctrl-c-without-writer", "ctrl-c-with-silent-writer", "quiet-handler-then-data"],
)
def test_a_signal_reaches_python_while_a_named_pipe_is_awaited(
    fixture_dir: pathlib.Path,
    tmp_path: pathlib.Path,
    function: str,
    writer: str,
    sent: signal.Signals,
    printed: str,
) -> None:
    # As the builtin open() waits: the signal's handler runs during the wait, in the open or
    # in a read; one that raises (KeyboardInterrupt) ends the wait, one that returns lets it
    # go on.
    fifo = tmp_path / "awaited.rpm"
    os.mkfifo(fifo)
    child = subprocess.Popen(
        [sys.executable, "-c", WAITING_READ, function, str(fifo)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    write_end = -1
    try:
        assert child.stdout is not None and child.stdout.readline() == "waiting\n"
        if writer == "silent":
            write_end = open_writer(fifo, child)
            wait_for(lambda: holds_open(child.pid, fifo), child)
        wait_for(lambda: asleep(child.pid), child)
        os.kill(child.pid, sent)
        if writer == "late":
            write_end = open_writer(fifo, child)
            os.write(write_end, (fixture_dir / "bare.rpm").read_bytes())
            os.close(write_end)
            write_end = -1
        output, errors = child.communicate(timeout=30)
    finally:
        child.kill()
        if write_end >= 0:
            os.close(write_end)
    assert (child.returncode, output) == (0, printed), errors
