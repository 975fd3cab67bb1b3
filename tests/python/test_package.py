"""pkgpeek.open and Package: metadata, entries and their values, look-ups, bytes in memory."""

from __future__ import annotations

import collections.abc
import copy
import os
import pathlib
import pickle
from concurrent.futures import ThreadPoolExecutor

import pytest

import pkgpeek
from pkgpeek import DataType, Tag

SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "samples" / "pkgpeek-sample-1.0-1.noarch.rpm"


@pytest.fixture
def odd(fixture_dir: pathlib.Path) -> pkgpeek.Package:
    return pkgpeek.open(fixture_dir / "odd-entries.rpm")


def test_bytes_in_memory_read_as_the_file_does(fixture_dir: pathlib.Path) -> None:
    for name in ("odd-entries.rpm", "not-utf8.rpm"):
        path = fixture_dir / name
        data = path.read_bytes()
        expected = pkgpeek.read(path)
        for source in (data, bytearray(data), memoryview(data)):
            assert pkgpeek.from_bytes(source).metadata == expected
        # open() still takes the bytes-like objects that are not paths as the package's bytes.
        for source in (bytearray(data), memoryview(data)):
            assert pkgpeek.open(source).metadata == expected
        assert pkgpeek.open(path).metadata == expected


@pytest.mark.parametrize(
    "make_path",
    [str, os.fsencode, pathlib.Path],
    ids=["str", "bytes", "PathLike"],
)
def test_open_takes_bytes_and_path_like_as_paths(fixture_dir: pathlib.Path, make_path) -> None:
    path = str(fixture_dir / "odd-entries.rpm")
    assert pkgpeek.open(make_path(path)).metadata == pkgpeek.read(path)
    with pytest.raises(FileNotFoundError) as raised:
        pkgpeek.open(make_path(path + ".missing"))
    assert raised.value.filename == make_path(path + ".missing")


def test_bytes_fail_as_the_file_does(fixture_dir: pathlib.Path) -> None:
    path = fixture_dir / "truncated.rpm"
    with pytest.raises(pkgpeek.PackageError) as from_file:
        pkgpeek.open(path)
    with pytest.raises(pkgpeek.PackageError) as from_bytes:
        pkgpeek.from_bytes(path.read_bytes())
    assert (from_bytes.value.kind, from_bytes.value.text) == (
        from_file.value.kind,
        from_file.value.text,
    )
    with pytest.raises(pkgpeek.PackageError, match="^EOF$"):
        pkgpeek.from_bytes(b"")
    for not_bytes in ("odd-entries.rpm", path, None, [1, 2]):
        with pytest.raises(TypeError):
            pkgpeek.from_bytes(not_bytes)  # type: ignore[arg-type]


def test_values_of_every_data_type(odd: pkgpeek.Package) -> None:
    assert odd[Tag.VERSION] == "1.0"  # STRING of count 1
    assert odd[Tag.SUMMARY] == ["A fixture"]  # I18NSTRING
    assert odd[Tag.GROUP] == []
    assert odd[Tag.BUILD_TIME] == 1700000000  # INT32 of count 1
    assert odd[Tag.FILE_MODES] == [-1, 0o755]  # INT16, signed
    assert odd[Tag.FILE_FLAGS] == 255  # CHAR, unsigned
    assert odd[Tag.ARCHIVE_SIZE] == -2  # INT64
    assert odd[Tag.FILE_DIGESTS] == b"\x00\x01\xff"  # BIN
    assert odd[Tag.URL] is None  # the first entry counts, and it is NULL
    entry = odd.header.find(Tag.FILE_MODES)
    assert entry == pkgpeek.Entry(Tag.FILE_MODES, DataType.INT16, 2, [-1, 0o755])


def test_look_ups(odd: pkgpeek.Package) -> None:
    assert odd["EPOCH"] == odd[1003] == odd[Tag.EPOCH] == 7
    assert Tag.EPOCH in odd and "EPOCH" in odd and Tag.VENDOR not in odd
    assert odd.get(Tag.VENDOR) is None and odd.get(Tag.VENDOR, "none") == "none"
    for missing in (Tag.VENDOR, 2**40, -1):
        with pytest.raises(KeyError):
            odd[missing]
    with pytest.raises(KeyError):
        odd["NO_SUCH_TAG"]
    with pytest.raises(TypeError):
        odd[1.5]  # type: ignore[index]


def test_sections_are_sequences_of_entries(odd: pkgpeek.Package) -> None:
    header = list(odd.header)
    assert len(header) == len(odd.header) > 10
    assert header[0] == odd.header[0] and header[-1] == odd.header[-1]
    assert [entry.tag for entry in header][:2] == [Tag.NAME, Tag.VERSION]
    with pytest.raises(IndexError):
        odd.header[len(header)]
    assert odd.signature.find(pkgpeek.SignatureTag.SIZE).value == 4096
    assert odd.signature.find(Tag.NAME).value == 4096  # the signature's SIZE is 1000 too
    assert odd.signature.find(Tag.VERSION) is None


@pytest.mark.parametrize(
    "cut",
    [
        slice(0, 2),
        slice(-3, None),
        slice(None, None, -1),
        slice(1, -1, 3),
        slice(5, 2),
        slice(-99, 99),
    ],
)
def test_section_slices_are_lists_as_for_a_list(odd: pkgpeek.Package, cut: slice) -> None:
    assert odd.header[cut] == list(odd.header)[cut]


def test_sections_are_full_sequences(odd: pkgpeek.Package) -> None:
    header = odd.header
    entries = list(header)
    assert isinstance(header, collections.abc.Sequence)
    assert list(reversed(header)) == entries[::-1]
    assert header[-len(entries)] == entries[0]
    with pytest.raises(IndexError):
        header[-len(entries) - 1]
    third = entries[2]
    assert third in header and header.index(third) == 2 and header.count(third) == 1
    assert header.index(third, 1, 3) == 2
    missing = pkgpeek.Entry(1, 2, 3, 4)
    assert missing not in header and header.count(missing) == 0
    with pytest.raises(ValueError):
        header.index(missing)
    with pytest.raises(ValueError):
        header.index(third, 3)


def test_a_package_is_not_iterable(odd: pkgpeek.Package) -> None:
    for walk in (list, iter, tuple):
        with pytest.raises(TypeError, match="not iterable"):
            walk(odd)  # type: ignore[call-overload]
    assert not isinstance(odd, collections.abc.Iterable)
    assert Tag.NAME in odd  # look-ups stay


def test_epoch_and_installed_size(fixture_dir: pathlib.Path, odd: pkgpeek.Package) -> None:
    assert (odd.epoch, odd.installed_size) == (7, 1234)  # SIZE wins over LONGSIZE
    big = pkgpeek.open(fixture_dir / "long-size-only.rpm")
    assert (big.epoch, big.installed_size, big.metadata["size"]) == (None, 5000000000, 0)


def test_text_that_is_not_utf8_keeps_its_bytes(fixture_dir: pathlib.Path) -> None:
    package = pkgpeek.open(fixture_dir / "not-utf8.rpm")
    assert package[Tag.NAME] == "caf\udce9"
    assert package[Tag.NAME].encode("utf-8", "surrogateescape") == b"caf\xe9"
    assert package[Tag.BASE_NAMES] == ["a\udc80", "b"]
    assert package[Tag.RELEASE].encode("utf-8", "surrogateescape") == b"\xed\xa0\x80"


def test_a_package_outlives_its_source(fixture_dir: pathlib.Path) -> None:
    data = bytearray((fixture_dir / "odd-entries.rpm").read_bytes())
    package = pkgpeek.from_bytes(data)
    header = package.header
    del package
    data[:] = b"\0" * len(data)
    assert header.find(Tag.VERSION).value == "1.0"


def test_package_error_pickles() -> None:
    error = pkgpeek.PackageError("system", "stat x: no such file or directory", 2)
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.kind, copy.text, copy.errno) == ("system", error.text, 2)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_open_packages_refuse_pickling_and_copy_as_themselves(
    odd: pkgpeek.Package, protocol: int
) -> None:
    header = odd.header
    for value, name in [
        (odd, "Package"),
        (header, "Section"),
        (iter(header), "SectionIterator"),
        (pkgpeek.scan([]), "ScanIterator"),
    ]:
        with pytest.raises(TypeError, match=f"^cannot pickle '{name}' object$"):
            pickle.dumps(value, protocol)
    assert copy.copy(odd) is odd and copy.deepcopy([header])[0] is header
    metadata = pickle.loads(pickle.dumps(odd.metadata, protocol))
    assert metadata == odd.metadata and pickle.loads(pickle.dumps(header[0])) == header[0]


def test_threads_share_packages_and_read_at_once(fixture_dir: pathlib.Path) -> None:
    names = ["odd-entries.rpm", "not-utf8.rpm", "bare.rpm", "truncated.rpm", "malformed.rpm"]
    paths = [fixture_dir / name for name in names]
    shared = pkgpeek.open(fixture_dir / "odd-entries.rpm")
    expected = (list(shared.header), shared.metadata)

    def outcome(path: pathlib.Path) -> object:
        try:
            return pkgpeek.read(path)
        except pkgpeek.PackageError as error:
            return error.text

    alone = [outcome(path) for path in paths]

    def work(_: int) -> bool:
        same = (list(shared.header), shared.metadata) == expected
        return same and [outcome(path) for path in paths] == alone

    with ThreadPoolExecutor(max_workers=8) as pool:
        assert all(pool.map(work, range(64)))


def test_version_and_repr() -> None:
    assert pkgpeek.__version__.count(".") == 2
    assert repr(pkgpeek.open(SAMPLE)) == "<pkgpeek.Package pkgpeek-sample-1.0-1.noarch>"
