"""check=True: each dict of read() and scan() gains pkgpeek-scan --check's "check" member.

The values are compared with pkgpeek-scan's own lines over the real packages, in two zones
(the signature's creation time is local, as the build date is), and over HTTP.
"""

from __future__ import annotations

import functools
import http.server
import json
import os
import pathlib
import subprocess
import threading
from typing import Any

import pytest

import pkgpeek
from conftest import PACKAGES, TEST_ZONES, needs_program
from conftest import tool_error_text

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


RPM6_FIXTURES = [
    "openpgp-only.rpm",
    "openpgp-not-base64.rpm",
    "legacy-and-openpgp.rpm",
    "sha3-digest.rpm",
    "sha3-digest-mismatch.rpm",
]


@pytest.mark.parametrize("tz", TEST_ZONES, ids=["UTC", "Kathmandu"])
def test_rpm6_signature_entries_as_pkgpeek_scan_does(
    tz: str, fixture_dir: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    expected = scan_lines(str(fixture_dir), tz)
    monkeypatch.setenv("TZ", tz)
    for name in RPM6_FIXTURES:
        path = str(fixture_dir / name)
        check = expected[path]["check"]
        assert ("signatures" in check) == name.startswith(("openpgp", "legacy")), check
        assert pkgpeek.read(path, check=True)["check"] == check, name
    scanned = dict(pkgpeek.scan(str(fixture_dir), check=True))
    for name in RPM6_FIXTURES:
        path = str(fixture_dir / name)
        assert scanned[path] == {**expected[path]["result"], "check": expected[path]["check"]}
    signatures = expected[str(fixture_dir / "openpgp-not-base64.rpm")]["check"]["signatures"]
    assert signatures[0] == {"algorithm": None, "created": None, "key_id": None}
    assert signatures[1]["algorithm"] == "Ed25519/SHA512"


def test_a_later_signature_the_tool_cannot_write(
    fixture_dir: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # UTC for the legacy signature's time, 25 hours east for the OPENPGP one's.
    tz = str(fixture_dir / "late-far-ahead.tzif")
    path = str(fixture_dir / "legacy-and-openpgp.rpm")
    document = scan_lines(path, tz)[path]
    monkeypatch.setenv("TZ", tz)
    assert pkgpeek.read(path)["name"] == "both"
    with pytest.raises(pkgpeek.PackageError) as raised:
        pkgpeek.read(path, check=True)
    assert raised.value.kind == "unconvertible"
    assert raised.value.text == tool_error_text(document)

