// Running C++ work without the interpreter's lock, in any thread, daemon threads included.
//
// When the interpreter finalizes, it ends each daemon thread that asks for its lock back with
// pthread_exit, a forced unwind of that thread's stack. pybind11's gil_scoped_release takes the
// lock back in its destructor, which is noexcept: the unwind reaches it and aborts the whole
// process ("terminate called without an active exception"). withoutGil takes the lock back by
// a plain call instead, and a thread that finds the interpreter finalizing does not ask for it
// at all: it waits, touching nothing, until the process is gone, as Python 3.14 makes such
// threads do. Should finalization begin between that check and the call, the unwind passes
// through plain frames and the thread ends quietly.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace pkgpeek::python {

inline bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Takes the lock back for the thread whose state PyEval_SaveThread gave, or waits for the
// process to end when the interpreter is finalizing.
inline void takeGilBack(PyThreadState* state) {
  if (interpreterFinalizing()) {
    for (;;) ::pause();
  }
  PyEval_RestoreThread(state);
}

// Releases the lock, runs work(), takes the lock back and returns work's result; an exception
// of work's passes on once the lock is held again. work must not touch Python objects.
template <class Work>
auto withoutGil(Work&& work) {
  PyThreadState* const state = PyEval_SaveThread();
  const auto takeBack = [state] { takeGilBack(state); };
  std::optional<decltype(std::forward<Work>(work)())> result;
  try {
    result.emplace(std::forward<Work>(work)());
  } catch (...) {
    takeBack();
    throw;
  }
  takeBack();
  return std::move(*result);
}

}  // namespace pkgpeek::python
