// repository_index(): a repository's package list, read once by a client that hands parts of
// it to other processes (examples/dask_scan.py --repo), which pass it back to scan().
#include "python/repository_index.h"

#include <memory>
#include <optional>
#include <utility>

#include "batch/input_list.h"
#include "batch/repository_inputs.h"
#include "python/one_caller.h"
#include "python/python_values.h"
#include "python/without_gil.h"

namespace py = pybind11;

namespace pkgpeek::python {
namespace {

// The listing of one repository, driven by Python's iteration on the caller's thread.
class RepositoryIndex {
 public:
  explicit RepositoryIndex(const batch::RepositorySource& source)
      : listing_(std::make_unique<batch::RepositoryListing>(source, hook_)) {}

  py::tuple next() {
    // Taken while the GIL is still held: withoutGil below lets other threads run, and one of them
    // could enter next() on the same listing.
    const OneCaller caller(inUse_, "RepositoryIndex");
    // Once the listing has ended or failed, every further call ends here, as Python's iterator
    // protocol asks.
    if (!listing_) throw py::stop_iteration();
    // The listing may read files or the network here, so the callable touches no Python object.
    std::optional<batch::Input> input = withoutGil([&] { return listing_->next(); });
    if (!input) {
      listing_.reset();
      throw py::stop_iteration();
    }
    if (input->listingFailure) {
      // Dropped before the error is raised, so a next() after the PackageError gives StopIteration
      // and does not read on.
      listing_.reset();
      const py::object error = packageError("repository", input->listingFailure->text, py::none());
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      throw py::error_already_set();
    }
    // The reverse of the conversion in systemPath: bytes that the file system's encoding cannot
    // decode become surrogates, so the str leads back to the same bytes when it is passed to
    // scan().
    py::object path = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
        input->path.data(), static_cast<Py_ssize_t>(input->path.size())));
    if (!path) throw py::error_already_set();
    // 0 stands for a length the index does not give. It leaves as None, which startScan turns back
    // into 0, while a length such as 4096 passes through both ways unchanged.
    py::object bytes =
        input->headerBytes != 0 ? py::object(py::int_(input->headerBytes)) : py::object(py::none());
    return py::make_tuple(path, bytes);
  }

 private:
  // Declared before listing_, so it exists when the constructor hands it to the listing and is
  // destroyed after it.
  batch::ListingHook hook_;
  std::unique_ptr<batch::RepositoryListing> listing_;
  bool inUse_ = false;  // a call is inside next()
};

}  // namespace

void defineRepositoryIndex(py::module_& module) {
  py::class_<RepositoryIndex>(module, "RepositoryIndex",
                              "The iterator of repository_index(): (location, header_bytes).")
      .def(
          "__iter__", [](py::object self) { return self; }, "The iterator itself.")
      .def("__next__", &RepositoryIndex::next,
           "The next package's (location, header_bytes). RuntimeError while another thread is "
           "inside the iterator.");
  module.def(
      "repository_index",
      [](const py::object& location, const py::object& timeout) {
        // systemPath takes str, bytes and path objects alike, so a URL goes the same way as a
        // directory.
        batch::RepositorySource source{0, 0, systemPath(location)};
        // None leaves the source's own default in place.
        if (!timeout.is_none()) source.timeoutSeconds = timeout.cast<unsigned>();
        return std::make_unique<RepositoryIndex>(source);
      },
      py::arg("url_or_dir"), py::kw_only(), py::arg("timeout") = py::none(),
      R"(The packages of a yum/dnf repository, from its index alone: (location, header_bytes).

The index is read and checked as repository() reads it; location is the package's path or
URL (with any user and password of url_or_dir), header_bytes the bytes from the package's
start that hold its header (None when the index does not tell). Give them back to scan()
(scan(locations, header_bytes=...)) to read the packages elsewhere, each with one range
request. An index that cannot be read raises PackageError of kind "repository"; timeout (seconds,
default 60) bounds the download of repomd.xml and of the primary file, each from its request
to its last byte. As a scan, the iterator serves one thread at a time: next() from a thread
while another is inside it raises RuntimeError.)");
}

}  // namespace pkgpeek::python
