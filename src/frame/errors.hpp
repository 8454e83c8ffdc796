// Turning error values into Python exceptions, Python exceptions into error values, and the boundary guard that
// keeps every C++ exception from unwinding into the interpreter.
#pragma once

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "base/error.hpp"
#include "frame/python.hpp"

namespace tavrel::py {

// The module's internal-failure exception type (derived from BaseException), created on first use.
PyObject* internal_failure_type();

// The Python exception class that an error kind raises (not for Foreign / Internal).
PyObject* exception_class(ErrorKind kind);

// Sets the interpreter's error indicator from an error value (lock held).
void raise(const Error& error);

// Takes the interpreter's current exception out of its error state into an error value (lock held). Without a
// set exception: RuntimeError "attempted to fetch exception but none was set". An exception of the module's own
// internal-failure type is reported on standard error and continues as an internal failure (thrown).
Error fetch_error();

// The display text of an exception: its type's __qualname__, ": ", str(exc) (or "<exception str() failed>").
// Lock held; does not consume the references.
std::string exception_text(PyObject* type, PyObject* value);

// Same for the currently set exception, which is cleared (lock held).
std::string pyerr_to_text();

// A Python exception held by an Error (see ForeignError); restoring it re-raises it unchanged.
class PyForeignError final : public ForeignError {
public:
    // Takes over the three references (normalised exception).
    PyForeignError(PyObject* type, PyObject* value, PyObject* traceback)
        : type_(type), value_(value), traceback_(traceback) {}
    ~PyForeignError() override;
    std::string display_text() const override;
    bool matches(ErrorKind kind) const override;
    // Sets the interpreter's error indicator to this exception (lock held).
    void restore() const;

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};

namespace detail {
void raise_internal(const char* text);
void raise_from_current_exception();  // inside a catch block: maps the active C++ exception
}  // namespace detail

// The boundary: runs body (which returns a new reference or null with an exception set) and turns any C++
// exception into a Python exception: std::bad_alloc and std::length_error into MemoryError, everything else into
// the internal-failure exception carrying its text.
template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        detail::raise_from_current_exception();
        return nullptr;
    }
}

// The same for slots that return an int status (-1 on failure).
template <class F>
int guard_int(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        detail::raise_from_current_exception();
        return -1;
    }
}

}  // namespace tavrel::py
