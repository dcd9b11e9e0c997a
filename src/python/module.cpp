// Module entry of _veltrax: exception translation and the registration order
// of classes and submodules.
#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <stdexcept>
#include <typeinfo>

#include "base/errors.h"
#include "base/interrupt.h"
#include "python/bindings.h"
#include "python/native_call.h"

namespace nb = nanobind;

namespace {

// A file the system refused is both the OSError Python code expects for it
// (FileNotFoundError, PermissionError, ...) and a RuntimeError, which every
// file failure of the module was before: callers that catch either keep
// working. One class per OSError kind, made once at import.
PyObject *g_file_not_found = nullptr;
PyObject *g_permission = nullptr;
PyObject *g_os_error = nullptr;

PyObject *make_file_error_class(nb::module_ &m, const char *name, PyObject *os_base) {
    nb::dict body;
    // The message is the core's (routine, path and detail), not OSError's
    // "[Errno n] strerror: filename" built from the attributes.
    body["__str__"] = nb::handle(PyExc_BaseException).attr("__str__");
    body["__doc__"] = nb::str("A file the system refused (an OSError that is also a RuntimeError).");
    const std::string qualified = std::string("_veltrax.") + name;
    nb::object bases = nb::make_tuple(nb::handle(os_base), nb::handle(PyExc_RuntimeError));
    PyObject *cls = PyErr_NewException(qualified.c_str(), bases.ptr(), body.ptr());
    if (!cls)
        throw nb::python_error();
    m.attr(name) = nb::handle(cls); // the module keeps the class alive
    return cls;
}

void raise_file_error(const veltrax::file_error &e) {
    PyObject *cls = e.code() == ENOENT ? g_file_not_found
                    : (e.code() == EACCES || e.code() == EPERM) ? g_permission
                                                                : g_os_error;
    PyObject *exc = PyObject_CallOneArg(cls, nb::str(e.what()).ptr());
    if (!exc)
        return; // the failure to build it is the exception raised
    nb::object obj = nb::steal(exc);
    obj.attr("errno") = nb::int_(e.code());
    obj.attr("strerror") = nb::str(std::strerror(e.code()));
    obj.attr("filename") = nb::steal(PyUnicode_DecodeFSDefaultAndSize(e.path().data(),
                                                                      static_cast<Py_ssize_t>(e.path().size())));
    PyErr_SetObject(cls, obj.ptr());
}

// Core code reports failures with standard exceptions; this is their mapping to
// Python. Conversions inside a function body that fail surface as std::bad_cast,
// whose text varies by compiler, so it gets one fixed message.
void translate_core_exception(const std::exception_ptr &p, void *) {
    try {
        std::rethrow_exception(p);
    } catch (const veltrax::interrupted &) {
        veltrax::py::raise_interrupted();
    } catch (const veltrax::file_error &e) {
        raise_file_error(e);
    } catch (const veltrax::allocation_error &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast &) {
        PyErr_SetString(PyExc_RuntimeError, "bad cast");
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
    // Anything else (Python errors, nanobind's own exceptions, other standard
    // exceptions) propagates to nanobind's default translation.
}

} // namespace

namespace veltrax::py {

void document_private_members(nb::handle cls) {
    std::string index;
    for (nb::handle name : nb::iter(cls.attr("__dict__"))) {
        const std::string n = nb::cast<std::string>(name);
        if (n.size() < 2 || n[0] != '_' || n[1] == '_')
            continue;
        nb::object doc = cls.attr(name).attr("__doc__");
        if (doc.is_none())
            continue;
        // Signature lines (one per overload), a blank line, then the docstring.
        const std::string text = nb::cast<std::string>(doc);
        const size_t blank = text.find("\n\n");
        index += "\n" + text.substr(0, blank) + "\n";
        if (blank == std::string::npos)
            continue;
        // The docstring's first paragraph, indented under the signature.
        const size_t end = text.find("\n\n", blank + 2);
        const std::string para = text.substr(blank + 2, end == std::string::npos ? end : end - blank - 2);
        index += "    ";
        for (char c : para)
            index += c == '\n' ? std::string("\n    ") : std::string(1, c);
        index += "\n";
    }
    if (index.empty())
        return;
    const std::string doc = nb::cast<std::string>(cls.attr("__doc__"));
    nb::setattr(cls, "__doc__",
                nb::str((doc + "\n\nOperations named with a leading underscore (not listed by help()):\n" + index).c_str()));
}

} // namespace veltrax::py

NB_MODULE(_veltrax, m) {
    nb::register_exception_translator(translate_core_exception);
    m.doc() = "veltrax: Python bindings of libveltrax, the SAM data processing library";

    using namespace veltrax::py;
    bind_sam_header(m);
    bind_sam_labels(m);
    bind_sam_scan(m);
    bind_sam_dataset(m);
    bind_preprocessing(m);
    bind_utils(m);
    bind_io(m);
    bind_native_calls(m);
    g_file_not_found = make_file_error_class(m, "_FileNotFoundError", PyExc_FileNotFoundError);
    g_permission = make_file_error_class(m, "_PermissionError", PyExc_PermissionError);
    g_os_error = make_file_error_class(m, "_OSError", PyExc_OSError);
}
