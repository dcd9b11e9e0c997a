#include "python/native_call.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace nb = nanobind;

namespace veltrax::py {

namespace {

// Only the main thread runs Python's signal handlers; calls on other threads
// need not take the lock to ask for them.
unsigned long g_main_thread = 0;

void main_thread_in_child() { g_main_thread = PyThread_get_thread_ident(); } // the forking thread

// The Python exception that stopped the call running on this thread, kept
// from the hook that caught it until the call's exception is translated.
struct pending_error {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = nullptr;
    void take() {
        Py_XDECREF(exc);
        exc = PyErr_GetRaisedException();
    }
    bool restore() {
        if (!exc)
            return false;
        PyErr_SetRaisedException(exc);
        exc = nullptr;
        return true;
    }
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    void take() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_Fetch(&type, &value, &tb);
    }
    bool restore() {
        if (!type)
            return false;
        PyErr_Restore(type, value, tb);
        type = value = tb = nullptr;
        return true;
    }
#endif
};

thread_local pending_error t_pending;

PyObject *g_progress_callback = nullptr; // guarded by the interpreter lock

// Taking the lock while the interpreter shuts down would end the thread
// (Python before 3.14) under the core's feet: no hook runs then.
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// A thread that takes the interpreter lock while it shuts down is ended by
// pthread_exit (Python before 3.14). Its forced unwind would pass through C
// code and through frames that may not end it (noexcept code, the binding
// library's catch-all handlers), which aborts the process. Such a thread
// stays here instead, inside the handler, until the process exits.
[[noreturn]] void park_for_exit() {
    for (;;)
        ::pause();
}

PyGILState_STATE ensure_gil() {
    try {
        return PyGILState_Ensure();
    } catch (abi::__forced_unwind &) {
        park_for_exit();
    }
}

bool signal_pending() {
    if (PyThread_get_thread_ident() != g_main_thread || finalizing())
        return false;
    const PyGILState_STATE gil = ensure_gil();
    const bool stop = PyErr_CheckSignals() != 0;
    if (stop)
        t_pending.take();
    PyGILState_Release(gil);
    return stop;
}

bool call_progress_callback(uint64_t done, uint64_t total, const char *what) {
    if (finalizing())
        return false;
    const PyGILState_STATE gil = ensure_gil();
    bool stop = false;
    if (PyObject *callback = g_progress_callback) {
        Py_INCREF(callback);
        PyObject *r = PyObject_CallFunction(callback, "KKs", static_cast<unsigned long long>(done),
                                            static_cast<unsigned long long>(total), what);
        Py_DECREF(callback);
        if (r)
            Py_DECREF(r);
        else {
            t_pending.take();
            stop = true;
        }
    }
    PyGILState_Release(gil);
    return stop;
}

void set_progress_callback(nb::object callback, double interval) {
    if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
        throw nb::type_error("_set_progress_callback: callback must be callable or None");
    if (!std::isfinite(interval) || interval < 0.0)
        throw std::invalid_argument("_set_progress_callback: interval must be a finite number >= 0");
    PyObject *old = g_progress_callback;
    g_progress_callback = callback.is_none() ? nullptr : callback.release().ptr();
    Py_XDECREF(old);
    set_progress_interval(interval);
    set_progress_hook(g_progress_callback ? call_progress_callback : nullptr);
}

} // namespace

released_gil::~released_gil() {
    try {
        PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind &) {
        park_for_exit();
    }
}

void raise_interrupted() {
    if (!t_pending.restore())
        PyErr_SetNone(PyExc_KeyboardInterrupt);
}

void bind_native_calls(nb::module_ &m) {
    g_main_thread = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
    static const bool once = [] {
        pthread_atfork(nullptr, nullptr, main_thread_in_child);
        set_stop_hook(signal_pending);
        return true;
    }();
    (void)once;
    m.def("_set_progress_callback", &set_progress_callback, nb::arg("callback").none(), nb::arg("interval") = 0.25,
          nb::sig("def _set_progress_callback(callback: collections.abc.Callable[[int, int, str], object] | None, "
                  "interval: float = 0.25) -> None"),
          "Install (or remove, with None) the function that long operations call with (done, total, what)\n"
          "at most once per ``interval`` seconds while they run. An exception raised by it stops the\n"
          "operation and propagates from the call.");
}

} // namespace veltrax::py
