// pkgpeek._pkgpeek: the compiled part of the Python package pkgpeek. The package's
// __init__.py adds the pure-Python classes (PackageError, Entry, the tag enumerations) and
// re-exports what is here; the stub pkgpeek/__init__.pyi documents the whole interface.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/input_texts.h"
#include "pkgpeek/rpm/metadata.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/tag.h"
#include "pkgpeek/version.h"
#include "python/package_record.h"
#include "python/python_values.h"
#include "python/repository_index.h"
#include "python/scan_iterator.h"
#include "python/without_gil.h"

namespace pkgpeek::python {
namespace {

// One row of the name tables below. Storing the number as a plain 32-bit integer lets tags,
// signature tags and data types share one row type, one list builder and one look-up loop.
struct TagName {
  const char* name;
  std::uint32_t number;
};

// The template accepts an enumerator of each of the three enums used below and drops its type. It
// is constexpr so that the tables are constants, and the name must be a string that lives as long
// as they do, as a literal does.
template <class TagType>
constexpr TagName named(const char* name, TagType tag) {
  return {name, static_cast<std::uint32_t>(tag)};
}

// The Python names of the standard tags (pkgpeek.Tag and pkgpeek.SignatureTag).
constexpr TagName kTagNames[] = {
    named("HEADER_IMMUTABLE", rpm::Tag::kHeaderImmutable),
    named("HEADER_I18N_TABLE", rpm::Tag::kHeaderI18nTable),
    named("NAME", rpm::Tag::kName),
    named("VERSION", rpm::Tag::kVersion),
    named("RELEASE", rpm::Tag::kRelease),
    named("EPOCH", rpm::Tag::kEpoch),
    named("SUMMARY", rpm::Tag::kSummary),
    named("DESCRIPTION", rpm::Tag::kDescription),
    named("BUILD_TIME", rpm::Tag::kBuildTime),
    named("BUILD_HOST", rpm::Tag::kBuildHost),
    named("SIZE", rpm::Tag::kSize),
    named("DISTRIBUTION", rpm::Tag::kDistribution),
    named("VENDOR", rpm::Tag::kVendor),
    named("LICENSE", rpm::Tag::kLicense),
    named("PACKAGER", rpm::Tag::kPackager),
    named("GROUP", rpm::Tag::kGroup),
    named("URL", rpm::Tag::kUrl),
    named("OS", rpm::Tag::kOs),
    named("ARCH", rpm::Tag::kArch),
    named("FILE_SIZES", rpm::Tag::kFileSizes),
    named("FILE_MODES", rpm::Tag::kFileModes),
    named("FILE_MTIMES", rpm::Tag::kFileMtimes),
    named("FILE_DIGESTS", rpm::Tag::kFileDigests),
    named("FILE_LINK_TOS", rpm::Tag::kFileLinkTos),
    named("FILE_FLAGS", rpm::Tag::kFileFlags),
    named("FILE_USER_NAME", rpm::Tag::kFileUserName),
    named("FILE_GROUP_NAME", rpm::Tag::kFileGroupName),
    named("SOURCE_RPM", rpm::Tag::kSourceRpm),
    named("ARCHIVE_SIZE", rpm::Tag::kArchiveSize),
    named("PROVIDE_NAME", rpm::Tag::kProvideName),
    named("REQUIRE_NAME", rpm::Tag::kRequireName),
    named("CHANGELOG_TIME", rpm::Tag::kChangelogTime),
    named("CHANGELOG_NAME", rpm::Tag::kChangelogName),
    named("CHANGELOG_TEXT", rpm::Tag::kChangelogText),
    named("DIR_INDEXES", rpm::Tag::kDirIndexes),
    named("BASE_NAMES", rpm::Tag::kBaseNames),
    named("DIR_NAMES", rpm::Tag::kDirNames),
    named("PAYLOAD_FORMAT", rpm::Tag::kPayloadFormat),
    named("PAYLOAD_COMPRESSOR", rpm::Tag::kPayloadCompressor),
    named("PAYLOAD_FLAGS", rpm::Tag::kPayloadFlags),
    named("LONG_SIZE", rpm::Tag::kLongSize),
};
// Kept apart from kTagNames because both hold a "SIZE", each from its own enum. tagNumber searches
// kTagNames alone, so a name that stands only here, such as "PGP", raises KeyError there; look
// such an entry up by its number.
constexpr TagName kSignatureTagNames[] = {
    named("HEADER_SIGNATURES", rpm::SignatureTag::kHeaderSignatures),
    named("DSA_HEADER", rpm::SignatureTag::kDsaHeader),
    named("RSA_HEADER", rpm::SignatureTag::kRsaHeader),
    named("SHA1_HEADER", rpm::SignatureTag::kSha1Header),
    named("SHA256_HEADER", rpm::SignatureTag::kSha256Header),
    named("SIZE", rpm::SignatureTag::kSize),
    named("PGP", rpm::SignatureTag::kPgp),
    named("MD5", rpm::SignatureTag::kMd5),
    named("GPG", rpm::SignatureTag::kGpg),
    named("PAYLOAD_SIZE", rpm::SignatureTag::kPayloadSize),
};
// Only handed to Python as _DATA_TYPES; no look-up in this module reads it.
constexpr TagName kDataTypeNames[] = {
    named("NULL", rpm::DataType::kNull),
    named("CHAR", rpm::DataType::kChar),
    named("INT8", rpm::DataType::kInt8),
    named("INT16", rpm::DataType::kInt16),
    named("INT32", rpm::DataType::kInt32),
    named("INT64", rpm::DataType::kInt64),
    named("STRING", rpm::DataType::kString),
    named("BIN", rpm::DataType::kBin),
    named("STRING_ARRAY", rpm::DataType::kStringArray),
    named("I18NSTRING", rpm::DataType::kI18nString),
};

// Makes one (name, number) tuple for each row, in table order; N is deduced from the array, so a
// row added to a table needs no count changed elsewhere. It creates Python objects and so needs
// the interpreter's lock.
template <std::size_t N>
py::list nameList(const TagName (&names)[N]) {
  py::list list;
  for (const TagName& tag : names) list.append(py::make_tuple(tag.name, tag.number));
  return list;
}

// The shared last step of opening from a path and from memory: a failure passes through unchanged,
// a package is moved into its record. Both callers run it inside withoutGil, so nothing here may
// touch a Python object.
Result<PackageRecord, rpm::Error> recordOf(Result<rpm::Package, rpm::Error> opened,
                                           SharedLocalZone& zone, bool check = false) {
  if (!opened) return std::move(opened).error();
  return makeRecord(std::move(*opened), zone, check);
}

// Runs Python's signal handlers when a signal interrupts a wait of an open, as the builtin
// open() does: an exception of a handler's (KeyboardInterrupt) ends the open and stays set on
// the thread, to be raised once the open has returned; a handler that returns lets the wait go
// on. Made with the lock held, asked without it; only the main thread runs handlers.
class PythonSignals final : public rpm::Interruption {
 public:
  // PyThreadState_Get needs the lock, so the object must be made before withoutGil releases it,
  // and on the thread that will do the waiting.
  PythonSignals() : thread_(PyThreadState_Get()) {}

  // Entered without the lock and left without it, whatever the handler did. The exception a
  // handler raises is stored in the thread state, so it survives the release and is still there
  // when openRecord looks for it.
  bool stopsOpen() override {
    takeGilBack(thread_);
    // PyErr_CheckSignals returns -1 when a handler raised and 0 otherwise; off the main thread it
    // runs no handler and returns 0.
    raised_ = PyErr_CheckSignals() != 0;
    // Released even after a handler has raised: withoutGil takes the lock back itself when the
    // open returns, and would block forever on a lock this thread still held.
    PyEval_SaveThread();
    return raised_;
  }
  bool raised() const { return raised_; }

 private:
  PyThreadState* thread_;
  bool raised_ = false;
};

// Opens the package and makes its record without the interpreter's lock; raises what a signal
// handler raised during the open's wait.
Result<PackageRecord, rpm::Error> openRecord(const std::string& path, SharedLocalZone& zone,
                                             bool check = false) {
  // Must stand before withoutGil, since its constructor needs the lock, and must outlive the open,
  // which refers to it.
  PythonSignals signals;
  auto record = withoutGil([&]() -> Result<PackageRecord, rpm::Error> {
    // An empty path is answered here as a failed system call with ENOENT, without trying to open
    // anything.
    if (path.empty()) {
      return rpm::Error{rpm::ErrorKind::kSystem, ENOENT, std::string(kEmptyPathText)};
    }
    return recordOf(openPackageFile(path, signals), zone, check);
  });
  // Tested before the record is looked at: after an interrupted open the handler's exception takes
  // precedence over whatever the open returned. error_already_set picks up the exception that is
  // still set on the thread.
  if (signals.raised()) throw py::error_already_set();
  return record;
}

// Raises TypeError for an object that is not bytes-like.
Result<PackageRecord, rpm::Error> openBytesRecord(const py::object& source, SharedLocalZone& zone) {
  Py_buffer view;
  // PyBUF_SIMPLE asks for one contiguous run of bytes, so buf and len describe all of the data; a
  // memoryview with gaps, such as one sliced with a step, is refused here with Python's own
  // exception.
  if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  // Releases the view on every way out. It is destroyed after withoutGil has returned or thrown,
  // hence with the lock held again, as PyBuffer_Release requires. The record outlives the view and
  // so must not point into it.
  std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
  // The open view keeps a bytearray from being resized while other Python threads run, so the
  // pointer stays valid without the lock.
  return withoutGil([&] {
    return recordOf(
        rpm::openPackage(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view.buf),
                                                       static_cast<std::size_t>(view.len))),
        zone);
  });
}

// The tag number of a look-up key: an int (a Tag member is one) or the name of a Tag member.
// nullopt for a number that no entry can have.
std::optional<std::uint32_t> tagNumber(py::handle tag) {
  if (py::isinstance<py::str>(tag)) {
    const auto name = tag.cast<std::string>();
    // The comparison is exact, so case counts: "NAME" is found and "name" is not.
    for (const TagName& known : kTagNames) {
      if (name == known.name) return known.number;
    }
    // Thrown through Section::find and its callers, so an unknown name raises in get() and in the
    // "in" test as well, instead of reading as an absent tag.
    throw py::key_error("no tag is named " + name);
  }
  // Subclasses of int pass too, which is how members of an integer enumeration are accepted.
  if (!PyLong_Check(tag.ptr())) throw py::type_error("a tag is an int or a Tag name");
  const unsigned long long number = PyLong_AsUnsignedLongLong(tag.ptr());
  // The returned number alone cannot show a failure, so the error indicator is asked. It has to be
  // cleared, or the next Python call would run with a stale OverflowError set.
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();  // negative or too large: no entry has it
    return std::nullopt;
  }
  // Without this test the cast would wrap: 4294967296 would become 0 and 4294968296 would become
  // 1000, finding an entry nobody asked for.
  if (number > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// One header structure of an open package, as a read-only sequence of entries.
class Section {
 public:
  // Shares ownership of the record, so a Section kept in Python stays usable after its Package has
  // been collected.
  Section(std::shared_ptr<const PackageRecord> record, bool signature)
      : record_(std::move(record)), signature_(signature) {}

  // The reference points into the shared record and is valid only while this Section, or another
  // owner of the record, exists.
  const rpm::HeaderStructure& structure() const {
    return signature_ ? record_->package.signature() : record_->package.header();
  }
  std::size_t size() const { return structure().entryCount(); }

  // Negative positions count from the end once: with 5 entries, -1 becomes 4, while -6 becomes -1
  // and raises IndexError. The range test also has to precede the dereference of entry() below.
  py::object at(Py_ssize_t position) const {
    const auto count = static_cast<Py_ssize_t>(size());
    if (position < 0) position += count;
    if (position < 0 || position >= count) throw py::index_error("entry index out of range");
    return entryObject(*structure().entry(static_cast<std::size_t>(position)));
  }

  // The entries of a slice, as a list.
  py::list slice(const py::slice& range) const {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    Py_ssize_t length = 0;
    // compute clamps the bounds as Python does and gives the number of items. With 5 entries,
    // [::-2] gives start 4, step -2 and length 3, so the loop takes entries 4, 2 and 0.
    if (!range.compute(static_cast<Py_ssize_t>(size()), &start, &stop, &step, &length)) {
      throw py::error_already_set();
    }
    py::list entries(length);
    for (Py_ssize_t i = 0; i < length; ++i, start += step) {
      // The list starts with empty places, and PyList_SET_ITEM takes over the reference it is
      // given, hence release(). If at() throws midway, the list is destroyed with places still
      // empty, which Python allows.
      PyList_SET_ITEM(entries.ptr(), i, at(start).release().ptr());
    }
    return entries;
  }

  // When several entries carry the tag, the first one wins. None stands both for a number beyond
  // the 32-bit range and for a tag the section lacks.
  py::object find(py::handle tag) const {
    const std::optional<std::uint32_t> number = tagNumber(tag);
    if (!number) return py::none();
    const auto entry = structure().findFirst(static_cast<rpm::Tag>(*number));
    return entry ? entryObject(*entry) : py::none();
  }

 private:
  std::shared_ptr<const PackageRecord> record_;
  bool signature_;
};

// Walks a Section's entries.
class SectionIterator {
 public:
  // Holds its own Section, and through it the record, so the iteration goes on even if the Section
  // it came from is gone.
  explicit SectionIterator(Section section) : section_(std::move(section)) {}
  py::object next() {
    // position_ stays at the end once it gets there, so every later call raises StopIteration
    // again, as Python's iterator protocol demands.
    if (position_ >= section_.size()) throw py::stop_iteration();
    return section_.at(static_cast<Py_ssize_t>(position_++));
  }

 private:
  Section section_;
  std::size_t position_ = 0;
};

// Owns the record jointly with the Sections it hands out. The record is const, so all of them can
// read the same one without copying it.
class PythonPackage {
 public:
  explicit PythonPackage(PackageRecord record)
      : record_(std::make_shared<const PackageRecord>(std::move(record))) {}

  py::dict metadata() const { return metadataDict(*record_); }
  // Tests for presence, not for value: an epoch of 0 comes back as 0, and only a missing one as
  // None.
  py::object epoch() const {
    const auto& epoch = record_->metadata.epoch;
    return epoch ? py::object(py::int_(*epoch)) : py::object(py::none());
  }
  std::uint64_t installedSize() const { return record_->metadata.installedSize; }
  Section header() const { return Section(record_, false); }
  Section signature() const { return Section(record_, true); }

  // The value of the first header entry with the tag; KeyError without one.
  py::object value(py::handle tag) const {
    // The test is made on the entry rather than on its value, so the two cannot be confused. The
    // key is given in its repr form: a missing 1000 is reported as 1000, a missing "EPOCH" with
    // its quotes.
    py::object entry = header().find(tag);
    if (entry.is_none()) throw py::key_error(py::repr(tag).cast<std::string>());
    return entry.attr("value");
  }
  py::object get(py::handle tag, py::object fallback) const {
    py::object entry = header().find(tag);
    return entry.is_none() ? std::move(fallback) : py::object(entry.attr("value"));
  }
  bool contains(py::handle tag) const { return !header().find(tag).is_none(); }

  // toolText comes first because pybind11 decodes the returned string as strict UTF-8: a raw name
  // with a malformed byte would make repr() itself raise.
  std::string repr() const {
    const rpm::Metadata& metadata = record_->metadata;
    return "<pkgpeek.Package " + toolText(metadata.name).cast<std::string>() + "-" +
           toolText(metadata.version).cast<std::string>() + "-" +
           toolText(metadata.release).cast<std::string>() + "." +
           toolText(metadata.architecture).cast<std::string>() + ">";
  }

 private:
  std::shared_ptr<const PackageRecord> record_;
};

py::dict readPackage(const py::object& path, bool check) {
  // currentLocalZone guards its kept zones with no mutex, so it is called here, before openRecord
  // releases the interpreter's lock. The shared pointer it returns lives to the end of this
  // statement and keeps the zone alive during the open, even if another thread's call drops it
  // from the kept ones.
  auto record = openRecord(systemPath(path), *currentLocalZone(), check);
  // raiseOpenError never returns, so the record is dereferenced only when there is one. It gets
  // the caller's own path object for the exception's filename.
  if (!record) raiseOpenError(record.error(), path);
  return metadataDict(*record);
}

// Whether source names a file as os.fspath takes one: a str, bytes or os.PathLike object.
bool isPath(py::handle source) {
  // Looks for __fspath__ on the type and not on the object, as os.fspath does, so an attribute set
  // on a single instance does not make it a path.
  PyObject* const object = source.ptr();
  return PyUnicode_Check(object) || PyBytes_Check(object) ||
         PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__") != 0;
}

PythonPackage openBytes(const py::object& data) {
  auto record = openBytesRecord(data, *currentLocalZone());
  // Bytes in memory have no file name, hence None.
  if (!record) raiseOpenError(record.error(), py::none());
  return PythonPackage(std::move(*record));
}

// A path, or any other bytes-like object (bytearray, memoryview) as the package's bytes.
PythonPackage openAny(const py::object& source) {
  // isPath is asked first because bytes objects offer a buffer too: open(b"a.rpm") opens the file
  // of that name, while a bytearray is read as the package itself.
  if (!isPath(source) && PyObject_CheckBuffer(source.ptr()) != 0) return openBytes(source);
  auto record = openRecord(systemPath(source), *currentLocalZone());
  if (!record) raiseOpenError(record.error(), source);
  return PythonPackage(std::move(*record));
}

}  // namespace
}  // namespace pkgpeek::python

// The name must match the file name of the extension module, since Python derives the init
// function's name from it.
PYBIND11_MODULE(_pkgpeek, module) {
  namespace py = pybind11;
  using namespace pkgpeek::python;
  module.doc() = "The compiled part of pkgpeek; use the names that pkgpeek exports.";
  module.attr("__version__") = PKGPEEK_VERSION;
  module.attr("_TAGS") = nameList(kTagNames);
  module.attr("_SIGNATURE_TAGS") = nameList(kSignatureTagNames);
  module.attr("_DATA_TYPES") = nameList(kDataTypeNames);
  // Has to be called before the first entry or PackageError is made, as both are built from the
  // classes it hands over.
  module.def("_set_classes", &setPythonClasses, py::arg("package_error"), py::arg("entry"),
             "Hands the module the classes that pkgpeek's __init__ defines.");

  // No constructor is bound, so Python code gets a Package only from open() and from_bytes(). The
  // chain ends in an assignment to __iter__, so further def calls belong before that line.
  py::class_<PythonPackage>(module, "Package",
                            "An open package: its metadata and both header structures.")
      .def_property_readonly("metadata", &PythonPackage::metadata,
                             "The dict that read() returns for this package.")
      .def_property_readonly("epoch", &PythonPackage::epoch,
                             "The epoch (first INT32 value), or None when the package has none.")
      .def_property_readonly(
          "installed_size", &PythonPackage::installedSize,
          "The installed size in bytes, from the 64-bit size entry when the 32-bit one is absent.")
      .def_property_readonly("header", &PythonPackage::header,
                             "The header section's entries, in index order.")
      .def_property_readonly("signature", &PythonPackage::signature,
                             "The signature section's entries, in index order.")
      .def("__getitem__", &PythonPackage::value, py::arg("tag"),
           "The value of the first header entry with the tag (a number or a Tag name).")
      .def("get", &PythonPackage::get, py::arg("tag"), py::arg("default") = py::none(),
           "The value of the first header entry with the tag, or default.")
      .def("__contains__", &PythonPackage::contains, py::arg("tag"),
           "Whether the header section has an entry with the tag.")
      .def("__repr__", &PythonPackage::repr, "<pkgpeek.Package name-version-release.arch>")
      // Not iterable: without this, iter() would walk __getitem__ from 0 and end in KeyError.
      .attr("__iter__") = py::none();

  // The two __getitem__ overloads are tried in this order: a slice does not convert to an index,
  // so it falls through to the second.
  py::class_<Section>(module, "Section",
                      "A header structure: a read-only sequence of Entry in index order.")
      .def("__len__", &Section::size, "The number of entries.")
      .def("__getitem__", &Section::at, py::arg("index"),
           "The entry at the index position (negative counts from the end).")
      .def("__getitem__", &Section::slice, py::arg("index"), "The entries of a slice, as a list.")
      .def(
          "__iter__", [](const Section& section) { return SectionIterator(section); },
          "The entries in index order.")
      .def("find", &Section::find, py::arg("tag"),
           "The first entry with the tag (a number or a Tag name), or None.");

  // __iter__ takes and returns the Python object itself, so iter(it) is it and both share one
  // position.
  py::class_<SectionIterator>(module, "SectionIterator", "Walks a Section's entries.")
      .def(
          "__iter__", [](py::object self) { return self; }, "The iterator itself.")
      .def("__next__", &SectionIterator::next, "The next entry.");

  // check is keyword-only, and its default leaves the dict at the fifteen keys.
  module.def("read", &readPackage, py::arg("path"), py::kw_only(), py::arg("check") = false,
             R"(Reads the metadata of the package file at path.

Returns exactly json.loads(line)["result"] for the line that pkgpeek prints for the same
file under the same TZ: fifteen keys, texts with each byte that is not UTF-8 replaced by
U+FFFD, group None or a list, size an int, build_date the tool's date-time text.
With check=True the dict has a sixteenth key, "check": json.loads(line)["check"] for the
line of pkgpeek-scan --check (the header digest, and the signature's claims, parsed, not
verified).
Raises the OSError subclass of a failed system call (with errno and filename), or
PackageError for a package that cannot be read. A named pipe waits for its writer and its
bytes as the builtin open() does: a signal's Python handler runs during the wait, and what it
raises (KeyboardInterrupt at Ctrl-C) ends the read.)");
  module.def("open", &openAny, py::arg("source"),
             R"(Opens the package file at a path (str, bytes or os.PathLike).

A bytes path is a file name, as in read(). A bytearray or memoryview is still taken as the
package's bytes, as from_bytes() takes it. Raises as read() does.)");
  module.def("from_bytes", &openBytes, py::arg("data"),
             R"(Opens a package held in memory: data is the file's bytes (any bytes-like object).

The bytes are copied. Raises PackageError as read() does for the same file, or TypeError
for an object that is not bytes-like.)");
  defineScan(module);
  defineRepositoryIndex(module);
}
