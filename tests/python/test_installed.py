"""pkgpeek.installed: the records of rpm databases made at test time, against read()."""

from __future__ import annotations

import pathlib
import shutil
import sqlite3
import subprocess

import pytest

import pkgpeek
from conftest import PACKAGES, ROOT

# Installed one at a time, so that the record numbers follow this order; Archer has epoch 2,
# rpm-basic epoch 1.
INSTALLED = [
    PACKAGES / "rpm/tests/data/RPMS/foo-1.0-1.noarch.rpm",
    PACKAGES / "createrepo_c/tests/testdata/packages/Archer-3.4.5-6.x86_64.rpm",
    PACKAGES / "rpm/tests/data/RPMS/capstest-1.0-1.noarch.rpm",
    PACKAGES / "rpm-rs/tests/assets/RPMS/v4/rpm-basic-2.3.4-5.el9.noarch.rpm",
]
EPOCHS = [None, 2, None, 1]
SIGNED = PACKAGES / "libzypp/zypp/tests/zypp/data/RpmPkgSigCheck"


@pytest.fixture(scope="module")
def databases(tmp_path_factory: pytest.TempPathFactory) -> dict[str, pathlib.Path]:
    """A sqlite database made by rpm and, with python3-bsddb3, a Berkeley DB of its headers."""
    rpm = shutil.which("rpm")
    if rpm is None:
        pytest.skip("rpm is not installed (Debian package rpm)")
    base = tmp_path_factory.mktemp("installed")
    sqlite_dir = base / "sqlite"
    subprocess.run([rpm, "--dbpath", str(sqlite_dir), "--initdb"], check=True)
    for package in INSTALLED:
        subprocess.run(
            [rpm, "--dbpath", str(sqlite_dir), "-i", "--justdb", "--nodeps", "--noscripts",
             "--nosignature", "--nodigest", "--ignorearch", "--ignoreos", "--replacepkgs",
             "--force", str(package)],
            check=True, stderr=subprocess.DEVNULL,
        )
    made = {"sqlite": sqlite_dir}
    bdb_dir = base / "bdb"
    bdb_dir.mkdir()
    bdb = subprocess.run(
        ["/usr/bin/python3", str(ROOT / "tests/rpmdb/make_berkeley_db.py"),
         str(sqlite_dir / "rpmdb.sqlite"), str(bdb_dir / "Packages"), "big", "512"],
        stderr=subprocess.DEVNULL,
    )
    if bdb.returncode == 0:
        made["bdb"] = bdb_dir
    return made


@pytest.mark.parametrize("kind,file_name,jobs", [
    ("sqlite", "rpmdb.sqlite", 1),
    ("sqlite", "rpmdb.sqlite", 3),
    ("bdb", "Packages", 2),
])
def test_records_read_as_the_package_files(
    databases: dict[str, pathlib.Path], kind: str, file_name: str, jobs: int
) -> None:
    if kind not in databases:
        pytest.skip("python3-bsddb3 is not installed")
    results = list(pkgpeek.installed(databases[kind], jobs=jobs))
    assert len(results) == len(INSTALLED)
    numbers = []
    for (path, result), package in zip(results, INSTALLED):
        file, _, number = path.rpartition("#")
        assert file == str(databases[kind] / file_name)
        numbers.append(int(number))
        assert result == pkgpeek.read(package), path
    assert numbers == sorted(set(numbers))


def test_epoch_and_its_absence(databases: dict[str, pathlib.Path]) -> None:
    results = list(pkgpeek.installed(databases["sqlite"], epoch=True))
    assert [result["epoch"] for _, result in results] == EPOCHS
    for (_, result), package in zip(results, INSTALLED):
        assert {k: v for k, v in result.items() if k != "epoch"} == pkgpeek.read(package)
    # The same key for package files, through scan().
    scanned = [result["epoch"] for _, result in pkgpeek.scan(INSTALLED, epoch=True)]
    assert scanned == EPOCHS
    assert "epoch" not in next(iter(pkgpeek.installed(databases["sqlite"])))[1]


@pytest.mark.parametrize("kind", ["sqlite", "bdb"])
def test_check_of_records_is_their_files_check(
    databases: dict[str, pathlib.Path], kind: str
) -> None:
    if kind not in databases:
        pytest.skip("python3-bsddb3 is not installed")
    results = list(pkgpeek.installed(databases[kind], check=True))
    assert len(results) == len(INSTALLED)
    for (path, result), package in zip(results, INSTALLED):
        assert result == pkgpeek.read(package, check=True), path


def test_check_of_a_signed_record(tmp_path: pathlib.Path) -> None:
    rpm = shutil.which("rpm")
    if rpm is None:
        pytest.skip("rpm is not installed (Debian package rpm)")
    package = SIGNED / "signed.rpm"
    subprocess.run([rpm, "--dbpath", str(tmp_path), "--initdb"], check=True)
    subprocess.run(
        [rpm, "--dbpath", str(tmp_path), "-i", "--justdb", "--nodeps", "--noscripts",
         "--nosignature", "--nodigest", "--ignorearch", "--ignoreos", str(package)],
        check=True, stderr=subprocess.DEVNULL,
    )
    [(_, result)] = list(pkgpeek.installed(tmp_path, check=True))
    assert result["check"]["signature"] is not None
    assert result == pkgpeek.read(package, check=True)


def test_damaged_record_and_missing_database(
    databases: dict[str, pathlib.Path], tmp_path: pathlib.Path
) -> None:
    damaged = tmp_path / "damaged"
    shutil.copytree(databases["sqlite"], damaged)
    with sqlite3.connect(damaged / "rpmdb.sqlite") as connection:
        second = connection.execute("SELECT hnum FROM Packages ORDER BY hnum").fetchall()[1][0]
        connection.execute(
            "UPDATE Packages SET blob = substr(blob, 1, 40) WHERE hnum = ?", (second,)
        )
    results = list(pkgpeek.installed(damaged))
    assert len(results) == len(INSTALLED)
    path, error = results[1]
    assert path == f"{damaged / 'rpmdb.sqlite'}#{second}"
    assert isinstance(error, pkgpeek.PackageError)
    assert error.kind in ("truncated", "malformed")
    for index in (0, 2, 3):
        assert results[index][1] == pkgpeek.read(INSTALLED[index])

    missing = tmp_path / "no-such-root"
    [(path, failure)] = list(pkgpeek.installed(missing))
    assert path == str(missing)
    assert isinstance(failure, pkgpeek.PackageError) and failure.kind == "system"
    assert failure.text == f"Could not open database: open {missing}: no such file or directory"
