// Keeps an iterator whose step waits without the interpreter's lock to one caller at a time.
//
// While one call is inside such an iterator, waiting for its next item with the lock let go,
// another thread (or a signal handler that the wait runs) can call into it too. What stands
// behind the module's iterators (the engine, a repository's listing) serves one consumer: a
// second would wait for an item the first has taken, or free what the first still uses. So a
// second call raises RuntimeError at once, as a running generator refuses with ValueError, and
// the first call goes on untouched. Handing an iterator to another thread between calls is
// fine. The flag is read and written with the interpreter's lock held only, which orders it.
#pragma once

#include <stdexcept>
#include <string>

namespace pkgpeek::python {

class OneCaller {
 public:
  // Marks the iterator busy until the end of the scope, or raises RuntimeError (a
  // std::runtime_error to pybind11) naming `what` when it is busy already.
  OneCaller(bool& busy, const char* what) : busy_(busy) {
    if (busy_) {
      throw std::runtime_error(std::string(what) +
                               " already in use by another call: one iterator cannot serve two "
                               "threads at once");
    }
    busy_ = true;
  }
  ~OneCaller() { busy_ = false; }
  OneCaller(const OneCaller&) = delete;
  OneCaller& operator=(const OneCaller&) = delete;

 private:
  bool& busy_;
};

}  // namespace pkgpeek::python
