"""Read the metadata of RPM packages, exactly as the pkgpeek tool prints it.

    >>> import pkgpeek
    >>> pkgpeek.read("hello-2.12-1.x86_64.rpm")["name"]
    'hello'

read() gives the dict of pkgpeek's result document, open() a Package with both header
structures (from_bytes() the same for a package held in memory), scan() many packages read by
C++ threads, repository() every package of a yum/dnf repository, installed() the packages
that an rpm database records as installed. A failed system call raises the matching OSError
subclass; a package that cannot be read raises PackageError.
"""

from __future__ import annotations

import collections.abc
import enum
from typing import Literal, NamedTuple, NotRequired, Optional, TypedDict, Union

from . import _pkgpeek

__all__ = [
    "Check",
    "CheckedMetadata",
    "DataType",
    "Entry",
    "ErrorKind",
    "Metadata",
    "MetadataWithEpoch",
    "Package",
    "PackageError",
    "RepositoryIndex",
    "ScanIterator",
    "Section",
    "SignatureClaims",
    "SignatureTag",
    "Tag",
    "__version__",
    "from_bytes",
    "installed",
    "open",
    "read",
    "repository",
    "repository_index",
    "scan",
]

__version__: str = _pkgpeek.__version__


ErrorKind = Literal[
    "truncated",
    "malformed",
    "limit_exceeded",
    "out_of_memory",
    "unconvertible",
    "system",
    "not_regular_file",
    "remote",
    "repository",
]


class Metadata(TypedDict):
    """The dict that read() returns: the result of pkgpeek's line, with its fifteen keys."""

    architecture: str
    build_date: str
    build_host: str
    description: str
    group: Optional[list[str]]
    license: str
    name: str
    packager: str
    release: str
    size: int
    source_rpm: str
    summary: str
    url: str
    vendor: str
    version: str


class MetadataWithEpoch(Metadata):
    """The dict of scan() and installed() with epoch=True: Metadata and the package's epoch."""

    epoch: Optional[int]


class SignatureClaims(TypedDict):
    """What a package's OpenPGP header signature claims: parsed, not verified. All three are
    None when the packet cannot be parsed; key_id is None when it names no issuer."""

    algorithm: Optional[str]
    created: Optional[str]
    key_id: Optional[str]


class Check(TypedDict):
    """The "check" key of read(path, check=True): pkgpeek-scan --check's "check" member."""

    header_digest: Literal["ok", "mismatch", "absent"]
    signature: Optional[SignatureClaims]
    # Only for a package of a repository(): the fields on which its index and the header
    # disagree.
    repository: NotRequired[list[str]]


class CheckedMetadata(Metadata):
    """The dict that read(path, check=True) returns: Metadata and its "check"."""

    check: Check


class PackageError(Exception):
    """A package that cannot be read, or one whose build date the tool cannot write.

    kind says which failure it is: "truncated", "malformed", "limit_exceeded",
    "out_of_memory", "unconvertible" (the build date in the local zone), and in scan()'s
    results also "not_regular_file", "remote" (a URL that could not be fetched), "system"
    (an input that cannot be listed, without an errno) and, from repository(), "repository"
    (an index that cannot be read or does not match its checksum). text is the tool's text, the one that
    follows "Could not open package file: " (or "Could not convert data to JSON: ") in its
    error document, for example "EOF (v3.0)". errno is the system's error number of a
    "system" or "out_of_memory" failure when there is one, else None.
    """

    def __init__(self, kind: ErrorKind, text: str, errno: Optional[int] = None) -> None:
        """Makes the error; the arguments become kind, text and errno."""
        super().__init__(kind, text, errno)
        self.kind = kind
        self.text = text
        self.errno = errno

    def __str__(self) -> str:
        """The tool's text."""
        return self.text


_EntryValue = Union[None, str, "list[str]", int, "list[int]", bytes]


class Entry(NamedTuple):
    """One index entry of a header structure.

    value depends on type: None for NULL; an int for a CHAR or INT entry of count 1, else a
    list of ints (CHAR from 0 to 255, the others signed); bytes for BIN; a str for a STRING
    entry of count 1, else a list of str (STRING_ARRAY, I18NSTRING). Text that is not UTF-8
    is decoded with "surrogateescape", so that no byte is lost.
    """

    tag: int
    type: int
    count: int
    value: _EntryValue


_pkgpeek._set_classes(PackageError, Entry)

Tag = enum.IntEnum("Tag", _pkgpeek._TAGS, module=__name__)
Tag.__doc__ = "The standard tags of the header section (any other number is a valid tag too)."
SignatureTag = enum.IntEnum("SignatureTag", _pkgpeek._SIGNATURE_TAGS, module=__name__)
SignatureTag.__doc__ = "The standard tags of the signature section."
DataType = enum.IntEnum("DataType", _pkgpeek._DATA_TYPES, module=__name__)
DataType.__doc__ = "The data types of index entries, by their numbers (Entry.type)."

Package = _pkgpeek.Package
Section = _pkgpeek.Section
# The compiled class gives len, indexes and slices; Sequence's own methods give the rest.
for _name in ("__contains__", "__reversed__", "index", "count"):
    setattr(Section, _name, getattr(collections.abc.Sequence, _name))
collections.abc.Sequence.register(Section)


def _refuse_pickling(self: object, protocol: int) -> object:
    """A package read in this process cannot be sent to another by pickle."""
    raise TypeError(f"cannot pickle {type(self).__name__!r} object")


def _itself(self: object) -> object:
    """An open package never changes: a copy of one is the same object."""
    return self


def _itself_deep(self: object, memo: object) -> object:
    """An open package never changes: a deep copy of one is the same object."""
    return self


# Without this pickle's oldest protocols would abort the interpreter on the compiled classes.
for _class in (Package, Section, _pkgpeek.SectionIterator, _pkgpeek.ScanIterator):
    _class.__reduce_ex__ = _refuse_pickling
for _class in (Package, Section):
    _class.__copy__ = _itself
    _class.__deepcopy__ = _itself_deep
ScanIterator = _pkgpeek.ScanIterator
read = _pkgpeek.read
open = _pkgpeek.open  # noqa: A001 (pkgpeek.open, like gzip.open)
from_bytes = _pkgpeek.from_bytes
scan = _pkgpeek.scan
repository = _pkgpeek.repository
repository_index = _pkgpeek.repository_index
RepositoryIndex = _pkgpeek.RepositoryIndex
installed = _pkgpeek.installed
