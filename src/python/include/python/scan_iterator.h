// pkgpeek.scan and pkgpeek.installed: the ordered engine (batch/engine.h) behind a Python
// iterator. installed() lists the records of one database (batch/installed_inputs.h), whose
// headers the listing opens; a record gives what a package file of its header would.
//
// The engine's workers open each input and make its record (python/package_record.h) without
// the interpreter's lock; the iterator pulls the records in input order and makes the Python
// objects on the caller's thread. For each input it yields what read() would return or raise:
// the metadata dict, the OSError subclass of a failed system call (with errno and filename),
// or the PackageError; a URL that cannot be fetched yields PackageError(kind "remote").
//
// Leaving the iteration (break, close(), garbage collection) stops the engine without
// waiting long on an input nobody asked for. The wait for the next record gives way to
// signals (KeyboardInterrupt), never reacquires the interpreter's lock from a destructor (a
// daemon thread at the interpreter's exit just stays where it is), and an iterator inherited
// by a forked child ends at once, leaving the parent's threads alone. A call from a thread
// while another is inside the iterator raises RuntimeError (python/one_caller.h).
#pragma once

#include <pybind11/pybind11.h>

namespace pkgpeek::python {

// Adds ScanIterator, scan() and installed() to the module.
void defineScan(pybind11::module_& module);

}  // namespace pkgpeek::python
