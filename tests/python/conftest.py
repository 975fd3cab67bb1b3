"""What the Python tests share: the built programs, the fixture packages, the zones.

ctest names the programs in the environment (PKGPEEK_BINARY, PKGPEEK_PYTHON_FIXTURES); run
elsewhere, pkgpeek is looked for on PATH, and tests that need a missing program skip.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Iterable, Optional

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = ROOT / "tests" / "data" / "packages"
ZONES = ROOT / "tests" / "data" / "zoneinfo"
# UTC, and a zone east of UTC with a quarter-hour offset.
TEST_ZONES = ["", str(ZONES / "Asia" / "Kathmandu")]


def program(variable: str, name: str) -> Optional[str]:
    """The program that the environment names, or name on PATH."""
    return os.environ.get(variable) or shutil.which(name)


def needs_program(variable: str, name: str) -> str:
    """The program's path; skips the test when there is none."""
    path = program(variable, name)
    if path is None:
        pytest.skip(f"{name} is not built or installed (set {variable})")
    return path


def tool_documents(paths: Iterable[str], tz: Optional[str]) -> dict[str, dict[str, Any]]:
    """pkgpeek's document for each path, run under TZ=tz (unset for None), in parallel."""
    binary = needs_program("PKGPEEK_BINARY", "pkgpeek")
    env = {k: v for k, v in os.environ.items() if k != "TZ"}
    if tz is not None:
        env["TZ"] = tz

    def one(path: str) -> tuple[str, dict[str, Any]]:
        line = subprocess.run(
            [binary, path], env=env, stdout=subprocess.PIPE, check=True
        ).stdout
        return path, json.loads(line)

    with ThreadPoolExecutor(max_workers=4) as pool:
        return dict(pool.map(one, list(paths)))


def tool_error_text(document: dict[str, Any]) -> str:
    """The reader's or the writer's text in an error document, without the tool's prefix."""
    message = document["error"]
    for prefix in ("Could not open package file: ", "Could not convert data to JSON: "):
        if message.startswith(prefix):
            return message[len(prefix):]
    return message


@pytest.fixture(scope="session")
def fixture_dir(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """The packages and the zone file that python_fixtures writes."""
    writer = needs_program("PKGPEEK_PYTHON_FIXTURES", "python_fixtures")
    directory = tmp_path_factory.mktemp("fixtures")
    subprocess.run([writer, str(directory)], check=True)
    return directory


@pytest.fixture(params=TEST_ZONES, ids=["UTC", "Kathmandu"])
def zone(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Sets TZ for the module and returns it, for the tool run beside it."""
    monkeypatch.setenv("TZ", request.param)
    return request.param
