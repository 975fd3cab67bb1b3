/*
 * Runs scans on the batch engine's threads and hands the results to Python as (path, result)
 * pairs. The start functions gather the sources, and startBatch checks the counts and starts the
 * engine with a RecordFormer. The former turns each input into a ScanOutcome on a worker thread,
 * without touching a Python object. ScanIterator pulls the outcomes on the caller's thread,
 * waiting without the GIL, and builds Python values only when it holds the GIL again. Failures of
 * single inputs travel as outcomes and become results, so one bad package does not end the
 * iteration.
 */
#include "python/scan_iterator.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/system_error_text.h"
#include "batch/defaults.h"
#include "batch/engine.h"
#include "batch/repository_inputs.h"
#include "pkgpeek/remote.h"
#include "python/one_caller.h"
#include "python/package_record.h"
#include "python/python_values.h"
#include "python/without_gil.h"
#include "repo/comparison.h"

namespace pkgpeek::python {
namespace {

// How often a wait for the next record looks for signals.
constexpr std::chrono::milliseconds kSignalCheckPeriod{100};

// What a worker made of one input, before any Python object exists.
struct ScanOutcome {
  // Set for every outcome. Of the three optionals below, form() has to fill one: valueOf tests the
  // two failures and then reads package without a test.
  std::string path;
  // Why the input could not be listed (a directory that cannot be read), with its errno.
  std::optional<SystemError> listingFailure;
  // For a package, local or fetched: its record, or why it could not be opened.
  std::optional<Result<PackageRecord, rpm::Error>> package;
  // For a URL whose transfer failed.
  std::optional<remote::Error> transferFailure;
};

// startBatch makes one former for the whole scan, so form() may run on several threads at once; it
// only reads the members and keeps what it makes in the outcome.
class RecordFormer final : public batch::Former<ScanOutcome> {
 public:
  // The former holds its zone: the engine's threads may outlive the scan's iterator.
  RecordFormer(std::shared_ptr<SharedLocalZone> localZone, bool check)
      : localZone_(std::move(localZone)), check_(check) {}

  ScanOutcome form(batch::Input input, batch::Worker& worker) override {
    ScanOutcome outcome;
    try {
      // Tested first, because an input that could not be listed has no package to open.
      if (input.listingFailure) {
        outcome.listingFailure = std::move(input.listingFailure);
      } else if (input.remote) {
        formFetched(input, worker.fetchPackage(input), outcome);
      } else if (input.record) {
        // A database record, its header opened by the listing.
        if (*input.record) {
          outcome.package.emplace(makeRecord(std::move(**input.record), *localZone_, check_));
        } else {
          outcome.package.emplace(std::move(*input.record).error());
        }
      } else {
        auto opened = worker.openPackage(input);
        input.directory.reset();  // the walk may go on as soon as the directory is let go
        if (opened) {
          // No server told a file length for a local file, hence nullopt.
          outcome.package.emplace(withRepository(
              input, makeRecord(std::move(*opened), *localZone_, check_), std::nullopt));
        } else {
          outcome.package.emplace(std::move(opened).error());
        }
      }
    } catch (const std::bad_alloc&) {
      outcome.package.emplace(batch::outOfMemoryError(input.path));
    }
    // Moved last, because the branches above and outOfMemoryError in the handler still read
    // input.path.
    outcome.path = std::move(input.path);
    return outcome;
  }

 private:
  // With check, a package of a repository also has the fields on which the index disagrees;
  // toldSize is a URL's file length as its server told it.
  static PackageRecord withRepository(const batch::Input& input, PackageRecord record,
                                      std::optional<std::uint64_t> toldSize) {
    // Both conditions are needed: record.check is there only when checking was asked for, and
    // repositoryEntry only for a package listed from a repository's index. Otherwise the record
    // passes through unchanged.
    if (record.check && input.repositoryEntry) {
      record.check->repository = repo::disagreementsOfRead(
          *input.repositoryEntry, record.package, input.path, input.remote != nullptr, toldSize);
    }
    return record;
  }

  // Takes fetched by value, so the package or the error can be moved out of it.
  void formFetched(const batch::Input& input, batch::RemotePackage fetched, ScanOutcome& outcome) {
    if (fetched.outcome) {
      outcome.package.emplace(withRepository(
          input, makeRecord(std::move(*fetched.outcome), *localZone_, check_), fetched.fileSize));
      return;
    }
    remote::Error failure = std::move(fetched.outcome).error();
    // This kind carries a package error inside. It goes where a local file's error goes, so a
    // broken package gives the same result by URL as by path; the other kinds become "remote"
    // errors.
    if (failure.kind == remote::ErrorKind::kPackage) {
      outcome.package.emplace(std::move(failure.package));
    } else {
      outcome.transferFailure.emplace(std::move(failure));
    }
  }

  std::shared_ptr<SharedLocalZone> localZone_;
  bool check_;
};

using ScanBatch = batch::Batch<ScanOutcome>;

class ScanIterator {
 public:
  ScanIterator(std::unique_ptr<ScanBatch> batch, bool withEpoch)
      : batch_(std::move(batch)), withEpoch_(withEpoch) {}
  ScanIterator(const ScanIterator&) = delete;
  ScanIterator& operator=(const ScanIterator&) = delete;
  // No OneCaller is needed here: Python keeps the object alive during a call, so none can be
  // inside it when it is destroyed.
  ~ScanIterator() { stop(); }

  py::tuple next() {
    // Marks the scan as in use while the GIL is still held; the wait below releases the GIL, and
    // another thread could then enter next() or close().
    const OneCaller caller(inUse_, kClassName);
    if (!batch_) throw py::stop_iteration();
    // After a fork the child has only the thread that forked, so no worker would ever deliver an
    // outcome and the wait would not end. stop() empties batch_, so the first next() in the child
    // raises RuntimeError and later ones StopIteration.
    if (!batch_->engine().inStartingProcess()) {
      stop();
      throw std::runtime_error("this scan was started in another process");
    }
    std::optional<ScanOutcome> outcome;
    for (;;) {
      // The wait is cut into slices of 100 ms, with a new deadline each round. Python's signal
      // handlers run only with the GIL held, so one long wait would hold back Ctrl-C until the
      // next record was ready.
      const batch::Pull pull = withoutGil([&] {
        return batch_->next(outcome, batch::Wait::kBlock,
                            std::chrono::steady_clock::now() + kSignalCheckPeriod);
      });
      if (pull == batch::Pull::kOutcome) break;
      // Neither an outcome nor a timeout means that nothing more will come, so the threads are
      // stopped at once and not only when the iterator is destroyed.
      if (pull != batch::Pull::kTimedOut) {
        stop();
        throw py::stop_iteration();
      }
      // An exception from a signal handler, such as KeyboardInterrupt, leaves next() but not the
      // scan: the batch stays, and a later next() goes on with it. Off the main thread the check
      // does nothing and returns 0.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return valueOf(std::move(outcome), withEpoch_);
  }

  // close() and the end of a with block: refused while another call is inside the scan.
  void close() {
    const OneCaller caller(inUse_, kClassName);
    // A second close() finds no batch and does nothing.
    stop();
  }

 private:
  static constexpr const char* kClassName = "ScanIterator";

  // Shared by next(), close() and the destructor, and may be called again at any time.
  void stop() noexcept {
    if (!batch_) return;
    // batch_ is emptied before the GIL is released below, so a thread that runs meanwhile sees a
    // scan that has ended, not one half torn down.
    std::unique_ptr<ScanBatch> batch = std::move(batch_);
    if (!batch->engine().inStartingProcess()) return;  // leaves the parent's engine alone
    // During finalization a thread that releases the GIL may not get it back, so here the batch is
    // destroyed with the GIL held.
    if (interpreterFinalizing()) {
      batch.reset();  // no other Python thread runs any more
      return;
    }
    // Ending the batch stops its threads, which can take a while; other Python threads may run
    // meanwhile.
    withoutGil([&] {
      batch.reset();
      return true;
    });
  }

  static py::tuple valueOf(std::optional<ScanOutcome> outcome, bool withEpoch) {
    // The engine delivered an outcome but could not store one, so the path is unknown too; an
    // empty str stands in its place.
    if (!outcome) {
      // Not even the memory for the failure's text could be had.
      return py::make_tuple(
          py::str(""), packageError("out_of_memory", "cannot allocate memory", py::int_(ENOMEM)));
    }
    // Bytes that cannot be decoded become surrogates, so os.fsencode of the str gives the file's
    // original name.
    py::object path = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
        outcome->path.data(), static_cast<Py_ssize_t>(outcome->path.size())));
    if (!path) throw py::error_already_set();
    if (outcome->listingFailure) {
      // With an errno the result is an OSError that carries the path: ENOENT, for instance, gives
      // FileNotFoundError. With 0 only the text is left to tell what failed.
      if (outcome->listingFailure->number != 0) {
        return py::make_tuple(path, systemError(outcome->listingFailure->number, path));
      }
      // Repository and other listing failures share one type, so the prefix of the text decides
      // the kind.
      const bool repository =
          outcome->listingFailure->text.starts_with(batch::kRepositoryFailurePrefix);
      return py::make_tuple(path, packageError(repository ? "repository" : "system",
                                               outcome->listingFailure->text, py::none()));
    }
    if (outcome->transferFailure) {
      return py::make_tuple(path,
                            packageError("remote", outcome->transferFailure->text, py::none()));
    }
    const auto& package = *outcome->package;
    return py::make_tuple(
        path, package ? metadataOrError(*package, withEpoch) : openError(package.error(), path));
  }

  std::unique_ptr<ScanBatch> batch_;
  bool withEpoch_;
  bool inUse_ = false;  // a call is inside next() or close()
};

// A count argument: None for the default, else an int (not a bool) from 1 to most.
unsigned countArgument(const char* name, py::handle value, unsigned fallback, unsigned most) {
  if (value.is_none()) return fallback;
  // bool is a subclass of int in Python, so without the second test jobs=True would pass as 1.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be an int or None");
  }
  const long long count = PyLong_AsLongLong(value.ptr());
  // An int too large for long long, such as 2**70, gives -1 and a pending OverflowError. With that
  // cleared, -1 fails the range test below, and the caller gets the same ValueError as for 0.
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
  if (count < 1 || count > most) {
    throw py::value_error(std::string(name) + " must be from 1 to " + std::to_string(most));
  }
  return static_cast<unsigned>(count);
}

// A scan of sources with the arguments of scan(), repository() and installed().
std::unique_ptr<ScanIterator> startBatch(batch::Sources sources, const py::object& jobs,
                                         const py::object& connections, const py::object& timeout,
                                         bool epoch, bool check) {
  batch::EngineSettings settings;
  // The three counts are checked before anything starts, so a wrong argument raises with no thread
  // to stop.
  settings.jobs = countArgument("jobs", jobs, batch::availableCpus(), batch::kMaxJobs);
  settings.remote.connections =
      countArgument("connections", connections, batch::kDefaultConnections, batch::kMaxConnections);
  settings.remote.timeoutSeconds =
      countArgument("timeout", timeout, batch::kDefaultTimeoutSeconds, batch::kMaxTimeoutSeconds);
  // The former is shared with the engine, whose threads may still use it after this function and
  // the iterator are gone.
  auto former = std::make_shared<RecordFormer>(currentLocalZone(), check);
  auto batch = ScanBatch::start(settings, std::move(sources), std::move(former));
  // pybind11 turns this into a RuntimeError.
  if (!batch) throw std::runtime_error(batch.error().text);
  return std::make_unique<ScanIterator>(std::move(*batch), epoch);
}

std::unique_ptr<ScanIterator> startScan(const py::object& paths, const py::object& jobs,
                                        const py::object& connections, const py::object& timeout,
                                        const py::object& headerBytes, bool epoch, bool check) {
  batch::Sources sources;
  // str and bytes can be iterated themselves, so they are tested before the loop: "a.rpm" would
  // otherwise be taken as five paths of one character each.
  const bool single = py::isinstance<py::str>(paths) || py::isinstance<py::bytes>(paths) ||
                      py::hasattr(paths, "__fspath__");
  if (single) {
    sources.paths.push_back(systemPath(paths));
  } else {
    // The iterable is read to its end here, before the first thread starts, so an exception it
    // raises comes from scan() itself and not from the iteration.
    for (py::handle path : paths) sources.paths.push_back(systemPath(path));
  }
  if (!headerBytes.is_none()) {
    for (py::handle bytes : headerBytes) {
      // None becomes 0, the mark for an unknown length; a negative number fails the cast.
      sources.headerBytes.push_back(bytes.is_none() ? 0 : bytes.cast<std::uint64_t>());
    }
    // Lengths belong to paths by position, so the counts must agree: three paths with two lengths
    // raise ValueError. A single path also needs an iterable, with one item.
    if (sources.headerBytes.size() != sources.paths.size()) {
      throw py::value_error("header_bytes must have one item for each path");
    }
  }
  return startBatch(std::move(sources), jobs, connections, timeout, epoch, check);
}

std::unique_ptr<ScanIterator> startRepository(const py::object& location, const py::object& jobs,
                                              const py::object& connections,
                                              const py::object& timeout, bool epoch, bool check) {
  batch::Sources sources;
  // A repository is a source of its own kind, so its location goes here and not into
  // sources.paths, where it would be scanned as a path.
  sources.repositories.push_back({0, 0, systemPath(location)});
  return startBatch(std::move(sources), jobs, connections, timeout, epoch, check);
}

std::unique_ptr<ScanIterator> startInstalled(const py::object& path, const py::object& jobs,
                                             bool epoch, bool check) {
  batch::Sources sources;
  sources.databases.push_back({0, 0, systemPath(path)});
  // A database is read locally, so installed() offers neither connections nor timeout; None picks
  // their defaults.
  return startBatch(std::move(sources), jobs, py::none(), py::none(), epoch, check);
}

}  // namespace

void defineScan(py::module_& module) {
  // Registered before the functions that return it, so that their generated signatures show the
  // Python name. No constructor is bound: Python gets a ScanIterator only from scan(),
  // repository() or installed().
  py::class_<ScanIterator>(module, "ScanIterator",
                           "The iterator of scan(): (path, result) in input order.")
      .def(
          "__iter__", [](py::object self) { return self; }, "The iterator itself.")
      .def("__next__", &ScanIterator::next,
           "The next (path, result), waiting for it without the GIL. RuntimeError while another "
           "thread is inside the scan.")
      .def("close", &ScanIterator::close,
           "Stops the threads; the iteration ends. RuntimeError while another thread is inside "
           "the scan.")
      .def(
          "__enter__", [](py::object self) { return self; }, "The scan itself.")
      .def(
          "__exit__",
          [](ScanIterator& scan, const py::args&) {
            // Goes through close(), so leaving the with block while another thread is inside the
            // scan raises RuntimeError.
            scan.close();
            // False lets an exception from the with block go on; the three arguments that describe
            // it are not read.
            return false;
          },
          "Closes the scan.");

  // pybind11 matches these names to startScan's parameters by position, so both lists must keep
  // the same order. Everything after paths can be given by keyword only.
  module.def("scan", &startScan, py::arg("paths"), py::kw_only(), py::arg("jobs") = py::none(),
             py::arg("connections") = py::none(), py::arg("timeout") = py::none(),
             py::arg("header_bytes") = py::none(), py::arg("epoch") = false,
             py::arg("check") = false,
             R"(Reads many packages in C++ threads; yields (path, result) in input order.

paths is one path or an iterable of them: package files, directories (walked for their
".rpm" files as pkgpeek-scan walks them) and http:// or https:// URLs. result is what read()
would return or raise for that input: its dict, the OSError of a failed system call (with
errno and filename), or its PackageError; a URL that cannot be fetched gives PackageError of
kind "remote". jobs is the number of threads, by default the CPUs the process may use;
connections (default 16) and timeout (seconds, default 60) apply to URLs. header_bytes, from
repository_index(), holds for each path the bytes that hold its header (or None): a URL is then
fetched with one range request of that length. With epoch, each dict also holds "epoch" (an
int, or None), as pkgpeek-scan --epoch writes it. With check=True each dict has the "check"
key that read(path, check=True) gives. Breaking out of the loop (or close()) stops the
threads. The scan serves one thread at a time: it may pass from thread to thread between
calls, but a call (next() or close()) from a thread while another is inside it raises
RuntimeError and leaves the other's call as it was.)");

  // The parameters are those of startScan without header_bytes, as the index itself gives the
  // header ranges.
  module.def("repository", &startRepository, py::arg("url_or_dir"), py::kw_only(),
             py::arg("jobs") = py::none(), py::arg("connections") = py::none(),
             py::arg("timeout") = py::none(), py::arg("epoch") = false, py::arg("check") = false,
             R"(Reads every package of a yum/dnf repository; yields (path, result) as scan() does.

url_or_dir is the directory or the http:// or https:// URL that holds repodata/repomd.xml.
The packages come in the order of the primary file, which is checked against repomd.xml's
checksum before any is read; a package whose header range the index gives is fetched with
one range request. path is the package's file path, or its URL without user and password.
An index that cannot be read, or does not match, gives one (url_or_dir, PackageError) of
kind "repository" and no package. jobs, connections, timeout, epoch and check as in scan();
timeout also bounds the download of repomd.xml and of the primary file, each from its request
to its last byte. With check, "check" also holds "repository": the fields on which the index
and the header disagree.)");

  // Epoch and check follow jobs directly, in the order of startInstalled's parameters.
  module.def("installed", &startInstalled, py::arg("path"), py::kw_only(),
             py::arg("jobs") = py::none(), py::arg("epoch") = false, py::arg("check") = false,
             R"(Reads the installed packages that an rpm database records; yields (path, result).

path is a root (an unpacked image: the database is looked for under usr/lib/sysimage/rpm,
var/lib/rpm and usr/share/rpm), a database directory or a database file (sqlite, Berkeley
DB hash or ndb); nothing is written. One (path, result) per record in ascending record
number, path being "<database file>#<number>" and result what scan() gives for a package
file holding that header, or the record's PackageError. A database that cannot be opened
yields one PackageError of kind "system" under path as given. jobs, epoch and check as in
scan(); a record's check reads the digests and signature that rpm keeps among the header's
own entries, the digest over the immutable region, as the package file held it.)");
}

}  // namespace pkgpeek::python
