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

/// Runs `work` with the interpreter lock released, its progress reported
/// under `what` (the Python name of the call). Arguments must be converted
/// before and results wrapped after: `work` touches no Python object, and
/// what it uses must stay alive and unchanged without the lock.
template <class F> auto unlocked(const char *what, F &&work) -> decltype(work()) {
    nanobind::gil_scoped_release release;
    progress named(what, 0);
    return work();
}

} // namespace veltrax::py
