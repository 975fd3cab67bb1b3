"""check=True: each dict of read() and scan() gains pkgpeek-scan --check's "check" member.

The values are compared with pkgpeek-scan's own lines over the real packages, in two zones
(the signature's creation time is local, as the build date is), and over HTTP.
"""

from __future__ import annotations

import functools
import http.server
import json
import os
import subprocess
import threading
from typing import Any

import pytest

import pkgpeek
from conftest import PACKAGES, TEST_ZONES, needs_program

SIGNED = PACKAGES / "libzypp" / "zypp" / "tests" / "zypp" / "data" / "RpmPkgSigCheck"


def scan_lines(path: str, tz: str) -> dict[str, dict[str, Any]]:
    """pkgpeek-scan --check's document for each package under path, by its path."""
    binary = needs_program("PKGPEEK_SCAN_BINARY", "pkgpeek-scan")
    env = {k: v for k, v in os.environ.items() if k != "TZ"}
    if tz:
        env["TZ"] = tz
    lines = subprocess.run(
        [binary, "--check", "--no-progress", path],
        env=env, stdout=subprocess.PIPE, check=False,
    ).stdout.splitlines()
    return {document["path"]: document for document in map(json.loads, lines)}


@pytest.mark.parametrize("tz", TEST_ZONES, ids=["UTC", "Kathmandu"])
def test_scan_and_read_check_as_pkgpeek_scan_does(
    tz: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    expected = scan_lines(str(PACKAGES), tz)
    monkeypatch.setenv("TZ", tz)
    seen = 0
    for path, result in pkgpeek.scan(str(PACKAGES), check=True):
        document = expected[path]
        if isinstance(result, Exception):
            assert "check" not in document
            continue
        seen += 1
        assert result == {**document["result"], "check": document["check"]}, path
    assert seen > 0
    one = str(SIGNED / "signed_broken_header.rpm")
    assert pkgpeek.read(one, check=True)["check"] == expected[one]["check"]
    assert "check" not in pkgpeek.read(one)
    assert all(
        "check" not in result
        for _, result in pkgpeek.scan(str(SIGNED))
        if isinstance(result, dict)
    )


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


def test_urls_are_checked_as_files() -> None:
    handler = functools.partial(_QuietHandler, directory=str(SIGNED))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    names = ["signed.rpm", "unsigned_broken_header.rpm"]
    try:
        base = f"http://127.0.0.1:{server.server_address[1]}"
        results = list(pkgpeek.scan([f"{base}/{name}" for name in names], check=True))
    finally:
        server.shutdown()
        server.server_close()
    for name, (_, result) in zip(names, results):
        if isinstance(result, pkgpeek.PackageError) and "not built in" in result.text:
            pytest.skip("remote reading is not built in")
        assert result == pkgpeek.read(SIGNED / name, check=True)
