// repository_index(): the package list of a repository read once, for a client that spreads
// the reading over other processes; each location goes back to scan() with its header bytes.
#pragma once

#include <pybind11/pybind11.h>

namespace pkgpeek::python {

// Adds RepositoryIndex and repository_index() to the module.
void defineRepositoryIndex(pybind11::module_& module);

}  // namespace pkgpeek::python
