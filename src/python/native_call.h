// Long native calls from Python: run without the interpreter lock, stop on
// Ctrl-C, report progress. The core polls (base/interrupt.h); this unit
// supplies its hooks and turns a stop into the Python exception behind it.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "base/interrupt.h"

namespace veltrax::py {

/// Installs the stop and progress hooks and registers the private
/// `_set_progress_callback`. Called once by the module entry.
void bind_native_calls(nanobind::module_ &m);

/// Sets the Python exception that stopped the call on this thread (the
/// KeyboardInterrupt of a signal handler, or what the progress callback
/// raised); KeyboardInterrupt when there is none. For the exception translator.
void raise_interrupted();

/// Releases the interpreter lock for its lifetime. Unlike the binding
/// library's guard, a thread that comes back while the interpreter shuts down
/// (which ends the thread with a forced unwind before Python 3.14, and no
/// C++ frame of a bound call can let that unwind pass) is parked for good
/// instead: the process is about to exit.
class released_gil {
public:
    released_gil() : state_(PyEval_SaveThread()) {}
    ~released_gil();
    released_gil(const released_gil &) = delete;
    released_gil &operator=(const released_gil &) = delete;

private:
    PyThreadState *state_;
};

/// Runs `work` with the interpreter lock released, its progress reported
/// under `what` (the Python name of the call). Arguments must be converted
/// before and results wrapped after: `work` touches no Python object, and
/// what it uses must stay alive and unchanged without the lock.
template <class F> auto unlocked(const char *what, F &&work) -> decltype(work()) {
    released_gil release;
    progress named(what, 0);
    return work();
}

/// Runs `work` (a wait for a native lock) with the interpreter lock released:
/// the lock's holder may need the interpreter lock to finish.
template <class F> auto waiting(F &&work) -> decltype(work()) {
    released_gil release;
    return work();
}

} // namespace veltrax::py
