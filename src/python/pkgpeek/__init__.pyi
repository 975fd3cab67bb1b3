"""Read the metadata of RPM packages, exactly as the pkgpeek tool prints it."""

import enum
import os
from collections.abc import Iterable, Iterator, Sequence
from types import TracebackType
from typing import (
    Any,
    ClassVar,
    Literal,
    NamedTuple,
    NotRequired,
    Optional,
    SupportsIndex,
    TypedDict,
    Union,
    overload,
)

from typing_extensions import TypeAlias

__version__: str

_Path: TypeAlias = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_EntryValue: TypeAlias = Union[None, str, list[str], int, list[int], bytes]
ErrorKind: TypeAlias = Literal[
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
    """What one of a package's OpenPGP header signatures claims: parsed, not verified. All
    three are None when the packet cannot be parsed; key_id is None when it names no issuer."""

    algorithm: Optional[str]
    created: Optional[str]
    key_id: Optional[str]

class Check(TypedDict):
    """The "check" key of read(path, check=True): pkgpeek-scan --check's "check" member."""

    header_digest: Literal["ok", "mismatch", "absent"]
    # Tag 268, else 267, else the first OPENPGP (278) signature; None when there is none.
    signature: Optional[SignatureClaims]
    # Only for a package whose signature section has tag 278: every signature, 268 and 267
    # first, then each OPENPGP one in order.
    signatures: NotRequired[list[SignatureClaims]]
    # Only for a package of a repository(): the fields on which its index and the header
    # disagree.
    repository: NotRequired[list[str]]

class CheckedMetadata(Metadata):
    """The dict that read(path, check=True) returns: Metadata and its "check"."""

    check: Check

class PackageError(Exception):
    """A package that cannot be read, or one whose build date the tool cannot write."""

    kind: ErrorKind
    text: str
    errno: Optional[int]
    def __init__(self, kind: ErrorKind, text: str, errno: Optional[int] = None) -> None: ...

class Entry(NamedTuple):
    """One index entry of a header structure."""

    tag: int
    type: int
    count: int  # type: ignore[assignment]  # the entry's count, not tuple.count
    value: _EntryValue

class Tag(enum.IntEnum):
    HEADER_IMMUTABLE = 63
    HEADER_I18N_TABLE = 100
    NAME = 1000
    VERSION = 1001
    RELEASE = 1002
    EPOCH = 1003
    SUMMARY = 1004
    DESCRIPTION = 1005
    BUILD_TIME = 1006
    BUILD_HOST = 1007
    SIZE = 1009
    DISTRIBUTION = 1010
    VENDOR = 1011
    LICENSE = 1014
    PACKAGER = 1015
    GROUP = 1016
    URL = 1020
    OS = 1021
    ARCH = 1022
    FILE_SIZES = 1028
    FILE_MODES = 1030
    FILE_MTIMES = 1034
    FILE_DIGESTS = 1035
    FILE_LINK_TOS = 1036
    FILE_FLAGS = 1037
    FILE_USER_NAME = 1039
    FILE_GROUP_NAME = 1040
    SOURCE_RPM = 1044
    ARCHIVE_SIZE = 1046
    PROVIDE_NAME = 1047
    REQUIRE_NAME = 1049
    CHANGELOG_TIME = 1080
    CHANGELOG_NAME = 1081
    CHANGELOG_TEXT = 1082
    DIR_INDEXES = 1116
    BASE_NAMES = 1117
    DIR_NAMES = 1118
    PAYLOAD_FORMAT = 1124
    PAYLOAD_COMPRESSOR = 1125
    PAYLOAD_FLAGS = 1126
    LONG_SIZE = 5009

class SignatureTag(enum.IntEnum):
    HEADER_SIGNATURES = 62
    DSA_HEADER = 267
    RSA_HEADER = 268
    SHA1_HEADER = 269
    SHA256_HEADER = 273
    SIZE = 1000
    PGP = 1002
    MD5 = 1004
    GPG = 1005
    PAYLOAD_SIZE = 1007
class DataType(enum.IntEnum):
    NULL = 0
    CHAR = 1
    INT8 = 2
    INT16 = 3
    INT32 = 4
    INT64 = 5
    STRING = 6
    BIN = 7
    STRING_ARRAY = 8
    I18NSTRING = 9

class Section(Sequence[Entry]):
    """A header structure: a read-only sequence of Entry in index order."""

    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: SupportsIndex) -> Entry: ...
    @overload
    def __getitem__(self, index: slice) -> list[Entry]: ...
    def __iter__(self) -> Iterator[Entry]: ...
    def index(self, value: Any, start: int = 0, stop: Optional[int] = None) -> int: ...
    def find(self, tag: Union[int, str]) -> Optional[Entry]: ...
    def __copy__(self) -> Section: ...
    def __deepcopy__(self, memo: Any) -> Section: ...

class Package:
    """An open package: its metadata and both header structures."""

    @property
    def metadata(self) -> Metadata: ...
    @property
    def epoch(self) -> Optional[int]: ...
    @property
    def installed_size(self) -> int: ...
    @property
    def header(self) -> Section: ...
    @property
    def signature(self) -> Section: ...
    def __getitem__(self, tag: Union[int, str]) -> _EntryValue: ...
    @overload
    def get(self, tag: Union[int, str]) -> _EntryValue: ...
    @overload
    def get(self, tag: Union[int, str], default: Any) -> Any: ...
    def __contains__(self, tag: Union[int, str]) -> bool: ...
    def __copy__(self) -> Package: ...
    def __deepcopy__(self, memo: Any) -> Package: ...
    # Not iterable: iterate over header for the entries.
    __iter__: ClassVar[None]  # type: ignore[assignment]

class ScanIterator(
    Iterator[tuple[str, Union[Metadata, MetadataWithEpoch, PackageError, OSError]]]
):
    """The iterator of scan() and installed(): (path, result) in input order.

    One thread at a time: next() or close() from a thread while another is inside the
    iterator raises RuntimeError.
    """

    def __next__(
        self,
    ) -> tuple[str, Union[Metadata, MetadataWithEpoch, PackageError, OSError]]: ...
    def close(self) -> None: ...
    def __enter__(self) -> ScanIterator: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...

@overload
def read(path: _Path, *, check: Literal[False] = ...) -> Metadata:
    """Reads the metadata of the package file at path, as pkgpeek prints it."""

@overload
def read(path: _Path, *, check: Literal[True]) -> CheckedMetadata:
    """The same, with the package's "check" (header digest, signature's claims)."""

def open(source: Union[_Path, bytearray, memoryview]) -> Package:
    """Opens the package file at a path; a bytes path is a file name."""

def from_bytes(data: Union[bytes, bytearray, memoryview]) -> Package:
    """Opens a package held in memory: data is the file's bytes."""

def scan(
    paths: Union[_Path, Iterable[_Path]],
    *,
    jobs: Optional[int] = None,
    connections: Optional[int] = None,
    timeout: Optional[int] = None,
    header_bytes: Optional[Iterable[Optional[int]]] = None,
    epoch: bool = False,
    check: bool = False,
) -> ScanIterator:
    """Reads many packages in C++ threads; yields (path, result) in input order."""

def repository(
    url_or_dir: _Path,
    *,
    jobs: Optional[int] = None,
    connections: Optional[int] = None,
    timeout: Optional[int] = None,
    epoch: bool = False,
    check: bool = False,
) -> ScanIterator:
    """Reads every package of a yum/dnf repository; yields (path, result) as scan() does."""

class RepositoryIndex(Iterator[tuple[str, Optional[int]]]):
    """The iterator of repository_index(): (location, header_bytes).

    One thread at a time: next() from a thread while another is inside it raises RuntimeError.
    """

    def __next__(self) -> tuple[str, Optional[int]]: ...

def repository_index(url_or_dir: _Path, *, timeout: Optional[int] = None) -> RepositoryIndex:
    """The packages of a yum/dnf repository, from its index alone: (location, header_bytes)."""

def installed(
    path: _Path,
    *,
    jobs: Optional[int] = None,
    epoch: bool = False,
    check: bool = False,
) -> ScanIterator:
    """Reads the installed packages of an rpm database; yields (path, result) per record."""
