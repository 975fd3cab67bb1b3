// The Python objects of the module's answers: texts, the metadata dict, index entries and
// errors. Everything here runs with the interpreter's lock held.
//
// Texts take two forms. The metadata dict's texts are exactly what json.loads makes of
// pkgpeek's line: each byte that begins no well-formed UTF-8 sequence is U+FFFD, as the tool's
// JSON writer writes it. The values of index entries keep every byte instead: text that is not
// UTF-8 is decoded with "surrogateescape", so value.encode("utf-8", "surrogateescape") gives
// the stored bytes back.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/package.h"
#include "python/package_record.h"

namespace pkgpeek::python {

namespace py = pybind11;

// The classes that the package's Python part defines: PackageError(kind, text, errno) and
// Entry(tag, type, count, value). Set once, when the package is imported.
void setPythonClasses(py::handle packageError, py::handle entry);

// The text as the tool's JSON line carries it.
py::str toolText(std::string_view text);

// The metadata dict of the package: the fifteen keys of pkgpeek's result, in the order of its
// line, and with withEpoch "epoch" (an int, or None without one) where pkgpeek-scan --epoch
// puts it. Raises PackageError (kind "unconvertible") when the tool could not write the build
// date in the local zone.
py::dict metadataDict(const PackageRecord& record, bool withEpoch = false);
// The same dict, or the PackageError that metadataDict raises, as a value.
py::object metadataOrError(const PackageRecord& record, bool withEpoch = false);

// The value of an index entry (see Entry in the stub) and the entry itself.
py::object entryValue(const rpm::IndexEntry& entry);
py::object entryObject(const rpm::IndexEntry& entry);

// The PackageError for an open's failure; errno is the system error of a system failure.
py::object packageError(const rpm::Error& error);
py::object packageError(std::string_view kind, std::string_view text,
                        const py::object& errorNumber);

// The open's failure: the OSError subclass of its errno, with filename, for a failed system
// call; PackageError otherwise. raiseOpenError raises it.
py::object openError(const rpm::Error& error, py::handle filename);
[[noreturn]] void raiseOpenError(const rpm::Error& error, py::handle filename);
// The path as the system takes it: str (encoded as os.fsencode does), bytes or os.PathLike.
std::string systemPath(py::handle path);

// The OSError subclass of errorNumber, with its description and filename.
py::object systemError(int errorNumber, py::handle filename);

}  // namespace pkgpeek::python
