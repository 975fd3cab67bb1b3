/*
 * Turns package records, index entries and errors into Python objects, so its functions run with
 * the GIL held. A null result from the C API becomes a C++ exception that carries the pending
 * Python error, mostly through own(). Text is decoded in one of three ways: toolText replaces bad
 * bytes, decodeStrict raises on them, and escapedText keeps them recoverable. setPythonClasses has
 * to run before an Entry or a PackageError is made, because both are built by calling the classes
 * it stores. metadataDict and metadataOrError share one test for a record that cannot be
 * converted; the first raises the error, the second returns it as a value.
 */
#include "python/python_values.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "json/utf8.h"

namespace pkgpeek::python {
namespace {

// Owned for the life of the process: the module is never unloaded, and objects released after
// the interpreter's end would crash it.
PyObject* packageErrorClass = nullptr;
// Null until setPythonClasses has run; entryObject calls it without a test.
PyObject* entryClass = nullptr;

// Takes the new reference that a call returned; raises its pending error in C++ when the call
// failed (returned null).
template <class Object = py::object>
Object own(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  // Stealing takes over the reference that the call already gave; borrowing would add a second one
  // that nobody releases.
  return py::reinterpret_steal<Object>(result);
}

// The text with each byte that begins no well-formed UTF-8 sequence replaced by U+FFFD.
std::string withReplacements(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string repaired;
  // U+FFFD takes three bytes in UTF-8, so each replaced byte makes the text two bytes longer; the
  // 16 spare bytes cover eight of them before the string has to grow.
  repaired.reserve(text.size() + 16);
  std::size_t position = 0;
  while (position < text.size()) {
    if (static_cast<unsigned char>(text[position]) < 0x80) {
      repaired.push_back(text[position++]);
      continue;
    }
    const Utf8Sequence sequence = decodeUtf8(text, position);
    // Only one byte is skipped, so each bad byte gives a mark of its own: "a\xFF\xFEb" becomes a,
    // U+FFFD, U+FFFD, b, which is 8 bytes from 4. Python's "replace" handler differs, as it gives
    // one mark for a truncated E2 82 where this gives two.
    if (sequence.length == 0) {
      repaired.append(kReplacement);
      ++position;
    } else {
      repaired.append(text.substr(position, sequence.length));
      position += sequence.length;
    }
  }
  return repaired;
}

// The null error handler means "strict": text that is not UTF-8 raises UnicodeDecodeError instead
// of being repaired.
py::str decodeStrict(std::string_view text) {
  return own<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

// Each byte that cannot be decoded becomes a lone surrogate, 0xE9 for instance U+DCE9, and
// encoding with the same handler gives the original bytes back.
py::str escapedText(std::string_view text) {
  return own<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
}

py::str joinedToolText(const rpm::JoinedText& text) {
  // Zero or one part needs no joined copy; no parts at all give an empty str.
  if (text.parts.size() <= 1) return toolText(text.parts.empty() ? "" : text.parts.front());
  return toolText(text.joined());
}

py::list toolTextList(const rpm::StringRange& strings) {
  py::list list(strings.size());
  std::size_t i = 0;
  for (std::string_view text : strings) {
    // PyList_SET_ITEM takes over the reference, hence release(), and checks no bounds, so the
    // range must yield exactly size() strings. If toolText throws midway, the slots not yet filled
    // are null, which a list's destruction accepts.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i++), toolText(text).release().ptr());
  }
  return list;
}

// The keys of the metadata dict in the byte order in which the tool's writer puts them, made
// once and interned.
enum Key {
  kArchitecture,
  kBuildDate,
  kBuildHost,
  kDescription,
  kEpoch,
  kGroup,
  kLicense,
  kName,
  kPackager,
  kRelease,
  kSize,
  kSourceRpm,
  kSummary,
  kUrl,
  kVendor,
  kVersion,
  kKeyCount,
};

const std::array<PyObject*, kKeyCount>& keys() {
  static const std::array<PyObject*, kKeyCount> made = [] {
    constexpr std::array<const char*, kKeyCount> kNames = {
        "architecture", "build_date", "build_host", "description", "epoch", "group",
        "license",      "name",       "packager",   "release",     "size",  "source_rpm",
        "summary",      "url",        "vendor",     "version"};
    std::array<PyObject*, kKeyCount> objects{};
    for (std::size_t i = 0; i < kKeyCount; ++i) {
      objects[i] = PyUnicode_InternFromString(kNames[i]);
      // A throw leaves the static uninitialised, so the next call of keys() tries again.
      if (objects[i] == nullptr) throw py::error_already_set();
    }
    return objects;
  }();
  return made;
}

void setItem(py::dict& dict, Key key, const py::object& value) {
  // The dict takes references of its own to key and value, so the array keeps its keys and the
  // caller's value is released as usual.
  if (PyDict_SetItem(dict.ptr(), keys()[key], value.ptr()) != 0) throw py::error_already_set();
}

// Raises the exception object.
[[noreturn]] void raise(const py::object& exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  // error_already_set picks up the error set just before and carries it through the C++ frames
  // until pybind11 hands it back to Python.
  throw py::error_already_set();
}

// A list of count values, or the one value alone when single.
template <class MakeItem>
py::object valueOrList(std::uint32_t count, bool single, MakeItem makeItem) {
  // makeItem(0) runs without a look at count, so single may be true only when there is at least
  // one value.
  if (single) return makeItem(0);
  py::list list(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), makeItem(i).release().ptr());
  }
  return list;
}

const char* kindName(rpm::ErrorKind kind) {
  switch (kind) {
    case rpm::ErrorKind::kSystem:
      return "system";
    case rpm::ErrorKind::kOutOfMemory:
      return "out_of_memory";
    case rpm::ErrorKind::kTruncated:
      return "truncated";
    case rpm::ErrorKind::kMalformed:
      return "malformed";
    case rpm::ErrorKind::kLimitExceeded:
      return "limit_exceeded";
    case rpm::ErrorKind::kNotRegularFile:
      return "not_regular_file";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a case.
  return "malformed";
}

}  // namespace

void setPythonClasses(py::handle packageError, py::handle entry) {
  // On the first call both pointers are null, which Py_XDECREF accepts.
  Py_XDECREF(packageErrorClass);
  Py_XDECREF(entryClass);
  packageErrorClass = packageError.inc_ref().ptr();
  entryClass = entry.inc_ref().ptr();
}

py::str toolText(std::string_view text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (decoded != nullptr) return py::reinterpret_steal<py::str>(decoded);
  // Only a decoding error leads to the repair; any other, such as MemoryError, goes on to the
  // caller.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
  // The pending error has to go before the next C API call, which must not start with one set.
  PyErr_Clear();
  return decodeStrict(withReplacements(text));
}

namespace {

// The claims of a signature, as the tool's "signature" member writes them; created is its
// creation time's text, given when its packet was parsed.
py::dict signatureClaims(const check::Signature& signature,
                         const std::optional<Result<std::string>>& created) {
  // The three keys are set to None first, so the dict has the same keys whether or not the
  // signature's facts are known.
  py::dict claims;
  claims["algorithm"] = py::none();
  claims["created"] = py::none();
  claims["key_id"] = py::none();
  if (const auto& facts = signature.facts) {
    claims["algorithm"] = decodeStrict(facts->algorithm);
    // The first star opens the optional, the second the Result, so facts require a creation time
    // that was converted. metadataDict rules out a failed conversion through unconvertibleText
    // before it calls checkDict.
    claims["created"] = decodeStrict(**created);
    if (facts->keyId) {
      claims["key_id"] = decodeStrict(std::string_view(facts->keyId->data(), facts->keyId->size()));
    }
  }
  return claims;
}

}  // namespace

// The "check" dict of a record made with check=True.
py::dict checkDict(const CheckRecord& check) {
  py::dict dict;
  dict["header_digest"] = decodeStrict(check::headerDigestText(check.facts.headerDigest));
  py::object signature = py::none();
  if (check.facts.signature) signature = signatureClaims(*check.facts.signature, check.created);
  dict["signature"] = signature;
  // "signatures" and "repository" are left out when the record has none, while "signature" is
  // always there, as None if need be.
  if (check.facts.signatures) {
    py::list signatures;
    for (std::size_t i = 0; i < check.facts.signatures->size(); ++i) {
      // signaturesCreated runs parallel to signatures: item i of one belongs to item i of the
      // other.
      signatures.append(signatureClaims((*check.facts.signatures)[i], check.signaturesCreated[i]));
    }
    dict["signatures"] = signatures;
  }
  if (check.repository) {
    py::list names;
    for (std::string_view name : *check.repository) names.append(decodeStrict(name));
    dict["repository"] = names;
  }
  return dict;
}

namespace {

// Why the tool could not write the record's line (its build date, or with check its
// signature's creation time, could not be converted); nullptr when it could.
const std::string* unconvertibleText(const PackageRecord& record) {
  if (!record.buildDate) return &record.buildDate.error().text;
  if (!record.check) return nullptr;
  // An empty optional is no failure: there was no creation time to convert.
  if (record.check->created && !*record.check->created) {
    return &record.check->created->error().text;
  }
  for (const auto& created : record.check->signaturesCreated) {
    if (created && !*created) return &created->error().text;
  }
  return nullptr;
}

}  // namespace

py::object metadataOrError(const PackageRecord& record, bool withEpoch) {
  if (const std::string* text = unconvertibleText(record)) {
    return packageError("unconvertible", *text, py::none());
  }
  return metadataDict(record, withEpoch);
}

py::dict metadataDict(const PackageRecord& record, bool withEpoch) {
  // No endless recursion with metadataOrError: the same test holds there too, so that call returns
  // the error and does not come back here.
  if (unconvertibleText(record) != nullptr) raise(metadataOrError(record));
  const rpm::Metadata& metadata = record.metadata;
  py::dict dict;
  setItem(dict, kArchitecture, toolText(metadata.architecture));
  setItem(dict, kBuildDate, decodeStrict(*record.buildDate));
  setItem(dict, kBuildHost, toolText(metadata.buildHost));
  setItem(dict, kDescription, joinedToolText(metadata.description));
  // Without withEpoch the key is absent; with it, a package that has no epoch gets None. The place
  // between description and group keeps the byte order, as a dict keeps its insertion order.
  if (withEpoch) {
    setItem(dict, kEpoch,
            metadata.epoch ? own(PyLong_FromLong(*metadata.epoch)) : py::object(py::none()));
  }
  setItem(dict, kGroup, metadata.group ? py::object(toolTextList(*metadata.group)) : py::none());
  setItem(dict, kLicense, toolText(metadata.license));
  setItem(dict, kName, toolText(metadata.name));
  setItem(dict, kPackager, toolText(metadata.packager));
  setItem(dict, kRelease, toolText(metadata.release));
  setItem(dict, kSize, own(PyLong_FromUnsignedLongLong(metadata.size)));
  setItem(dict, kSourceRpm, toolText(metadata.sourceRpm));
  setItem(dict, kSummary, joinedToolText(metadata.summary));
  setItem(dict, kUrl, toolText(metadata.url));
  setItem(dict, kVendor, toolText(metadata.vendor));
  setItem(dict, kVersion, toolText(metadata.version));
  // Added last, after "version", and so outside the byte order of the keys before it.
  if (record.check) dict["check"] = checkDict(*record.check);
  return dict;
}

py::object entryValue(const rpm::IndexEntry& entry) {
  const std::uint32_t count = entry.count();
  switch (entry.dataType()) {
    case rpm::DataType::kNull:
      return py::none();
    case rpm::DataType::kChar:
    case rpm::DataType::kInt8:
    case rpm::DataType::kInt16:
    case rpm::DataType::kInt32:
    case rpm::DataType::kInt64:
      // One integer comes back bare, any other count as a list, so a count of 0 gives an empty
      // list.
      return valueOrList(count, count == 1, [&](std::uint32_t i) {
        return own(PyLong_FromLongLong(entry.integerAt(i)));
      });
    case rpm::DataType::kBin: {
      const auto bytes = entry.bytes();
      return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case rpm::DataType::kString:
    case rpm::DataType::kStringArray:
    case rpm::DataType::kI18nString: {
      const rpm::StringRange strings = entry.strings();
      // Only a plain string of count 1 comes back bare; a string array or translated string with
      // one item is still a list of one.
      if (entry.dataType() == rpm::DataType::kString && count == 1) {
        return escapedText(strings.front());
      }
      py::list list(count);
      Py_ssize_t i = 0;
      for (std::string_view text : strings) {
        // Nothing checks i against the list's length, so strings() must yield exactly count items.
        PyList_SET_ITEM(list.ptr(), i++, escapedText(text).release().ptr());
      }
      return list;
    }
  }
  return py::none();
}

py::object entryObject(const rpm::IndexEntry& entry) {
  // Borrowing adds a reference for the temporary object, so its end leaves the one held in
  // entryClass untouched.
  return py::reinterpret_borrow<py::object>(entryClass)(
      static_cast<std::uint32_t>(entry.tag()), static_cast<std::uint32_t>(entry.dataType()),
      entry.count(), entryValue(entry));
}

py::object packageError(std::string_view kind, std::string_view text,
                        const py::object& errorNumber) {
  return py::reinterpret_borrow<py::object>(packageErrorClass)(py::str(kind.data(), kind.size()),
                                                               toolText(text), errorNumber);
}

py::object packageError(const rpm::Error& error) {
  return packageError(
      kindName(error.kind), error.text,
      error.systemError != 0 ? py::object(py::int_(error.systemError)) : py::object(py::none()));
}

std::string systemPath(py::handle path) {
  PyObject* converted = nullptr;
  // Takes str, bytes or an os.PathLike and encodes with the file system's encoding; a path with an
  // embedded null byte raises ValueError. On success converted holds a new reference, which the
  // next line takes over.
  if (PyUnicode_FSConverter(path.ptr(), &converted) == 0) throw py::error_already_set();
  const auto bytes = py::reinterpret_steal<py::bytes>(converted);
  return std::string(PyBytes_AS_STRING(bytes.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::object systemError(int errorNumber, py::handle filename) {
  // OSError(errno, strerror, filename) makes the subclass that the errno stands for.
  return py::reinterpret_borrow<py::object>(PyExc_OSError)(
      errorNumber, own(PyUnicode_DecodeLocale(std::strerror(errorNumber), nullptr)), filename);
}

py::object openError(const rpm::Error& error, py::handle filename) {
  // Only a failed system call becomes an OSError; every other kind is a PackageError.
  if (error.kind != rpm::ErrorKind::kSystem) return packageError(error);
  return systemError(error.systemError, filename);
}

void raiseOpenError(const rpm::Error& error, py::handle filename) {
  raise(openError(error, filename));
}

}  // namespace pkgpeek::python
