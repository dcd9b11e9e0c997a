// Module entry of _veltrax: exception translation and the registration order
// of classes and submodules.
#include <nanobind/nanobind.h>

#include <new>
#include <string>
#include <stdexcept>
#include <typeinfo>

#include "base/interrupt.h"
#include "python/bindings.h"
#include "python/native_call.h"

namespace nb = nanobind;

namespace {

// Core code reports failures with standard exceptions; this is their mapping to
// Python. Conversions inside a function body that fail surface as std::bad_cast,
// whose text varies by compiler, so it gets one fixed message.
void translate_core_exception(const std::exception_ptr &p, void *) {
    try {
        std::rethrow_exception(p);
    } catch (const veltrax::interrupted &) {
        veltrax::py::raise_interrupted();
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
}
